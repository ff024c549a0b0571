import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type * as Sampler from "./frame-sampler";
import type { SampleOptions } from "./frame-sampler";

// The sampler keeps its turns and loaded elements page-wide: each test gets a fresh module.
let sampler: typeof Sampler;
beforeEach(async () => {
  vi.resetModules();
  sampler = await import("./frame-sampler");
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const unavailable = "Film sample unavailable";

/**
 * Media elements of jsdom never load: each one made here loads and seeks at once, except a load
 * or the seeks to the times in `stalls`, which wait until `release` (or never, for "never").
 * The canvas reads as opaque and hands out the time of the frame drawn into it.
 */
function media({ load = "now", stalls = [] as number[] }: { load?: "now" | "held" | "never"; stalls?: number[] } = {}) {
  const made: { video: HTMLVideoElement; sources: string[]; seeks: number[] }[] = [];
  const held: (() => void)[] = [];
  const answer = (event: () => void, hold: boolean) => (hold ? held.push(event) : queueMicrotask(event));
  let drawn = Number.NaN;
  const context = {
    clearRect() {},
    drawImage: (video: HTMLVideoElement) => void (drawn = video.currentTime),
    getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(255) }),
  };
  const create = document.createElement.bind(document);
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
    if (tag === "canvas") return { width: 0, height: 0, getContext: () => context, toDataURL: () => `frame@${drawn}` };
    const element = create(tag);
    if (tag !== "video") return element;
    const video = element as HTMLVideoElement;
    const record = { video, sources: [] as string[], seeks: [] as number[] };
    let time = 0;
    Object.defineProperties(video, {
      videoWidth: { value: 160 },
      videoHeight: { value: 90 },
      duration: { value: 10 },
      src: {
        get: () => video.getAttribute("src") ?? "",
        set: (url: string) => {
          video.setAttribute("src", url);
          record.sources.push(url);
          if (load !== "never") answer(() => video.dispatchEvent(new Event("loadeddata")), load === "held");
        },
      },
      currentTime: {
        get: () => time,
        set: (t: number) => {
          time = t;
          record.seeks.push(t);
          answer(() => video.dispatchEvent(new Event("seeked")), stalls.includes(t));
        },
      },
    });
    made.push(record);
    return video;
  }) as typeof document.createElement);
  return { made, release: () => held.splice(0).forEach((event) => event()) };
}

const options = (times: number[], more: Partial<SampleOptions> = {}): SampleOptions => ({
  width: 80,
  height: 56,
  quality: 0.65,
  times: () => times,
  signal: new AbortController().signal,
  ...more,
});
const framesAt = (times: number[]) => times.map((t) => `frame@${t}`);

describe("sampleFrames", () => {
  it("gives up after 4 s when the video never loads, instead of waiting for ever", async () => {
    vi.useFakeTimers();
    media({ load: "never" });
    const outcome = sampler.sampleFrames("http://127.0.0.1:9/never.mov", options([1])).then(
      () => "done",
      (error: Error) => error.message,
    );
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(3999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe(unavailable);
  });

  it("stops at once when cancelled", async () => {
    media({ load: "never" });
    const controller = new AbortController();
    const run = sampler.sampleFrames("http://127.0.0.1:9/never.mov", options([1], { signal: controller.signal }));
    controller.abort();
    await expect(run).rejects.toThrow(unavailable);
  });

  it("hands on each frame as it is drawn, before the run ends", async () => {
    const { release } = media({ stalls: [3] });
    const seen: [number, string][] = [];
    const run = sampler.sampleFrames("u", options([1, 2, 3], { onFrame: (i, frame) => seen.push([i, frame]) }));
    await vi.waitFor(() => expect(seen).toEqual([[0, "frame@1"], [1, "frame@2"]]));
    release();
    expect(await run).toEqual(framesAt([1, 2, 3]));
    expect(seen.map(([i]) => i)).toEqual([0, 1, 2]);
  });

  it("repeats the held last frame of a tail fill without seeking", async () => {
    const { made } = media();
    expect(await sampler.sampleFrames("u", options([1, 2, 2, 2]))).toEqual(framesAt([1, 2, 2, 2]));
    expect(made[0].seeks).toEqual([1, 2]);
  });

  it("fills only the holes of what an earlier try drew", async () => {
    const { made } = media();
    const frames: Sampler.Frames = ["kept@1", undefined, "kept@3"];
    expect(await sampler.sampleFrames("u", options([1, 2, 3, 4]), frames)).toEqual(["kept@1", "frame@2", "kept@3", "frame@4"]);
    expect(made[0].seeks).toEqual([2, 4]);
  });
});

describe("sampleFrames beside the stage's warm-up", () => {
  it("loads nothing while a placed clip warms up, and a run under way stops at its next frame until the warm-up ends", async () => {
    const warmUps = await import("./warm-up-first");
    const { made, release } = media({ stalls: [2] });
    const letGo = warmUps.holdForWarmUp();
    const waiting = sampler.sampleFrames("u", options([1]));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(made).toHaveLength(0);
    letGo();
    expect(await waiting).toEqual(framesAt([1]));

    const run = sampler.sampleFrames("u", options([2, 3]));
    await vi.waitFor(() => expect(made[0].seeks).toEqual([1, 2]));
    const again = warmUps.holdForWarmUp();
    release();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(made[0].seeks).toEqual([1, 2]);
    again();
    expect(await run).toEqual(framesAt([2, 3]));
    expect(made[0].seeks).toEqual([1, 2, 3]);
  });
});

describe("sampleFrames taking turns", () => {
  it("lets the film strip go before the rest of a timeline being drawn, both on one element loaded once", async () => {
    const { made, release } = media({ stalls: [2] });
    const timeline = sampler.sampleFrames("u", options([1, 2, 3, 4, 5]));
    await vi.waitFor(() => expect(made[0]?.seeks).toEqual([1, 2]));
    const strip = sampler.sampleFrames("u", options([6, 7, 8], { priority: 1 }));
    release();
    expect(await strip).toEqual(framesAt([6, 7, 8]));
    expect(await timeline).toEqual(framesAt([1, 2, 3, 4, 5]));
    expect(made).toHaveLength(1);
    expect(made[0].sources).toEqual(["u"]);
    expect(made[0].seeks).toEqual([1, 2, 6, 7, 8, 3, 4, 5]);
  });

  it("runs of one priority go one after the other, in the order they asked", async () => {
    const { made, release } = media({ stalls: [2] });
    const first = sampler.sampleFrames("u", options([1, 2, 3]));
    await vi.waitFor(() => expect(made[0]?.seeks).toEqual([1, 2]));
    const second = sampler.sampleFrames("u", options([6, 7]));
    release();
    await Promise.all([first, second]);
    expect(made[0].seeks).toEqual([1, 2, 3, 6, 7]);
  });

  it("lets a run cancelled while it waits leave the line", async () => {
    const { made, release } = media({ stalls: [1] });
    const first = sampler.sampleFrames("u", options([1]));
    await vi.waitFor(() => expect(made[0]?.seeks).toEqual([1]));
    const cancelled = new AbortController();
    const dropped = sampler.sampleFrames("u", options([5], { signal: cancelled.signal, priority: 1 }));
    const after = sampler.sampleFrames("u", options([6]));
    cancelled.abort();
    await expect(dropped).rejects.toThrow(unavailable);
    release();
    await Promise.all([first, after]);
    expect(made[0].seeks).toEqual([1, 6]);
  });

  it("keeps an element no run uses loaded for a moment, then unloads it", async () => {
    vi.useFakeTimers();
    const { made } = media();
    await sampler.sampleFrames("u", options([1]));
    await vi.advanceTimersByTimeAsync(sampler.spareVideoMs - 1);
    await sampler.sampleFrames("u", options([2]));
    expect(made).toHaveLength(1);
    expect(made[0].sources).toEqual(["u"]);
    await vi.advanceTimersByTimeAsync(sampler.spareVideoMs);
    expect(made[0].video.hasAttribute("src")).toBe(false);
  });

  it("gives a try that asks for an element of its own a new one, unloading the shared one", async () => {
    const { made } = media();
    await sampler.sampleFrames("u", options([1]));
    expect(await sampler.sampleFrames("u", options([2]), [], true)).toEqual(framesAt([2]));
    expect(made).toHaveLength(2);
    expect(made[0].video.hasAttribute("src")).toBe(false);
    expect(made[1].sources).toEqual(["u"]);
  });
});

describe("sampleFrames drawing", () => {
  // A video that loads at once and a canvas whose first `empty` draws come out transparent, as
  // the desktop shell's web view gives them right after "loadeddata" or "seeked".
  function stubbed(empty: number) {
    let draws = 0;
    const context = {
      clearRect: () => {},
      drawImage: () => void (draws += 1),
      getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(draws > empty ? 255 : 0) }),
    };
    const create = document.createElement.bind(document);
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
      if (tag === "canvas") return { width: 0, height: 0, getContext: () => context, toDataURL: () => `frame after ${draws} draws` };
      const element = create(tag);
      if (tag === "video") setTimeout(() => element.dispatchEvent(new Event("loadeddata")), 0);
      return element;
    }) as typeof document.createElement);
    return { draws: () => draws };
  }
  const drawing = (waitMs: number): SampleOptions => ({ width: 16, height: 9, quality: 0.5, times: () => [0], signal: new AbortController().signal, waitMs });

  it("draws a frame again until it holds a picture", async () => {
    const canvas = stubbed(3);
    expect(await sampler.sampleFrames("u", drawing(4000))).toEqual(["frame after 4 draws"]);
    expect(canvas.draws()).toBe(4);
  });

  it("fails the run when no frame becomes drawable within the wait limit, rather than keep a black one", async () => {
    stubbed(Number.POSITIVE_INFINITY);
    await expect(sampler.sampleFrames("u", drawing(200))).rejects.toThrow(unavailable);
  });
});

describe("sampleFramesRetrying", () => {
  it("after a wait runs out, redoes only the missing frames, soon, and takes up the seek still running", async () => {
    vi.useFakeTimers();
    const { made, release } = media({ stalls: [3] });
    const seen: number[] = [];
    const run = sampler.sampleFramesRetrying("u", options([1, 2, 3, 4], { onFrame: (i) => seen.push(i) }));
    await vi.advanceTimersByTimeAsync(sampler.frameWaitTimeoutMs + sampler.sampleRetryMs);
    expect(seen).toEqual([0, 1]);
    release();
    expect(await run).toEqual(framesAt([1, 2, 3, 4]));
    expect(seen).toEqual([0, 1, 2, 3]);
    expect(made).toHaveLength(1);
    expect(made[0].seeks).toEqual([1, 2, 3, 4]);
  });

  it("takes up a load that outlasts a wait on the same element", async () => {
    vi.useFakeTimers();
    const { made, release } = media({ load: "held" });
    const run = sampler.sampleFramesRetrying("u", options([1, 2]));
    await vi.advanceTimersByTimeAsync(sampler.frameWaitTimeoutMs + sampler.sampleRetryDelaysMs[0] + 500);
    release();
    expect(await run).toEqual(framesAt([1, 2]));
    expect(made).toHaveLength(1);
    expect(made[0].sources).toEqual(["u"]);
  });

  it("loads the clip on a new element after a media error", async () => {
    vi.useFakeTimers();
    const { made } = media({ load: "never" });
    const run = sampler.sampleFramesRetrying("u", options([1]));
    await vi.advanceTimersByTimeAsync(0);
    made[0].video.dispatchEvent(new Event("error"));
    await vi.advanceTimersByTimeAsync(sampler.sampleRetryDelaysMs[0]);
    expect(made).toHaveLength(2);
    expect(made[0].video.hasAttribute("src")).toBe(false);
    made[1].video.dispatchEvent(new Event("loadeddata"));
    expect(await run).toEqual(framesAt([1]));
  });

  // Each try answers from `script` in turn: the indexes it draws, then whether it ends well.
  function scripted(script: { draws: number[]; ok: boolean }[]) {
    const tries: { at: number; had: number[]; fresh: boolean }[] = [];
    const sample = vi.fn(async (_url: string, _options: SampleOptions, frames: Sampler.Frames = [], fresh = false) => {
      tries.push({ at: Date.now(), had: frames.flatMap((f, i) => (f ? [i] : [])), fresh });
      const next = script.shift() ?? { draws: [], ok: false };
      for (const i of next.draws) frames[i] = `f${i}`;
      if (!next.ok) throw new sampler.FrameSampleError();
      return frames as string[];
    });
    return { sample, tries };
  }
  const retrying = (signal = new AbortController().signal) => options([0, 1, 2, 3], { signal });

  it("keeps what each try drew; tries again soon after one that drew frames, after growing waits after ones that drew none, and after two of those on an element of its own", async () => {
    vi.useFakeTimers({ now: 0 });
    const { sample, tries } = scripted([
      { draws: [0], ok: false },
      { draws: [], ok: false },
      { draws: [], ok: false },
      { draws: [1, 2], ok: false },
      { draws: [3], ok: true },
    ]);
    const run = sampler.sampleFramesRetrying("u", retrying(), sample);
    await vi.runAllTimersAsync();
    expect(await run).toEqual(["f0", "f1", "f2", "f3"]);
    const [r0, r1] = sampler.sampleRetryDelaysMs;
    const soon = sampler.sampleRetryMs;
    expect(tries).toEqual([
      { at: 0, had: [], fresh: false },
      { at: soon, had: [0], fresh: false },
      { at: soon + r0, had: [0], fresh: false },
      { at: soon + r0 + r1, had: [0], fresh: true },
      { at: soon + r0 + r1 + soon, had: [0, 1, 2], fresh: false },
    ]);
  });

  it("gives up once that many tries in a row drew nothing", async () => {
    vi.useFakeTimers();
    const { sample } = scripted([]);
    const run = sampler.sampleFramesRetrying("u", retrying(), sample).then(
      () => "done",
      (error: Error) => error.message,
    );
    await vi.runAllTimersAsync();
    expect(await run).toBe(unavailable);
    expect(sample).toHaveBeenCalledTimes(sampler.sampleRetryDelaysMs.length + 1);
  });

  it("stops waiting at once when cancelled between tries", async () => {
    vi.useFakeTimers();
    const { sample } = scripted([]);
    const controller = new AbortController();
    const settled = sampler.sampleFramesRetrying("u", retrying(controller.signal), sample).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(10);
    controller.abort();
    expect(await settled).toBe(unavailable);
    await vi.runAllTimersAsync();
    expect(sample).toHaveBeenCalledTimes(1);
  });
});

describe("RecentCache", () => {
  it("evicts the least recently used strip, or the oldest inserted without refresh", () => {
    const lru = new sampler.RecentCache<string[]>(2, true);
    lru.set("a", ["1"]);
    lru.set("b", ["2"]);
    lru.get("a");
    lru.set("c", ["3"]);
    expect([lru.get("a"), lru.get("b"), lru.get("c")]).toEqual([["1"], undefined, ["3"]]);
    const fifo = new sampler.RecentCache<string[]>(2, false);
    fifo.set("a", ["1"]);
    fifo.set("b", ["2"]);
    fifo.get("a");
    fifo.set("c", ["3"]);
    expect([fifo.get("a"), fifo.get("b"), fifo.get("c")]).toEqual([undefined, ["2"], ["3"]]);
  });
});
