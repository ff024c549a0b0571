import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../testing/fake-bridge";

const guideKey = "tessel.onboarding.import-guide.v1";
const v1 = "tessel.project-media.v1";
const v2 = "tessel.project-media.v2";

function setReducedMotion(reduce: boolean) {
  window.matchMedia = ((query: string) => ({
    matches: reduce && query.includes("reduce"),
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
}

/** Renders a fresh page: new modules, so the service client starts from scratch too. */
async function startPage() {
  vi.resetModules();
  const { App } = await import("./app");
  render(<App />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  setReducedMotion(true);
  bridge = new FakeBridge();
  window.__tesselBridge = bridge;
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__tesselBridge;
});

describe("start-up in desktop mode", () => {
  it("shows the splash, pings the service, then opens the guide with the focus on 添加素材", async () => {
    bridge.onRequest = (_child, request) => {
      if (request.action === "ping") queueMicrotask(() => bridge.stdout({ requestId: request.requestId, type: "result", payload: "pong" }));
    };
    await startPage();
    expect(screen.getByRole("status", { name: "Tessel 正在启动" })).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.calls.filter((c) => c.cmd === "spawn")).toHaveLength(1);
    // The ping starts the service; the update coordinator's look for a staged update follows.
    expect(bridge.child.written.map((r) => r.action)).toEqual(["ping", "getStagedUpdate"]);

    await advance(179);
    expect(screen.queryByRole("status", { name: "Tessel 正在启动" })).toBeTruthy();
    await advance(1);
    expect(screen.queryByRole("status", { name: "Tessel 正在启动" })).toBeNull();

    const guide = screen.getByRole("dialog", { name: "导入素材，开始拼贴" });
    expect(guide.textContent).toContain("欢迎使用 Tessel");
    expect(guide.textContent).toContain("只引用原文件，不复制、不上传、不修改");
    expect(document.activeElement?.textContent).toContain("添加素材");
    expect(screen.queryByText("原生媒体服务未能启动，请重新打开 App")).toBeNull();
  });

  it("keeps the splash for 920 ms without the reduced-motion preference", async () => {
    setReducedMotion(false);
    await startPage();
    await advance(680);
    expect(screen.getByRole("status", { name: "Tessel 正在启动" }).className).toContain("leaving");
    await advance(239);
    expect(screen.queryByRole("status", { name: "Tessel 正在启动" })).toBeTruthy();
    await advance(1);
    expect(screen.queryByRole("status", { name: "Tessel 正在启动" })).toBeNull();
  });

  it("holds the key-frame control's 3D props until the splash has gone", async () => {
    setReducedMotion(false);
    vi.resetModules();
    const { filmRendererSource } = await import("../collage/film-props/film-prop-model");
    const load = vi.fn(() => new Promise<never>(() => {}));
    filmRendererSource.load = load;
    const { App } = await import("./app");
    render(<App />);
    await advance(919);
    expect(screen.getByRole("status", { name: "Tessel 正在启动" })).toBeTruthy();
    expect(load).not.toHaveBeenCalled();
    await advance(1);
    expect(screen.queryByRole("status", { name: "Tessel 正在启动" })).toBeNull();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("shows the start failure once when the service cannot be spawned", async () => {
    bridge.failNextSpawn = new Error("refused");
    await startPage();
    await advance(200);
    expect(screen.getAllByText("原生媒体服务未能启动，请重新打开 App")).toHaveLength(1);
  });

  it("moves an older library document to the current key and refreshes every preview", async () => {
    const older = JSON.stringify({
      clips: [
        { id: "a", sourcePath: "/home/u/a.mov" },
        { id: "b", sourcePath: "/home/u/b.mov", previewPath: "/home/u/.cache/b.mov" },
      ],
    });
    localStorage.setItem(v1, older);
    await startPage();

    expect(JSON.parse(localStorage.getItem(v2)!)).toEqual({
      clips: [
        { id: "a", sourcePath: "/home/u/a.mov" },
        { id: "b", sourcePath: "/home/u/b.mov", previewPath: "/home/u/.cache/b.mov" },
      ],
      projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: ["a", "b"] }],
      activeProjectId: "direct-imports",
    });
    expect(localStorage.getItem(v1)).toBe(older);

    // In the order the cards show: the newer clip first.
    const previews = bridge.child.written.filter((r) => r.action === "preparePreview");
    expect(previews.map((r) => r.payload)).toEqual([{ path: "/home/u/b.mov" }, { path: "/home/u/a.mov" }]);

    // A: the service transcoded it; B: the source plays now, so the old preview is dropped.
    await act(async () => {
      bridge.stdout({ requestId: previews[1].requestId, type: "result", payload: { path: "/cache/a.mov", transcoded: true } });
      bridge.stdout({ requestId: previews[0].requestId, type: "result", payload: { path: "/home/u/b.mov", transcoded: false } });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(JSON.parse(localStorage.getItem(v2)!).clips).toEqual([
      { id: "a", sourcePath: "/home/u/a.mov", previewPath: "/cache/a.mov" },
      { id: "b", sourcePath: "/home/u/b.mov" },
    ]);
  });

  it("replaces a library document that is not JSON with the empty library", async () => {
    localStorage.setItem(v2, "garbage{");
    await startPage();
    expect(JSON.parse(localStorage.getItem(v2)!)).toEqual({
      clips: [],
      projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: [] }],
      activeProjectId: "direct-imports",
    });
  });
});

describe("the first-run guide", () => {
  it("closes on Escape, remembers that, and stays closed at the next start", async () => {
    await startPage();
    await advance(180);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(guideKey)).toBe("completed");

    cleanup();
    await startPage();
    await advance(180);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each(["关闭引导", "添加素材", "导入文件夹"])("closes through %s", async (label) => {
    await startPage();
    await advance(180);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: new RegExp(label) }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(guideKey)).toBe("completed");
  });

  it("keeps Tab inside the dialog", async () => {
    await startPage();
    await advance(180);
    const dialog = screen.getByRole("dialog");
    const buttons = [...dialog.querySelectorAll("button")];
    const first = buttons[0];
    const last = buttons[buttons.length - 1];

    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
  });

  it("opens again at the next start when storing the flag failed", async () => {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === guideKey) throw new DOMException("denied", "SecurityError");
      setItem.call(this, key, value);
    });
    await startPage();
    await advance(180);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    cleanup();
    await startPage();
    await advance(180);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("comes before the post-update feedback, which waits until the guide is closed", async () => {
    localStorage.setItem("tessel.postUpdateFeedbackPending", "1");
    await startPage();
    await advance(180);
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBe("1");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBeNull();
  });
});

describe("browser mode", () => {
  it("touches no storage key but the guide flag, starts no service and keeps export disabled", async () => {
    delete window.__tesselBridge;
    localStorage.setItem(v2, JSON.stringify({ clips: [{ id: "a", sourcePath: "/a.mov" }] }));
    const touched = new Set<string>();
    const getItem = Storage.prototype.getItem;
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(function (this: Storage, key: string) {
      touched.add(key);
      return getItem.call(this, key);
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      touched.add(key);
      setItem.call(this, key, value);
    });

    // The update coordinator starts with its browser-mode substitute: the page fetches the
    // metadata itself (here both sources answer 503, so the silent check ends quietly).
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(String(url));
      return new Response("", { status: 503 });
    });

    await startPage();
    await advance(180);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });

    expect(fetched).toEqual([
      expect.stringMatching(/\/tessel-download-stats\.json$/),
      expect.stringMatching(/^https:\/\/api\.github\.com\/repos\/.*\/releases\/latest$/),
    ]);
    expect([...touched]).toEqual([guideKey]);
    expect(bridge.calls).toEqual([]);
    const exportButton = screen.getByRole("button", { name: "生成 Live Photo" }) as HTMLButtonElement;
    expect(exportButton.disabled).toBe(true);
    expect(exportButton.title).toBe("请先填充所有画格");
  });
});

describe("the title bar", () => {
  async function startWithoutGuide() {
    localStorage.setItem(guideKey, "completed");
    await startPage();
    await advance(180);
  }

  it("starts a window drag from the bar but not from its buttons, and maximises on double-click", async () => {
    await startWithoutGuide();
    const bar = document.querySelector(".titlebar")!;
    const drags = () => bridge.calls.filter((c) => c.cmd === "window-start-drag").length;

    fireEvent.mouseDown(bar, { button: 0, detail: 1 });
    expect(drags()).toBe(1);
    fireEvent.mouseDown(bar, { button: 2, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "反馈与支持" }), { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByText("Tessel", { selector: ".brand-name" }), { button: 0, detail: 1 });
    expect(drags()).toBe(1);

    fireEvent.doubleClick(bar);
    fireEvent.doubleClick(screen.getByRole("button", { name: "生成 Live Photo" }));
    expect(bridge.calls.filter((c) => c.cmd === "window-toggle-maximize")).toHaveLength(1);
  });

  it("opens the application menu, and closes it on Escape and on a press outside", async () => {
    await startWithoutGuide();
    const menuButton = screen.getByTitle("展开 Tessel 应用菜单");
    fireEvent.click(menuButton);
    const menu = screen.getByRole("menu", { name: "Tessel 应用程序菜单" });
    expect([...menu.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent)).toEqual([
      "关于 Tessel",
      "检查更新...v0.1.23",
      "反馈与支持",
      "GitHub 仓库",
    ]);
    expect(menuButton.getAttribute("aria-expanded")).toBe("true");

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(menuButton);
    fireEvent.pointerDown(document.querySelector(".center-panel")!);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("opens the repository page through the shell and closes the menu first", async () => {
    await startWithoutGuide();
    fireEvent.click(screen.getByTitle("展开 Tessel 应用菜单"));
    fireEvent.click(screen.getByRole("menuitem", { name: "GitHub 仓库" }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(bridge.calls.find((c) => c.cmd === "open-url")?.args).toEqual({ url: "https://github.com/orvane/tessel" });
  });

  it("clears the post-update flag when feedback is opened by hand", async () => {
    localStorage.setItem("tessel.postUpdateFeedbackPending", "1");
    localStorage.setItem(guideKey, "completed");
    await startPage();
    // Still under the splash: nothing has opened by itself yet.
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBe("1");
    fireEvent.click(screen.getByRole("button", { name: "反馈与支持" }));
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBeNull();
  });
});
