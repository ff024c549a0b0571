import { afterEach, describe, expect, it, vi } from "vitest";
import { extractThumbnail, ThumbnailCache, thumbnailCacheLimit, thumbnailPart, thumbnailRetryDelaysMs, thumbnailTimeoutMs, UnreadableMedia } from "./thumbnails";

function manual() {
  const pending = new Map<string, (picture: string | null) => void>();
  const aborted: string[] = [];
  const cache = new ThumbnailCache((url, signal) =>
    new Promise((resolve) => {
      pending.set(url, resolve);
      signal.addEventListener("abort", () => aborted.push(url));
    }),
  );
  return { cache, pending, aborted };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the part of a frame a card's picture shows", () => {
  it.each([
    ["a portrait phone frame: its full width, a centred band", 1080, 1920],
    ["a wide frame: its full height, a centred column", 1920, 1080],
    ["a frame of the picture's own proportions: all of it", 124, 98],
  ])("%s", (_, width, height) => {
    const part = thumbnailPart(width, height);
    // The largest part with the picture's 124:98 proportions, in the frame's pixels, centred.
    expect((part.width * width) / (part.height * height)).toBeCloseTo(124 / 98, 9);
    expect(Math.max(part.width, part.height)).toBeCloseTo(1, 9);
    expect(part.x + part.width / 2).toBeCloseTo(0.5, 9);
    expect(part.y + part.height / 2).toBeCloseTo(0.5, 9);
  });
});

describe("thumbnail cache", () => {
  it("runs two extractions at a time, shares one per URL and keeps arrival order", async () => {
    const { cache, pending } = manual();
    const got: string[] = [];
    for (const url of ["a", "b", "c", "a", "d"]) cache.request(url, (p) => got.push(`${url}=${p}`));
    expect([...pending.keys()]).toEqual(["a", "b"]);
    pending.get("a")!("A");
    await tick();
    expect([...pending.keys()]).toEqual(["a", "b", "c"]);
    expect(got).toEqual(["a=A", "a=A"]);
    pending.get("b")!(null);
    await tick();
    expect([...pending.keys()]).toEqual(["a", "b", "c", "d"]);
    expect(cache.peakRunning).toBe(2);
    expect(cache.cached("b")).toBeUndefined();
    expect(cache.cached("a")).toBe("A");
  });

  it("aborts an extraction when its last consumer leaves, and drops a waiting one", async () => {
    const { cache, pending, aborted } = manual();
    const release1 = cache.request("a", () => {});
    const release2 = cache.request("a", () => {});
    cache.request("b", () => {});
    const releaseC = cache.request("c", () => {});
    release1();
    expect(aborted).toEqual([]);
    release2();
    expect(aborted).toEqual(["a"]);
    releaseC();
    pending.get("a")!("late");
    await tick();
    expect(cache.cached("a")).toBeUndefined();
    expect([...pending.keys()]).toEqual(["a", "b"]);
  });

  it("holds at most the cache limit, dropping the least recently used", async () => {
    const cache = new ThumbnailCache(async (url) => `pic-${url}`);
    for (let i = 0; i < thumbnailCacheLimit + 4; i += 1) {
      cache.request(String(i), () => {});
      if (i === 10) cache.cached("0");
      await tick();
    }
    expect(cache.size).toBe(thumbnailCacheLimit);
    expect(cache.cached("0")).toBe("pic-0");
    expect(cache.cached("1")).toBeUndefined();
    expect(cache.peakRunning).toBeLessThanOrEqual(2);
  });

  it("tells its consumers when a file cannot be loaded at all, and only then", async () => {
    const outcomes: Record<string, () => Promise<string | null>> = {
      refused: () => Promise.reject(new UnreadableMedia("refused")),
      slow: async () => null,
      broken: () => Promise.reject(new Error("drawing failed")),
      fine: async () => "PIC",
    };
    const cache = new ThumbnailCache((url) => outcomes[url]());
    const heard: string[] = [];
    for (const url of Object.keys(outcomes)) {
      cache.request(
        url,
        (p) => heard.push(`${url}=${p}`),
        () => heard.push(`${url} unreadable`),
      );
    }
    await tick();
    await tick();
    expect(heard.sort()).toEqual(["fine=PIC", "refused unreadable"]);
    // A later ask tries again: the file may have become readable.
    outcomes.refused = async () => "LATER";
    cache.request("refused", (p) => heard.push(`again=${p}`));
    await tick();
    await tick();
    expect(heard).toContain("again=LATER");
  });

  describe("an attempt without a picture", () => {
    afterEach(() => vi.useRealTimers());

    // Each attempt answers from `answers` in turn (null: no picture); the attempts are logged.
    function scripted(answers: Record<string, (string | null)[]>) {
      vi.useFakeTimers();
      const attempts: string[] = [];
      const cache = new ThumbnailCache(async (url, _signal, attempt) => {
        attempts.push(`${url}#${attempt}`);
        return answers[url]?.shift() ?? null;
      });
      return { cache, attempts };
    }
    const settle = () => vi.advanceTimersByTimeAsync(0);

    it("is tried again after growing waits until a picture comes", async () => {
      const { cache, attempts } = scripted({ a: [null, null, "A"] });
      const got: string[] = [];
      cache.request("a", (p) => got.push(p));
      await settle();
      expect(attempts).toEqual(["a#0"]);
      await vi.advanceTimersByTimeAsync(thumbnailRetryDelaysMs[0] - 1);
      expect(attempts).toEqual(["a#0"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(attempts).toEqual(["a#0", "a#1"]);
      await vi.advanceTimersByTimeAsync(thumbnailRetryDelaysMs[1]);
      expect(attempts).toEqual(["a#0", "a#1", "a#2"]);
      expect(got).toEqual(["A"]);
      expect(cache.cached("a")).toBe("A");
    });

    it("gives up after a bounded number of tries; a later request starts over", async () => {
      const { cache, attempts } = scripted({});
      const got: string[] = [];
      cache.request("a", (p) => got.push(p));
      await vi.runAllTimersAsync();
      expect(attempts).toEqual(["a#0", "a#1", "a#2", "a#3"]);
      expect(got).toEqual([]);
      expect(vi.getTimerCount()).toBe(0);
      cache.request("a", () => {});
      await settle();
      expect(attempts.at(-1)).toBe("a#0");
    });

    it("is not tried again when the file cannot be loaded at all", async () => {
      vi.useFakeTimers();
      let attempts = 0;
      const cache = new ThumbnailCache(async () => {
        attempts += 1;
        throw new UnreadableMedia("refused");
      });
      const heard: string[] = [];
      cache.request("a", () => heard.push("picture"), () => heard.push("unreadable"));
      await vi.runAllTimersAsync();
      expect([attempts, heard]).toEqual([1, ["unreadable"]]);
    });

    it("is not tried again once its last card has gone", async () => {
      const { cache, attempts } = scripted({});
      const release = cache.request("a", () => {});
      await settle();
      release();
      await vi.runAllTimersAsync();
      expect(attempts).toEqual(["a#0"]);
    });

    it("waits in the queue behind the others, two at a time", async () => {
      vi.useFakeTimers();
      const pending = new Map<string, (picture: string | null) => void>();
      const cache = new ThumbnailCache((url, _signal, attempt) => new Promise((resolve) => pending.set(`${url}#${attempt}`, resolve)));
      for (const url of ["a", "b", "c"]) cache.request(url, () => {});
      pending.get("a#0")!(null);
      await vi.advanceTimersByTimeAsync(thumbnailRetryDelaysMs[0]);
      expect([...pending.keys()]).toEqual(["a#0", "b#0", "c#0"]);
      pending.get("b#0")!("B");
      await vi.advanceTimersByTimeAsync(0);
      expect([...pending.keys()]).toEqual(["a#0", "b#0", "c#0", "a#1"]);
      expect(cache.peakRunning).toBe(2);
    });
  });
});

describe("extractThumbnail drawing", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // A video that has its first frame at once, and a canvas whose first `empty` draws come out
  // transparent, as the desktop shell's web view gives them right after "loadeddata".
  function stubbed(empty: number) {
    let draws = 0;
    const context = {
      drawImage: () => void (draws += 1),
      getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(draws > empty ? 255 : 0) }),
    };
    const create = document.createElement.bind(document);
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
      if (tag === "canvas") return { width: 0, height: 0, getContext: () => context, toDataURL: () => `picture after ${draws} draws` };
      const element = create(tag);
      if (tag === "video") {
        Object.defineProperties(element, { videoWidth: { value: 160 }, videoHeight: { value: 90 }, duration: { value: 0.04 } });
        setTimeout(() => element.dispatchEvent(new Event("loadeddata")), 0);
      }
      return element;
    }) as typeof document.createElement);
    return { draws: () => draws };
  }

  it("draws the frame again until it holds a picture", async () => {
    const canvas = stubbed(3);
    expect(await extractThumbnail("u", new AbortController().signal)).toBe("picture after 4 draws");
    expect(canvas.draws()).toBe(4);
  });

  it("ends the attempt without a picture when no frame becomes drawable, rather than a black one to keep", async () => {
    vi.useFakeTimers();
    stubbed(Number.POSITIVE_INFINITY);
    const attempt = extractThumbnail("u", new AbortController().signal);
    await vi.advanceTimersByTimeAsync(thumbnailTimeoutMs);
    expect(await attempt).toBeNull();
  });
});
