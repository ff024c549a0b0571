import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toasts, useNotices, type NoticeActions } from "./toasts";

let actions: NoticeActions;

function Harness() {
  const notices = useNotices();
  actions = notices.actions;
  return <Toasts {...notices} onOpenPhotoSettings={() => {}} />;
}

function post(action: () => void) {
  act(action);
}

beforeEach(() => {
  vi.useFakeTimers();
  render(<Harness />);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("notices", () => {
  it("shows a folder-sync result at the top and clears it after 5 s", () => {
    post(() => actions.showNotice("文件夹已同步，2 段视频无法读取"));
    expect(screen.getByRole("status").className).toBe("toast folder-sync-toast");
    act(() => vi.advanceTimersByTime(4999));
    expect(screen.queryByRole("status")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("keeps any other notice until it is closed", () => {
    post(() => actions.showNotice("文件夹内容已是最新"));
    expect(screen.getByRole("status").className).toBe("toast");
    act(() => vi.advanceTimersByTime(60_000));
    fireEvent.click(screen.getByRole("button", { name: "关闭通知" }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("does not let an earlier folder-sync timer clear a notice that replaced it", () => {
    post(() => actions.showNotice("3段视频无法读取"));
    act(() => vi.advanceTimersByTime(3000));
    post(() => actions.showNotice("3段视频无法读取"));
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.getByRole("status").textContent).toContain("3段视频无法读取");
    post(() => actions.showNotice("已将所选图片设为当前画格封面"));
    act(() => vi.advanceTimersByTime(10_000));
    expect(screen.getByRole("status").textContent).toContain("已将所选图片设为当前画格封面");
  });

  it("hides the notice behind a photo-import alert and shows it again when the alert closes", () => {
    post(() => actions.showNotice("请选择 MOV、MP4 或 M4V 视频"));
    post(() => actions.setPhotoImportAlert({ message: "没有照片读取权限", settings: true }));
    expect(screen.queryByRole("status")).toBeNull();
    const alert = screen.getByRole("alert");
    expect(alert.className).toBe("toast photo-import-toast");
    expect(screen.getByRole("button", { name: "打开隐私设置" })).toBeTruthy();

    post(() => actions.showNotice("新的通知"));
    expect(screen.queryByRole("status")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "关闭照片导入提示" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("新的通知");
  });

  it("offers no settings button on an alert without settings", () => {
    post(() => actions.setPhotoImportAlert({ message: "导入超时", settings: false }));
    expect(screen.queryByRole("button", { name: "打开隐私设置" })).toBeNull();
  });
});
