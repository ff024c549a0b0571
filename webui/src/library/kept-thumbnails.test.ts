import { beforeEach, describe, expect, it, vi } from "vitest";
import { StoredThumbnails } from "./kept-thumbnails";
import { ThumbnailCache } from "./thumbnails";

const storedKey = "tessel.thumbnails.v1";
const never = new AbortController().signal;
const tick = () => new Promise((r) => setTimeout(r, 0));

/** Files as the file server tags them: a tag per path, changed when the file is. */
function files(initial: Record<string, string>) {
  const tags = new Map(Object.entries(initial));
  const kept = (limit = 4) =>
    new StoredThumbnails(
      limit,
      async (url) => tags.get(url) ?? null,
      (url) => (url.startsWith("asset:") ? url.slice("asset:".length) : null),
    );
  return { tags, kept };
}

function stored(): string[][] {
  return JSON.parse(localStorage.getItem(storedKey) ?? "[]");
}

beforeEach(() => localStorage.clear());

describe("thumbnails kept across launches", () => {
  it("finds a picture only for the file as it was drawn, and keeps one picture per file", async () => {
    const { tags, kept } = files({ "asset:/v/a.mov": '"1"' });
    const first = kept();
    const { key, picture } = await first.find("asset:/v/a.mov", never);
    expect(picture).toBeUndefined();
    first.keep(key!, "data:A");

    // The next launch reads what was kept.
    expect(await kept().find("asset:/v/a.mov", never)).toEqual({ key, picture: "data:A" });

    // The file changes: its old picture is not found, and keeping the new one drops it.
    tags.set("asset:/v/a.mov", '"2"');
    const later = kept();
    const changed = await later.find("asset:/v/a.mov", never);
    expect(changed.picture).toBeUndefined();
    expect(changed.key).not.toBe(key);
    later.keep(changed.key!, "data:A2");
    expect(stored()).toEqual([["/v/a.mov", '"2"', "data:A2"]]);
    expect((await kept().find("asset:/v/a.mov", never)).picture).toBe("data:A2");
  });

  it("keeps nothing for what the file server does not tag", async () => {
    const { kept } = files({});
    const store = kept();
    for (const url of ["blob:page/1", "/plain/path.mov", "asset:/v/gone.mov"]) {
      expect(await store.find(url, never)).toEqual({ key: null });
    }
    expect(localStorage.getItem(storedKey)).toBeNull();
  });

  it("holds at most its limit, the least recently used going first", async () => {
    const { kept } = files({ "asset:/1": "t", "asset:/2": "t", "asset:/3": "t", "asset:/4": "t" });
    const store = kept(3);
    for (const n of ["1", "2", "3"]) store.keep((await store.find(`asset:/${n}`, never)).key!, `data:${n}`);
    expect((await store.find("asset:/1", never)).picture).toBe("data:1");
    store.keep((await store.find("asset:/4", never)).key!, "data:4");
    expect(stored().map(([path]) => path)).toEqual(["/3", "/1", "/4"]);
  });

  it("reads a damaged record as nothing kept, and gives up older pictures when storage is full", async () => {
    localStorage.setItem(storedKey, "{not json");
    const { kept } = files({ "asset:/1": "t", "asset:/2": "t", "asset:/3": "t" });
    const store = kept();
    expect((await store.find("asset:/1", never)).picture).toBeUndefined();
    for (const n of ["1", "2"]) store.keep((await store.find(`asset:/${n}`, never)).key!, `data:${n}`);

    const setItem = Storage.prototype.setItem;
    const full = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (JSON.parse(value).length > 2) throw new DOMException("full", "QuotaExceededError");
      setItem.call(this, key, value);
    });
    store.keep((await store.find("asset:/3", never)).key!, "data:3");
    full.mockRestore();
    expect(stored().map(([path]) => path)).toEqual(["/2", "/3"]);
  });
});

describe("the thumbnail cache with kept pictures", () => {
  it("shows a kept picture without extracting, and draws a changed file anew", async () => {
    const { tags, kept } = files({ "asset:/v/a.mov": '"1"', "asset:/v/b.mov": '"1"' });
    const drawn: string[] = [];
    const extract = async (url: string) => {
      drawn.push(url);
      return `picture of ${url} at ${tags.get(url)}`;
    };

    // First launch: drawn once, and kept.
    const firstLaunch = new ThumbnailCache(extract, kept());
    const first: string[] = [];
    firstLaunch.request("asset:/v/a.mov", (p) => first.push(p));
    await vi.waitFor(() => expect(first).toEqual(['picture of asset:/v/a.mov at "1"']));

    // Next launch: shown from what was kept.
    const secondLaunch = new ThumbnailCache(extract, kept());
    const second: string[] = [];
    secondLaunch.request("asset:/v/a.mov", (p) => second.push(p));
    await vi.waitFor(() => expect(second).toEqual(['picture of asset:/v/a.mov at "1"']));
    expect(drawn).toEqual(["asset:/v/a.mov"]);

    // The file was changed between launches: drawn again, and the new picture is what is kept.
    tags.set("asset:/v/a.mov", '"2"');
    const thirdLaunch = new ThumbnailCache(extract, kept());
    const third: string[] = [];
    thirdLaunch.request("asset:/v/a.mov", (p) => third.push(p));
    await vi.waitFor(() => expect(third).toEqual(['picture of asset:/v/a.mov at "2"']));
    expect(drawn).toEqual(["asset:/v/a.mov", "asset:/v/a.mov"]);
    expect(stored()).toEqual([["/v/a.mov", '"2"', 'picture of asset:/v/a.mov at "2"']]);
  });

  it("lets kept pictures through while extractions hold both turns, and drops a lookup nobody waits for", async () => {
    const { kept } = files({ "asset:/kept": "t", "asset:/slow1": "t", "asset:/slow2": "t", "asset:/left": "t" });
    const store = kept();
    store.keep((await store.find("asset:/kept", never)).key!, "data:kept");
    const pending = new Map<string, (picture: string | null) => void>();
    const cache = new ThumbnailCache((url) => new Promise((resolve) => pending.set(url, resolve)), store);
    cache.request("asset:/slow1", () => {});
    cache.request("asset:/slow2", () => {});
    await tick();
    expect([...pending.keys()]).toEqual(["asset:/slow1", "asset:/slow2"]);
    const got: string[] = [];
    cache.request("asset:/kept", (p) => got.push(p));
    await vi.waitFor(() => expect(got).toEqual(["data:kept"]));

    const release = cache.request("asset:/left", () => {});
    release();
    pending.get("asset:/slow1")!("data:slow1");
    await tick();
    await tick();
    expect([...pending.keys()]).toEqual(["asset:/slow1", "asset:/slow2"]);
  });
});
