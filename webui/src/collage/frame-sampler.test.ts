import { afterEach, describe, expect, it, vi } from "vitest";
import { FrameSampleError, holdForStage, sampleFrames, sampleFramesRetrying, sampleRetryDelaysMs, StripCache, type SampleOptions } from "./frame-sampler";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("sampleFrames", () => {
  it("gives up after 4 s when the video never loads, instead of waiting for ever", async () => {
    vi.useFakeTimers();
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const run = sampleFrames("http://127.0.0.1:9/never.mov", { width: 80, height: 56, quality: 0.65, times: () => [0], signal: new AbortController().signal });
    const outcome = run.then(
      () => "done",
      (error: Error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(3999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("Film sample unavailable");
  });

  it("stops at once when cancelled", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const controller = new AbortController();
    const run = sampleFrames("http://127.0.0.1:9/never.mov", { width: 80, height: 56, quality: 0.65, times: () => [0], signal: controller.signal });
    controller.abort();
    await expect(run).rejects.toThrow("Film sample unavailable");
  });
});

describe("sampleFrames taking turns", () => {
  // Media elements of jsdom never load: each made here answers when told to, and a canvas draws
  // nothing but reads as opaque and still hands out a picture.
  function media() {
    const made: HTMLVideoElement[] = [];
    const create = document.createElement.bind(document);
    vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
      const element = create(tag);
      if (tag === "video") {
        made.push(element as HTMLVideoElement);
        Object.defineProperties(element, { videoWidth: { value: 160 }, videoHeight: { value: 90 }, duration: { value: 10 } });
      }
      return element;
    }) as typeof document.createElement);
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const opaque = (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(255) });
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({ clearRect() {}, drawImage() {}, getImageData: opaque } as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:frame");
    // Answers every wait of a run: its first data, then each seek.
    const serve = async (video: HTMLVideoElement) => {
      video.dispatchEvent(new Event("loadeddata"));
      for (let i = 0; i < 20; i += 1) {
        await Promise.resolve();
        if (video.seeking !== undefined) video.dispatchEvent(new Event("seeked"));
      }
    };
    return { made, serve };
  }
  const options = (frames: number, signal = new AbortController().signal): SampleOptions => ({
    width: 80,
    height: 56,
    quality: 0.65,
    times: () => Array.from({ length: frames }, (_, i) => i),
    signal,
  });

  it("runs one at a time, the next run of the same clip on the element already loaded", async () => {
    const { made, serve } = media();
    const strip = sampleFrames("http://127.0.0.1:9/a.mp4", options(3));
    const timeline = sampleFrames("http://127.0.0.1:9/a.mp4", options(5));
    await vi.waitFor(() => expect(made).toHaveLength(1));
    await serve(made[0]);
    expect(await strip).toHaveLength(3);
    expect(await timeline).toHaveLength(5);
    // One element, loaded once.
    expect(made).toHaveLength(1);
    expect(made[0].getAttribute("src")).toBe("http://127.0.0.1:9/a.mp4");
  });

  it("waits while the stage plays and goes on once it stops; a run cancelled meanwhile ends at once", async () => {
    const { made, serve } = media();
    const release = holdForStage();
    const cancelled = new AbortController();
    const dropped = sampleFrames("http://127.0.0.1:9/e.mp4", options(2, cancelled.signal));
    cancelled.abort();
    await expect(dropped).rejects.toThrow("Film sample unavailable");
    const run = sampleFrames("http://127.0.0.1:9/e.mp4", options(2));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(made).toHaveLength(0);
    release();
    release();
    await vi.waitFor(() => expect(made).toHaveLength(1));
    await serve(made[0]);
    expect(await run).toHaveLength(2);
  });

  it("lets a run cancelled while it waits leave the line, and unloads a clip another clip follows", async () => {
    const { made, serve } = media();
    const first = sampleFrames("http://127.0.0.1:9/c.mp4", options(2));
    const cancelled = new AbortController();
    const dropped = sampleFrames("http://127.0.0.1:9/c.mp4", options(2, cancelled.signal));
    const other = sampleFrames("http://127.0.0.1:9/d.mp4", options(2));
    cancelled.abort();
    await expect(dropped).rejects.toThrow("Film sample unavailable");
    await vi.waitFor(() => expect(made).toHaveLength(1));
    await serve(made[0]);
    await first;
    await vi.waitFor(() => expect(made).toHaveLength(2));
    expect(made[0].hasAttribute("src")).toBe(false);
    await serve(made[1]);
    expect(await other).toHaveLength(2);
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
  const options = (waitMs: number): SampleOptions => ({ width: 16, height: 9, quality: 0.5, times: () => [0], signal: new AbortController().signal, waitMs });

  it("draws a frame again until it holds a picture", async () => {
    const canvas = stubbed(3);
    expect(await sampleFrames("u", options(4000))).toEqual(["frame after 4 draws"]);
    expect(canvas.draws()).toBe(4);
  });

  it("fails the run when no frame becomes drawable within the wait limit, rather than keep a black one", async () => {
    stubbed(Number.POSITIVE_INFINITY);
    await expect(sampleFrames("u", options(200))).rejects.toThrow(FrameSampleError);
  });
});

describe("sampleFramesRetrying", () => {
  // Each run answers from `outcomes` in turn ("fail" rejects); the time limit of each is logged.
  function scripted(outcomes: (string[] | "fail")[]) {
    const limits: (number | undefined)[] = [];
    const sample = vi.fn(async (_url: string, options: SampleOptions) => {
      limits.push(options.waitMs);
      const next = outcomes.shift() ?? "fail";
      if (next === "fail") throw new FrameSampleError();
      return next;
    });
    return { sample, limits };
  }
  const options = (signal: AbortSignal): SampleOptions => ({ width: 80, height: 56, quality: 0.65, times: () => [0], signal });

  it("tries a failed run again after growing waits, giving each more time, until frames come", async () => {
    vi.useFakeTimers();
    const { sample, limits } = scripted(["fail", "fail", ["f"]]);
    const run = sampleFramesRetrying("u", options(new AbortController().signal), sample);
    await vi.advanceTimersByTimeAsync(sampleRetryDelaysMs[0] - 1);
    expect(sample).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1 + sampleRetryDelaysMs[1]);
    expect(await run).toEqual(["f"]);
    expect(limits).toEqual([4000, 8000, 12000]);
  });

  it("gives up after a bounded number of runs", async () => {
    vi.useFakeTimers();
    const { sample } = scripted([]);
    const run = sampleFramesRetrying("u", options(new AbortController().signal), sample).then(
      () => "done",
      (error: Error) => error.message,
    );
    await vi.runAllTimersAsync();
    expect(await run).toBe("Film sample unavailable");
    expect(sample).toHaveBeenCalledTimes(sampleRetryDelaysMs.length + 1);
  });

  it("stops waiting at once when cancelled between runs", async () => {
    vi.useFakeTimers();
    const { sample } = scripted([]);
    const controller = new AbortController();
    const run = sampleFramesRetrying("u", options(controller.signal), sample);
    const settled = run.catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(10);
    controller.abort();
    expect(await settled).toBe("Film sample unavailable");
    await vi.runAllTimersAsync();
    expect(sample).toHaveBeenCalledTimes(1);
  });
});

describe("StripCache", () => {
  it("evicts the least recently used strip, or the oldest inserted without refresh", () => {
    const lru = new StripCache(2, true);
    lru.set("a", ["1"]);
    lru.set("b", ["2"]);
    lru.get("a");
    lru.set("c", ["3"]);
    expect([lru.get("a"), lru.get("b"), lru.get("c")]).toEqual([["1"], undefined, ["3"]]);
    const fifo = new StripCache(2, false);
    fifo.set("a", ["1"]);
    fifo.set("b", ["2"]);
    fifo.get("a");
    fifo.set("c", ["3"]);
    expect([fifo.get("a"), fifo.get("b"), fifo.get("c")]).toEqual([undefined, ["2"], ["3"]]);
  });
});
