import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../testing/fake-bridge";
import { currentWindow, isDesktopShell, onFileDrop, quitApplication, toAssetUrl } from "./shell";

afterEach(() => {
  delete window.__tesselBridge;
  vi.restoreAllMocks();
});

describe("browser mode", () => {
  it("has no shell: paths stay paths, no window handle, quitting closes the page", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    expect(isDesktopShell()).toBe(false);
    expect(toAssetUrl("/home/u/a b.mov")).toBe("/home/u/a b.mov");
    expect(currentWindow()).toBeUndefined();
    await quitApplication();
    expect(close).toHaveBeenCalledOnce();
  });
});

describe("desktop mode", () => {
  it("turns a path into the shell's asset URL, one encoded component at a time", () => {
    window.__tesselBridge = new FakeBridge();
    expect(isDesktopShell()).toBe(true);
    expect(toAssetUrl("/home/u/旅行 #1/a?b.mov")).toBe(
      "http://127.0.0.1:4321/tok/home/u/%E6%97%85%E8%A1%8C%20%231/a%3Fb.mov",
    );
  });

  it("quits through exit_app and closes the window only when the shell refuses", async () => {
    const bridge = new FakeBridge();
    window.__tesselBridge = bridge;
    const close = vi.spyOn(window, "close").mockImplementation(() => {});

    await quitApplication();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["exit_app"]);
    expect(close).not.toHaveBeenCalled();

    bridge.handlers.set("exit_app", () => {
      throw new Error("not allowed");
    });
    await quitApplication();
    expect(close).toHaveBeenCalledOnce();
  });

  it("moves and maximises the window through the shell", async () => {
    const bridge = new FakeBridge();
    window.__tesselBridge = bridge;
    const win = currentWindow()!;
    await win.startDragging();
    await win.toggleMaximize();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["window-start-drag", "window-toggle-maximize"]);
  });

  it("hands dropped paths to the listener until it unsubscribes", () => {
    const bridge = new FakeBridge();
    window.__tesselBridge = bridge;
    const drops: string[][] = [];
    const off = onFileDrop((paths) => drops.push(paths));
    bridge.emit("file-drop", { paths: ["/a.mov", 3, "/b.mp4"] });
    off();
    bridge.emit("file-drop", { paths: ["/c.mov"] });
    expect(drops).toEqual([["/a.mov", "/b.mp4"]]);
  });
});
