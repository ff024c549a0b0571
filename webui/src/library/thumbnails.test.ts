import { describe, expect, it } from "vitest";
import { ThumbnailCache, thumbnailCacheLimit, UnreadableMedia } from "./thumbnails";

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
});
