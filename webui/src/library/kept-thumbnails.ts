// Card thumbnails kept across launches, so a returning user's cards show their pictures as soon
// as the page runs instead of after the web view has loaded every clip again (a second or more
// each on a busy machine).
//
// Each picture is kept under the file it was drawn from as that file was then: its path and the
// file server's ETag (device, inode, size and modification time), asked for with a HEAD request.
// A file changed or replaced since has another tag, so its old picture is never found again and
// keeping its new one drops it: nothing stale is shown or kept. Only files served by the shell
// are kept (in browser mode nothing reaches local storage). At most as many pictures as the
// page-wide cache holds are kept, the least recently used going first; a write the storage
// refuses leaves the pictures unkept, never the library.

import { assetPathOf } from "../platform/shell";
import { readKey, storageKeys, writeKey } from "../platform/storage";

export interface KeptThumbnails {
  /**
   * The key of the file at `url` as it is now (null when it cannot be told: then nothing is
   * kept for it) and the picture kept under that key, if any.
   */
  find(url: string, signal: AbortSignal): Promise<{ key: string | null; picture?: string }>;
  /** Keeps `picture` under `key`, in place of any picture of an earlier version of the file. */
  keep(key: string, picture: string): void;
}

/** The file server's tag of the file at `url` as it is now; null when there is none. */
export type FileTag = (url: string, signal: AbortSignal) => Promise<string | null>;

export async function fileTag(url: string, signal: AbortSignal): Promise<string | null> {
  try {
    const response = await fetch(url, { method: "HEAD", cache: "no-store", signal });
    return response.ok ? response.headers.get("ETag") : null;
  } catch {
    return null;
  }
}

/** One kept picture: the file's path, its tag when drawn, the JPEG data URL. */
type Entry = [path: string, tag: string, picture: string];

const separator = "\n";

export class StoredThumbnails implements KeptThumbnails {
  private entries: Entry[] | null = null;

  constructor(
    private readonly limit: number,
    private readonly tagOf: FileTag = fileTag,
    private readonly pathOf: (url: string) => string | null = assetPathOf,
  ) {}

  async find(url: string, signal: AbortSignal): Promise<{ key: string | null; picture?: string }> {
    const path = this.pathOf(url);
    if (path === null) return { key: null };
    const tag = await this.tagOf(url, signal);
    if (tag === null) return { key: null };
    const entries = this.load();
    const index = entries.findIndex(([p, t]) => p === path && t === tag);
    const key = path + separator + tag;
    if (index < 0) return { key };
    const [entry] = entries.splice(index, 1);
    entries.push(entry);
    return { key, picture: entry[2] };
  }

  keep(key: string, picture: string): void {
    const cut = key.lastIndexOf(separator);
    if (cut < 0) return;
    const path = key.slice(0, cut);
    const entries = this.load().filter(([p]) => p !== path);
    entries.push([path, key.slice(cut + 1), picture]);
    while (entries.length > this.limit) entries.shift();
    this.entries = entries;
    // A full storage gives up the older half of the pictures before giving up this one.
    if (!writeKey(storageKeys.keptThumbnails, JSON.stringify(entries))) {
      entries.splice(0, Math.floor(entries.length / 2));
      writeKey(storageKeys.keptThumbnails, JSON.stringify(entries));
    }
  }

  private load(): Entry[] {
    if (this.entries) return this.entries;
    let entries: Entry[] = [];
    try {
      const parsed: unknown = JSON.parse(readKey(storageKeys.keptThumbnails) ?? "[]");
      if (Array.isArray(parsed)) {
        entries = parsed.filter(
          (e): e is Entry => Array.isArray(e) && e.length === 3 && e.every((part) => typeof part === "string"),
        );
      }
    } catch {
      // unreadable: nothing kept
    }
    this.entries = entries;
    return entries;
  }
}
