import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ServiceRequestError, type ProgressCallback } from "../service/media-service";
import type { RenderProject } from "../service/records";
import { assignClip, initialEditorState, projectSummary, type EditorState } from "./editor-state";
import { processorStepMs, useExportFlow, type ExportService } from "./export-flow";
import { errorView, idleExportStatus, type ExportStatus } from "./export-status";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

interface Pending {
  project: RenderProject;
  directoryPath?: string;
  onProgress?: ProgressCallback;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

function scriptedService() {
  const runs: Pending[] = [];
  const start = (project: RenderProject, directoryPath: string | undefined, onProgress?: ProgressCallback) =>
    new Promise<never>((resolve, reject) => runs.push({ project, directoryPath, onProgress, resolve: resolve as (v: unknown) => void, reject }));
  const service: ExportService = {
    renderAndSave: vi.fn((project, onProgress) => start(project, undefined, onProgress)),
    renderAndExport: vi.fn((project, directoryPath, onProgress) => start(project, directoryPath, onProgress)),
    cancel: vi.fn(() => Promise.resolve(null)),
    resetPhotoAuthorization: vi.fn(() => Promise.resolve(null)),
    copyRepairCommands: vi.fn(() => Promise.resolve(null)),
    openPhotos: vi.fn(() => Promise.resolve(null)),
    revealInFinder: vi.fn(() => Promise.resolve(null)),
  };
  return { service, runs };
}

function readyState(): EditorState {
  return assignClip(initialEditorState(), "full", { id: "lib", sourcePath: "/v/a.mov", durationMs: 5000, width: 1920, height: 1080, kind: "video" }, () => "copy");
}

function Harness({ service, state: initial, chooseFolder, showNotice }: { service: ExportService; state: EditorState; chooseFolder(): Promise<string | null>; showNotice(text: string): void }) {
  const [state, setState] = useState(initial);
  const flow = useExportFlow({
    desktop: true,
    current: () => state,
    state,
    service,
    notices: { showNotice },
    chooseFolder,
    onQualityChange: (quality) => setState((s) => ({ ...s, settings: { ...s.settings, quality } })),
  });
  return (
    <div className="app">
      <button type="button" onClick={flow.openExport}>
        导出
      </button>
      <p data-testid="summary">{projectSummary(state)}</p>
      {flow.element}
    </div>
  );
}

async function flush() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

function setup(state = readyState(), folder: string | null = "/out") {
  const { service, runs } = scriptedService();
  const chooseFolder = vi.fn(async () => folder);
  const showNotice = vi.fn();
  render(<Harness service={service} state={state} chooseFolder={chooseFolder} showNotice={showNotice} />);
  return { service, runs, chooseFolder, showNotice };
}

async function exportTo(destination: "照片" | "文件夹") {
  fireEvent.click(screen.getByText("导出"));
  fireEvent.click(screen.getByText(destination));
  fireEvent.click(screen.getByText(destination === "照片" ? "导出到“照片”" : "导出到文件夹"));
  await flush();
}

describe("export flow", () => {
  it("exports to a folder, follows the stages and offers the file manager", async () => {
    const { service, runs } = setup();
    await exportTo("文件夹");
    expect(runs).toHaveLength(1);
    expect(runs[0].directoryPath).toBe("/out");
    expect(screen.getByRole("progressbar", { name: "检查素材" }).getAttribute("aria-valuenow")).toBe("0");
    act(() => runs[0].onProgress?.("rendering", 0.4));
    expect(screen.getByRole("progressbar", { name: "合成视频" }).getAttribute("aria-valuenow")).toBe("40");
    expect(screen.queryByLabelText("关闭")).toBeNull();
    await act(async () => runs[0].resolve({ directoryPath: "/out", photoPath: "/out/a.jpg", videoPath: "/out/a.mov" }));
    expect(screen.getByText("配对文件已保存")).toBeTruthy();
    // Where the pair went: its folder and the photo's name.
    expect(screen.getByText("/out")).toBeTruthy();
    expect(screen.getByText("a.jpg")).toBeTruthy();
    fireEvent.click(screen.getByText("在文件管理器中显示"));
    expect(service.revealInFinder).toHaveBeenCalledWith("/out/a.jpg");
  });

  it.each([
    {
      shown: "the service's texts",
      destination: "照片",
      button: "打开“照片”",
      request: "openPhotos",
      failure: new ServiceRequestError("无法打开“照片”", "PHOTO_APP_UNAVAILABLE", "请在文件管理器中打开“图片”文件夹"),
      text: "无法打开“照片” 请在文件管理器中打开“图片”文件夹",
    },
    { shown: "the unavailable wording for a failure without texts", destination: "照片", button: "打开“照片”", request: "openPhotos", failure: new Error(""), text: "无法打开“照片”" },
    {
      shown: "the service's texts",
      destination: "文件夹",
      button: "在文件管理器中显示",
      request: "revealInFinder",
      failure: new ServiceRequestError("无法在文件管理器中定位该文件", "FILE_MANAGER_UNAVAILABLE", "没有可以打开文件夹的应用，文件位于 /out"),
      text: "无法在文件管理器中定位该文件 没有可以打开文件夹的应用，文件位于 /out",
    },
    { shown: "the unavailable wording for a failure without texts", destination: "文件夹", button: "在文件管理器中显示", request: "revealInFinder", failure: new Error(""), text: "无法在文件管理器中定位该文件" },
  ] as const)("a save to $destination says where it went; a failed $button shows $shown", async ({ destination, button, request, failure, text }) => {
    const { service, runs } = setup();
    vi.mocked(service[request]).mockRejectedValueOnce(failure).mockResolvedValueOnce(null);
    await exportTo(destination);
    if (destination === "照片") {
      await act(async () => runs[0].resolve({ localIdentifier: "x/L0/001", savedAt: "2026-01-01T00:00:00Z", photoPath: "/home/u/图片/Tessel/Tessel-1.jpg" }));
      expect(screen.getByText("已保存到照片")).toBeTruthy();
      expect(screen.getByText("/home/u/图片/Tessel")).toBeTruthy();
      expect(screen.getByText("Tessel-1.jpg")).toBeTruthy();
    } else {
      await act(async () => runs[0].resolve({ directoryPath: "/out", photoPath: "/out/a.jpg", videoPath: "/out/a.mov" }));
      expect(screen.getByText("配对文件已保存")).toBeTruthy();
    }
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByText(button));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(text);
    // Tried again and opened: the failure goes.
    fireEvent.click(screen.getByText(button));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(service[request]).toHaveBeenCalledTimes(2);
  });

  it("a save whose result does not say where shows no location", async () => {
    const { runs } = setup();
    await exportTo("照片");
    await act(async () => runs[0].resolve({ localIdentifier: "x/L0/001", savedAt: "2026-01-01T00:00:00Z" }));
    expect(screen.getByText("已保存到照片")).toBeTruthy();
    expect(screen.queryByText("位置")).toBeNull();
  });

  it("closes at once on cancel, cancels the job and ignores the late answer", async () => {
    const { service, runs } = setup();
    await exportTo("文件夹");
    act(() => runs[0].onProgress?.("rendering", 0.3));
    fireEvent.click(screen.getByText("取消生成"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(service.cancel).toHaveBeenCalledWith(runs[0].project.id);
    await act(async () => runs[0].reject(new ServiceRequestError("已取消生成", "TASK_CANCELLED", "编辑状态已保留")));
    act(() => runs[0].onProgress?.("rendering", 0.5));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the chosen quality in the editor after the dialog closes; the next opening starts from 最优 again", async () => {
    const uhd = assignClip(initialEditorState(), "full", { id: "lib", sourcePath: "/v/a.mov", durationMs: 5000, width: 2160, height: 3840, kind: "video" }, () => "copy");
    const { runs } = setup(uhd);
    const summary = () => screen.getByTestId("summary").textContent;
    fireEvent.click(screen.getByText("导出"));
    expect(summary()).toBe("画格 1/1 · 3.0s · 2160 × 3840");
    fireEvent.click(screen.getByText("均衡"));
    expect(summary()).toBe("画格 1/1 · 3.0s · 1080 × 1920");
    fireEvent.click(screen.getByText("导出到“照片”"));
    await flush();
    expect(runs[0].project.canvas).toMatchObject({ width: 1080, height: 1920 });
    await act(async () => runs[0].resolve({ localIdentifier: "x" }));
    fireEvent.click(screen.getByText("继续编辑"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(summary()).toBe("画格 1/1 · 3.0s · 1080 × 1920");
    fireEvent.click(screen.getByText("导出"));
    expect(screen.getByRole("button", { name: /最优/ }).getAttribute("aria-pressed")).toBe("true");
    expect(summary()).toBe("画格 1/1 · 3.0s · 2160 × 3840");
  });

  it("Escape in the help popover closes only the popover and gives focus back to the help button; the next Escape closes the dialog", () => {
    setup();
    fireEvent.click(screen.getByText("导出"));
    const help = screen.getByRole("button", { name: "导出说明" });
    fireEvent.click(help);
    const popover = screen.getByRole("note");
    popover.setAttribute("tabindex", "-1");
    popover.focus();
    fireEvent.keyDown(popover, { key: "Escape" });
    expect(screen.queryByRole("note")).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(document.activeElement).toBe(help);
    expect(help.getAttribute("aria-expanded")).toBe("false");
    fireEvent.keyDown(help, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the dialog open when no folder is chosen", async () => {
    const { service } = setup(readyState(), null);
    await exportTo("文件夹");
    expect(screen.getByText("导出 Live Photo")).toBeTruthy();
    expect(service.renderAndExport).not.toHaveBeenCalled();
  });

  it("a second export click while the folder picker is open starts no second picker or export", async () => {
    const { service, runs } = scriptedService();
    let answer: (folder: string | null) => void = () => {};
    const chooseFolder = vi.fn(() => new Promise<string | null>((resolve) => (answer = resolve)));
    render(<Harness service={service} state={readyState()} chooseFolder={chooseFolder} showNotice={vi.fn()} />);
    fireEvent.click(screen.getByText("导出"));
    fireEvent.click(screen.getByText("文件夹"));
    fireEvent.click(screen.getByText("导出到文件夹"));
    fireEvent.click(screen.getByText("导出到文件夹"));
    await act(async () => answer("/out"));
    await flush();
    expect(chooseFolder).toHaveBeenCalledTimes(1);
    expect(runs).toHaveLength(1);
  });

  it("refuses an unfilled collage with a notice", () => {
    const { showNotice } = setup({ ...initialEditorState(), settings: { ...initialEditorState().settings, templateId: "stack-3" } });
    fireEvent.click(screen.getByText("导出"));
    expect(showNotice).toHaveBeenCalledWith("请把素材拖入“经典三拼”的每个画面格");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("counts refusals across runs and leads with the folder from the second one", async () => {
    const { runs, service } = setup();
    await exportTo("照片");
    await act(async () => runs[0].reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")));
    expect(localStorage.getItem("tessel.photosDenyCount")).toBe("1");
    expect(screen.getByText("重新授权并保存").className).toBe("primary-button wide");
    fireEvent.click(screen.getByText("重新授权并保存"));
    expect(screen.getByRole("progressbar", { name: "恢复照片授权" })).toBeTruthy();
    expect(screen.getByText("取消恢复")).toBeTruthy();
    await flush();
    expect(service.resetPhotoAuthorization).toHaveBeenCalledTimes(1);
    expect(runs).toHaveLength(2);
    expect(runs[1].project.id).not.toBe(runs[0].project.id);
    await act(async () => runs[1].reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")));
    expect(localStorage.getItem("tessel.photosDenyCount")).toBe("2");
    expect(screen.getByText("改存到文件夹").className).toBe("primary-button wide");
    fireEvent.click(screen.getByText("改存到文件夹"));
    await flush();
    expect(runs[2].directoryPath).toBe("/out");
    await act(async () => runs[2].resolve({ directoryPath: "/out", photoPath: "/out/b.jpg", videoPath: "/out/b.mov" }));
    expect(screen.getByText("配对文件已保存")).toBeTruthy();
  });

  it.each([
    {
      shown: "the service's texts",
      failure: new ServiceRequestError("未能复制修复命令", "DIAGNOSTICS_COPY_FAILED", "请重新尝试；也可以改为导出到文件夹。"),
      text: "未能复制修复命令 请重新尝试；也可以改为导出到文件夹。",
    },
    { shown: "its own wording for a failure without texts", failure: new Error(""), text: "未能复制修复命令" },
  ])("a failed 复制修复命令 shows $shown, and the line goes with a copy that works or the next view", async ({ failure, text }) => {
    const { runs, service } = setup();
    vi.mocked(service.copyRepairCommands).mockRejectedValueOnce(failure).mockResolvedValueOnce(null).mockRejectedValueOnce(failure);
    await exportTo("照片");
    await act(async () => runs[0].reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByText("复制修复命令"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(text);
    fireEvent.click(screen.getByText("复制修复命令"));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByText("复制修复命令"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(text);
    // Another try and another refusal: the new view starts without the old line.
    fireEvent.click(screen.getByText("重新授权并保存"));
    await flush();
    await act(async () => runs[1].reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")));
    expect(screen.getByText("改存到文件夹").className).toBe("primary-button wide");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(service.copyRepairCommands).toHaveBeenCalledTimes(3);
  });

  // The focused control of the running view goes when a result comes: the result's first control
  // takes the focus, and Escape closes a result even from the body (a click on the card's text).
  const focusedName = () => {
    const el = document.activeElement as HTMLElement | null;
    return el === document.body ? "(body)" : el?.getAttribute("aria-label") || el?.textContent?.trim() || "";
  };
  const escapeFromBody = () => {
    (document.activeElement as HTMLElement | null)?.blur();
    fireEvent.keyDown(document.body, { key: "Escape" });
  };
  it.each([
    {
      outcome: "a folder export that succeeds",
      destination: "文件夹",
      settle: (run: Pending) => run.resolve({ directoryPath: "/out", photoPath: "/out/a.jpg", videoPath: "/out/a.mov" }),
      heading: "配对文件已保存",
    },
    { outcome: "a save that fails", destination: "照片", settle: (run: Pending) => run.reject(new ServiceRequestError("素材无法读取", "VIDEO_READ_FAILED")), heading: "导出失败" },
    {
      outcome: "a refused save",
      destination: "照片",
      settle: (run: Pending) => run.reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")),
      heading: "允许保存到“照片”",
    },
  ] as const)("after $outcome the result's first control has the focus and Escape closes it from anywhere", async ({ destination, settle, heading }) => {
    const { runs } = setup();
    await exportTo(destination);
    await waitFor(() => expect(focusedName()).toBe("取消生成"));
    // Running, the dialog has no close action: Escape from the body leaves it.
    escapeFromBody();
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => settle(runs[0]));
    expect(screen.getByText(heading)).toBeTruthy();
    await waitFor(() => expect(focusedName()).toBe("关闭"));
    escapeFromBody();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the focus follows the permission recovery through each view: refusal, reset, refusal again, the folder's result", async () => {
    const { runs, service } = setup();
    let resetDone: (value: unknown) => void = () => {};
    vi.mocked(service.resetPhotoAuthorization).mockImplementationOnce(() => new Promise((resolve) => (resetDone = resolve)));
    await exportTo("照片");
    await act(async () => runs[0].reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")));
    await waitFor(() => expect(focusedName()).toBe("关闭"));
    fireEvent.click(screen.getByText("重新授权并保存"));
    await waitFor(() => expect(focusedName()).toBe("取消恢复"));
    // The reset settles and the save runs again: still the running view, the same cancel button.
    await act(async () => resetDone(null));
    await flush();
    expect(runs).toHaveLength(2);
    expect(focusedName()).toBe("取消生成");
    await act(async () => runs[1].reject(new ServiceRequestError("no", "PHOTO_PERMISSION_DENIED")));
    expect(screen.getByText("改存到文件夹").className).toBe("primary-button wide");
    await waitFor(() => expect(focusedName()).toBe("关闭"));
    fireEvent.click(screen.getByText("改存到文件夹"));
    await flush();
    await waitFor(() => expect(focusedName()).toBe("取消生成"));
    await act(async () => runs[2].resolve({ directoryPath: "/out", photoPath: "/out/b.jpg", videoPath: "/out/b.mov" }));
    expect(screen.getByText("配对文件已保存")).toBeTruthy();
    await waitFor(() => expect(focusedName()).toBe("关闭"));
    escapeFromBody();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows the generic failure with its message and goes back to editing", async () => {
    const { runs } = setup();
    await exportTo("照片");
    await act(async () => runs[0].reject(new ServiceRequestError("素材无法读取", "VIDEO_READ_FAILED", "请检查素材")));
    expect(screen.getByText("导出失败")).toBeTruthy();
    expect(screen.getByText("素材无法读取").className).toBe("export-error-message");
    expect(screen.queryByText("改存到文件夹")).toBeNull();
    fireEvent.click(screen.getByText("返回编辑"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the running export's view where the web view composites on the processor", () => {
  afterEach(() => {
    delete window.__tesselBridge;
    vi.useRealTimers();
  });

  it("moves the progress and the orbit together, a step at a time, whatever the service reports between", async () => {
    window.__tesselBridge = { invoke: vi.fn(), on: vi.fn(() => () => {}), assetBase: "http://127.0.0.1:1/t/", softwareGl: true };
    vi.useFakeTimers();
    const { runs } = setup();
    await exportTo("文件夹");
    const orbit = () => document.querySelector<HTMLElement>(".processing-orbit")!.style.getPropertyValue("--orbit-step");
    const shown = () => screen.getByRole("progressbar").getAttribute("aria-valuenow");
    const fill = () => document.querySelector<HTMLElement>(".export-progress > span")!.style.width;
    const before = orbit();
    act(() => runs[0].onProgress?.("rendering", 0.4));
    act(() => runs[0].onProgress?.("rendering", 0.437));
    expect([shown(), orbit()]).toEqual(["0", before]);
    act(() => vi.advanceTimersByTime(processorStepMs));
    expect([shown(), fill()]).toEqual(["44", "44%"]);
    expect(orbit()).not.toBe(before);
    // Nothing reported: the orbit still steps, the progress stays.
    const next = orbit();
    act(() => vi.advanceTimersByTime(processorStepMs));
    expect([shown(), orbit() === next]).toEqual(["44", false]);
    // The next stage's name comes with its percent, never beside the percent before.
    const label = () => document.querySelector(".export-progress-label span")!.textContent;
    act(() => runs[0].onProgress?.("exportingFiles", 0.62));
    expect([label(), shown()]).toEqual(["合成视频", "44"]);
    act(() => vi.advanceTimersByTime(processorStepMs));
    expect([label(), shown()]).toEqual(["导出配对文件", "62"]);
  });

  it("elsewhere shows every report at once and leaves the orbit to its animation", async () => {
    const { runs } = setup();
    await exportTo("文件夹");
    act(() => runs[0].onProgress?.("rendering", 0.437));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("44");
    expect(document.querySelector<HTMLElement>(".export-progress > span")!.style.width).toBe("43.7%");
    expect(document.querySelector<HTMLElement>(".processing-orbit")!.getAttribute("style")).toBeNull();
  });
});

describe("errorView", () => {
  const failed = (errorCode?: string, recovery?: string): ExportStatus => ({ ...idleExportStatus, visible: true, state: "error", errorCode, recovery, message: "m" });
  it.each([
    ["PHOTO_PERMISSION_DENIED", 0, "photos", "first-refusal", "reset", "folder", "copy"],
    ["PHOTO_PERMISSION_DENIED", 2, "photos", "repeated-refusal", "folder", "reset", "copy"],
    ["PHOTO_PERMISSION_PROMPT_SUPPRESSED", 0, "photos", "no-prompt", "copy", "reset", "folder"],
    ["PHOTO_PERMISSION_RESET_FAILED", 5, "photos", "no-prompt", "copy", "reset", "folder"],
    ["PHOTO_PERMISSION_RESET_PENDING", 0, "photos", "reset-pending", "retry", "folder", "copy"],
    ["PHOTO_PERMISSION_OTHER", 0, "photos", "failure", "retry", "folder", "close"],
    ["PHOTO_PERMISSION_OTHER", 0, "folder", "failure", "retry", null, "close"],
    ["EXPORT_FAILED", 0, "photos", "failure", "retry", null, "close"],
    [undefined, 0, "photos", "failure", "retry", null, "close"],
  ] as const)("%s with %s refusals to %s → %s", (code, count, destination, kind, primary, secondary, tertiary) => {
    expect(errorView(failed(code), count, destination)).toMatchObject({ kind, primary, secondary, tertiary });
  });

  it("takes the service's recovery text and headings by code", () => {
    expect(errorView(failed("PHOTO_PERMISSION_PROMPT_SUPPRESSED"), 0, "photos").heading).toBe("授权窗口没有弹出");
    expect(errorView(failed("PHOTO_PERMISSION_RESET_FAILED", "r"), 0, "photos")).toMatchObject({ heading: "未能自动恢复照片授权", text: "r" });
    expect(errorView({ ...failed(), message: "" }, 0, "photos")).toMatchObject({ message: "生成 Live Photo 失败", text: "项目仍然保留，你可以检查素材后重试。" });
  });
});
