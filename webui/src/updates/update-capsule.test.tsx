import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cascade, pageRules } from "../styles/page-style-rules";
import { UpdateCapsule } from "./update-capsule";
import type { UpdateCoordinator, UpdateListener, UpdateState } from "./update-coordinator";
import type { ReleaseCandidate } from "./update-sources";

const release: ReleaseCandidate = {
  version: "0.2.0",
  displayVersion: "v0.2.0",
  dmgUrl: "https://download.orvane.com/Tessel-latest-linux-x86_64.tar.zst",
  sha256: "ab".repeat(32),
  size: 2_000_000,
  htmlUrl: "https://github.com/orvane/tessel/releases/latest",
  isCritical: false,
  source: "quillon",
};

/** Stands in for the coordinator: the capsule only subscribes, reads and calls actions. */
class FakeCoordinator {
  state: UpdateState = { kind: "idle" };
  lastUpToDateNoticeAt: Date | undefined;
  listeners = new Set<UpdateListener>();
  checkForUpdates = vi.fn();
  beginDownload = vi.fn();
  cancelDownload = vi.fn();
  installAndRelaunch = vi.fn();
  dismissFailure = vi.fn();
  subscribe(listener: UpdateListener) {
    this.listeners.add(listener);
    listener(this.state);
    return () => this.listeners.delete(listener);
  }
  set(state: UpdateState, noticeAt?: Date) {
    this.state = state;
    if (noticeAt) this.lastUpToDateNoticeAt = noticeAt;
    act(() => this.listeners.forEach((l) => l(state)));
  }
}

let fake: FakeCoordinator;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeCoordinator();
  render(<UpdateCapsule coordinator={fake as unknown as UpdateCoordinator} />);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function capsule(): HTMLElement {
  return document.querySelector(".update-capsule") as HTMLElement;
}

describe("the capsule mirrors every state", () => {
  it.each<[UpdateState, string, string | null, string | null, string]>([
    [{ kind: "idle" }, "current-version", null, "Tessel v0.1.23，检查更新", "v0.1.23"],
    [{ kind: "checkingSilently" }, "current-version", null, "Tessel v0.1.23，检查更新", "v0.1.23"],
    [{ kind: "checking" }, "checking", "status", "正在检查更新", "检查中..."],
    [{ kind: "updateAvailable", release }, "update-available", "region", "发现新版本 v0.2.0", "更新v0.2.0"],
    [{ kind: "downloading", progress: { release } }, "downloading", "progressbar", "正在下载 Tessel v0.2.0", "下载中..."],
    [{ kind: "downloading", progress: { release, fractionCompleted: 0.426 } }, "downloading", "progressbar", "正在下载 Tessel v0.2.0", "43%"],
    [{ kind: "preparing", preparation: { release, fractionCompleted: 0.5 } }, "preparing", "status", "正在准备更新", "准备中..."],
    [{ kind: "readyToInstall", release, stagedAppPath: "/s" }, "ready-to-install", "region", "新版本 v0.2.0 已准备就绪", "重启v0.2.0"],
    [{ kind: "installing", release }, "installing", "status", "正在重启更新", "正在重启..."],
    [{ kind: "relaunching", release }, "installing", "status", "正在重启更新", "正在重启..."],
    [{ kind: "failed", failure: { message: "检查更新失败", fallbackUrl: "x" } }, "failed", "alert", null, "重试"],
  ])("%j", (state, className, role, label, text) => {
    fake.set(state);
    const c = capsule();
    expect(c.className).toBe(`update-capsule ${className}`);
    expect(c.getAttribute("role")).toBe(role);
    expect(c.getAttribute("aria-label")).toBe(label);
    expect(c.textContent).toBe(text);
  });

  it("reports download progress and offers the right cancel button", () => {
    fake.set({ kind: "downloading", progress: { release, fractionCompleted: 0.426 } });
    expect(capsule().getAttribute("aria-valuenow")).toBe("43");
    expect((document.querySelector(".update-progress-fill") as HTMLElement).style.width).toBe("43%");
    fireEvent.click(screen.getByRole("button", { name: "取消更新下载" }));
    fake.set({ kind: "downloading", progress: { release } });
    expect(capsule().getAttribute("aria-valuenow")).toBe("0");
    fake.set({ kind: "preparing", preparation: { release, fractionCompleted: 0.5 } });
    fireEvent.click(screen.getByRole("button", { name: "取消更新准备" }));
    expect(fake.cancelDownload).toHaveBeenCalledTimes(2);
  });

  it("runs each state's action", () => {
    fireEvent.click(screen.getByRole("button", { name: "Tessel v0.1.23，检查更新" }));
    expect(fake.checkForUpdates).toHaveBeenLastCalledWith(true);
    fake.set({ kind: "updateAvailable", release });
    fireEvent.click(screen.getByTitle("发现 Tessel v0.2.0，点击下载更新"));
    expect(fake.beginDownload).toHaveBeenCalledWith(release);
    fake.set({ kind: "readyToInstall", release, stagedAppPath: "/s" });
    fireEvent.click(screen.getByTitle("Tessel v0.2.0 已准备就绪，点击立即重启并更新到最新版本"));
    expect(fake.installAndRelaunch).toHaveBeenCalledTimes(1);
    fake.set({ kind: "failed", failure: { message: "坏了", fallbackUrl: "x" } });
    expect(capsule().title).toBe("坏了");
    fireEvent.click(screen.getByTitle("更新失败：坏了。点击重试"));
    expect(fake.checkForUpdates).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "关闭更新错误提示" }));
    expect(fake.dismissFailure).toHaveBeenCalledTimes(1);
  });
});

describe("the up-to-date notice", () => {
  it("shows for 3 s after a manual check found nothing, then the version button again", () => {
    fake.set({ kind: "upToDate", checkedAt: new Date() }, new Date(1));
    expect(screen.getByRole("status", { name: "已是最新版本" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(2999));
    expect(screen.queryByRole("status", { name: "已是最新版本" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Tessel v0.1.23，检查更新" })).toBeTruthy();
  });

  it("is not shown for a silent check that found nothing", () => {
    fake.set({ kind: "upToDate", checkedAt: new Date() });
    expect(screen.getByRole("button", { name: "Tessel v0.1.23，检查更新" })).toBeTruthy();
  });
});

// An update may wait for hours. Where the web view composites on the processor a running pulse
// composites the whole window with every frame; there, and with reduced motion (which ends every
// animation at once), the glow stands still at the pulse's first frame, never gone.
describe("the ready-to-install glow and the spinner, by how the page is drawn", () => {
  const glow = "0 4px 18px #f4b94259";
  it.each<[string, { onProcessor?: boolean; reducedMotion?: boolean }, string, string]>([
    ["on a GPU", {}, "update-ready-pulse", "infinite"],
    ["composited on the processor", { onProcessor: true }, "none", "1"],
    ["with reduced motion", { reducedMotion: true }, "update-ready-pulse", "1"],
  ])("%s", (_, conditions, name, iterations) => {
    fake.set({ kind: "readyToInstall", release, stagedAppPath: "/s" });
    const rules = pageRules();
    const ready = cascade(rules, capsule(), conditions);
    expect(ready.animation).toMatchObject({ name, iterations });
    expect(ready.get("box-shadow")).toBe(glow);

    fake.set({ kind: "checking" });
    const spinner = cascade(rules, document.querySelector(".update-spinner")!, conditions).animation;
    expect(spinner.name).toBe("update-spin");
    expect(spinner.timing).toBe(conditions.onProcessor ? "steps(4)" : "linear");
  });
});
