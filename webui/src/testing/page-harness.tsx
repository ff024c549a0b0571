// The whole page in jsdom with a scripted service behind the fake shell bridge, for tests that
// read like a person's session: answers per action (or held until the test answers), the
// requests the page wrote, fake timers, the reduced-motion preference (the splash is gone
// after 180 ms) and a library document stored before the start.
import { act, cleanup, render } from "@testing-library/react";
import { vi } from "vitest";
import { FakeBridge, type FakeChild } from "./fake-bridge";

export type Request = FakeChild["written"][number];
export type Answer = { result: unknown } | { error: { code: string; message: string; recovery?: string } } | "hold";

export const videoInfo = (path: string, durationMs = 5000, width = 1080, height = 1920) => ({ path, durationMs, width, height, codec: "avc1" });

/** A stored library clip as the library document holds it. */
export const storedClip = (id: string, path: string, extra: Record<string, unknown> = {}) => ({
  id,
  sourcePath: path,
  name: path.slice(path.lastIndexOf("/") + 1),
  durationMs: 5000,
  width: 1080,
  height: 1920,
  codec: "avc1",
  startTimeMs: 0,
  crop: { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 },
  importedAtMs: 1000,
  kind: "video",
  ...extra,
});

/** A library document with one default project holding every clip. */
export const storedLibrary = (clips: Array<{ id: string }>) => ({
  clips,
  projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: clips.map((c) => c.id) }],
  activeProjectId: "direct-imports",
});

export class PageHarness {
  readonly bridge = new FakeBridge();
  /** Scripted answers per action; an action without one is held (see `held`). */
  answers: Record<string, (request: Request) => Answer> = {
    ping: () => ({ result: "pong" }),
    getStagedUpdate: () => ({ result: null }),
    fetchUpdateMetadata: () => ({ error: { code: "UPDATE_METADATA_FAILED", message: "更新源请求失败" } }),
    preparePreview: (r) => ({ result: { path: r.payload.path, transcoded: false } }),
    inspect: (r) => ({ result: videoInfo(String(r.payload.path)) }),
    scanFolder: () => ({ result: [] }),
    fileCreationTime: () => ({ result: null }),
    cancel: () => ({ result: null }),
  };
  readonly held: Request[] = [];

  constructor() {
    this.bridge.onRequest = (_child, request) => {
      const script = this.answers[request.action];
      const answer = script ? script(request) : "hold";
      if (answer === "hold") this.held.push(request);
      else queueMicrotask(() => this.reply(request, answer));
    };
  }

  reply(request: Request, answer: Answer): void {
    if (answer === "hold") return;
    this.bridge.stdout(
      "result" in answer
        ? { requestId: request.requestId, type: "result", payload: answer.result }
        : { requestId: request.requestId, type: "error", error: answer.error },
    );
  }

  written(action: string): Request[] {
    return this.bridge.children.flatMap((c) => c.written).filter((r) => r.action === action);
  }
}

export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Fake timers, a clean storage with the guide done, reduced motion, and the bridge installed. */
export function setUpPage(): PageHarness {
  vi.useFakeTimers({ now: Date.parse("2026-12-14T12:00:00Z") });
  localStorage.clear();
  localStorage.setItem("tessel.onboarding.import-guide.v1", "completed");
  window.matchMedia = ((query: string) => ({
    matches: query.includes("reduce"),
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
  const harness = new PageHarness();
  window.__tesselBridge = harness.bridge;
  return harness;
}

export function tearDownPage(): void {
  cleanup();
  vi.useRealTimers();
  delete window.__tesselBridge;
}

/** Renders a fresh page (new modules, so the service client starts from scratch) past its splash. */
export async function startPage(library?: object): Promise<void> {
  if (library) localStorage.setItem("tessel.project-media.v2", JSON.stringify(library));
  vi.resetModules();
  const { App } = await import("../frame/app");
  render(<App />);
  await advance(200);
}
