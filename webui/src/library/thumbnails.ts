// Card thumbnails: one small JPEG per preview URL, drawn from the video's first frames.
//
// The cache is page-wide: at most 96 pictures in recency order, at most 2 extractions running
// and the rest waiting in arrival order. Cards asking for the same URL share one extraction;
// when the last of them goes away it is aborted. Every extraction frees its decoder at the end.
// An attempt that ends without a picture (on a busy machine a first HEVC frame can take longer
// than the 8 s an attempt may) is tried again later, a few times, each wait longer than the
// last and each attempt given more time, while a card still asks for it; only then does the
// card keep its placeholder.
// The video carries crossOrigin "anonymous" so the loopback server's CORS answer keeps the
// canvas readable; without it the drawing taints the canvas and no picture ever comes.
// Pictures are also kept across launches (kept-thumbnails.ts): a picture kept for the file as
// it is now is shown without an extraction, and every picture drawn is kept.
// Others than the cards (the stage's stand-in for a new cell) may watch for a picture without
// asking for one: they hear when it comes, and never start or hold an extraction.

import { useCallback, useEffect, useState, useSyncExternalStore, type RefObject } from "react";
import { frameRetryMs, holdsPicture } from "../collage/frame-sampler";
import { StoredThumbnails, type KeptThumbnails } from "./kept-thumbnails";

export const thumbnailCacheLimit = 96;
export const thumbnailConcurrency = 2;
export const thumbnailTimeoutMs = 8000;
/** Waits before the attempts after the first; their number bounds the tries. */
export const thumbnailRetryDelaysMs = [2000, 8000, 30000] as const;
const thumbWidth = 124;
const thumbHeight = 98;

/**
 * The part of a frame of `width` × `height` that a card's picture shows, as fractions of the
 * frame: the largest centred part with the picture's proportions.
 */
export function thumbnailPart(width: number, height: number): { x: number; y: number; width: number; height: number } {
  const target = thumbWidth / thumbHeight;
  const wide = width / height > target;
  const w = wide ? (height * target) / width : 1;
  const h = wide ? 1 : width / target / height;
  return { x: (1 - w) / 2, y: (1 - h) / 2, width: w, height: h };
}

/** One attempt (0 for the first) at drawing the picture of `url`; null when none came. */
export type Extract = (url: string, signal: AbortSignal, attempt: number) => Promise<string | null>;

/** An extraction's failure when the video element could not load the file at all. */
export class UnreadableMedia extends Error {}

interface Extraction {
  controller: AbortController;
  consumers: number;
  promise: Promise<string | null>;
  started: boolean;
  attempt: number;
  retry?: ReturnType<typeof setTimeout>;
  unreadable: boolean;
  start?: () => void;
  /** The key to keep the picture under, once the kept pictures were looked at. */
  keepAs?: string | null;
}

export class ThumbnailCache {
  private readonly pictures = new Map<string, string>();
  private readonly extractions = new Map<string, Extraction>();
  private readonly queue: string[] = [];
  private readonly watchers = new Map<string, Set<() => void>>();
  private running = 0;
  /** The most extractions seen running at once, for tests. */
  peakRunning = 0;

  constructor(
    private readonly extract: Extract = extractThumbnail,
    private readonly kept?: KeptThumbnails,
  ) {}

  get size(): number {
    return this.pictures.size;
  }

  /** The cached picture, moved to the most recent place. */
  cached(url: string): string | undefined {
    const picture = this.pictures.get(url);
    if (picture !== undefined) {
      this.pictures.delete(url);
      this.pictures.set(url, picture);
    }
    return picture;
  }

  /** Calls `listener` whenever a picture of `url` comes into the cache; the returned stop ends that. */
  watch(url: string, listener: () => void): () => void {
    let listeners = this.watchers.get(url);
    if (!listeners) this.watchers.set(url, (listeners = new Set()));
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && this.watchers.get(url) === listeners) this.watchers.delete(url);
    };
  }

  /**
   * Asks for a picture; the returned release drops this consumer's claim. `onUnreadable` hears
   * when the file could not be loaded at all (not when it was slow or aborted).
   */
  request(url: string, onPicture: (picture: string) => void, onUnreadable?: () => void): () => void {
    const hit = this.cached(url);
    if (hit !== undefined) {
      onPicture(hit);
      return () => {};
    }
    let extraction = this.extractions.get(url);
    if (!extraction) extraction = this.begin(url);
    extraction.consumers += 1;
    let released = false;
    const owned = extraction;
    extraction.promise.then((picture) => {
      if (released) return;
      if (picture) onPicture(picture);
      else if (owned.unreadable) onUnreadable?.();
    });
    return () => {
      if (released) return;
      released = true;
      owned.consumers -= 1;
      if (owned.consumers === 0 && this.extractions.get(url) === owned) {
        this.extractions.delete(url);
        owned.controller.abort();
        const waiting = this.queue.indexOf(url);
        if (waiting >= 0 && !owned.started) this.queue.splice(waiting, 1);
      }
    };
  }

  private begin(url: string): Extraction {
    const controller = new AbortController();
    let resolve!: (picture: string | null) => void;
    const promise = new Promise<string | null>((r) => (resolve = r));
    const extraction: Extraction = { controller, consumers: 0, promise, started: false, attempt: 0, unreadable: false };
    extraction.start = () => {
      extraction.started = true;
      this.running += 1;
      this.peakRunning = Math.max(this.peakRunning, this.running);
      this.extract(url, controller.signal, extraction.attempt)
        .catch((error: unknown) => {
          extraction.unreadable = error instanceof UnreadableMedia;
          return null;
        })
        .then((picture) => {
          this.running -= 1;
          const current = this.extractions.get(url) === extraction;
          // A file the element cannot load at all is not tried again: its card says so.
          const retry = !picture && !extraction.unreadable && !controller.signal.aborted && current;
          if (retry && extraction.attempt < thumbnailRetryDelaysMs.length) {
            // Not given up yet: back in the queue after a wait, still shared by its cards.
            extraction.started = false;
            extraction.retry = setTimeout(() => {
              extraction.retry = undefined;
              if (controller.signal.aborted) return;
              this.queue.push(url);
              this.pump();
            }, thumbnailRetryDelaysMs[extraction.attempt]);
            extraction.attempt += 1;
            this.pump();
            return;
          }
          if (current) this.extractions.delete(url);
          if (picture && !controller.signal.aborted) {
            this.store(url, picture);
            if (extraction.keepAs) this.kept?.keep(extraction.keepAs, picture);
          }
          resolve(controller.signal.aborted ? null : picture);
          this.pump();
        });
    };
    controller.signal.addEventListener("abort", () => {
      if (extraction.retry !== undefined) clearTimeout(extraction.retry);
      extraction.retry = undefined;
      if (!extraction.started) resolve(null);
    });
    this.extractions.set(url, extraction);
    if (!this.kept) {
      this.queue.push(url);
      this.pump();
      return extraction;
    }
    // A kept picture of the file as it is now needs no extraction; the lookup takes no turn.
    this.kept.find(url, controller.signal).then(
      ({ key, picture }) => {
        if (controller.signal.aborted) return;
        if (picture) {
          if (this.extractions.get(url) === extraction) this.extractions.delete(url);
          this.store(url, picture);
          resolve(picture);
          return;
        }
        extraction.keepAs = key;
        this.queue.push(url);
        this.pump();
      },
      () => {
        if (controller.signal.aborted) return;
        this.queue.push(url);
        this.pump();
      },
    );
    return extraction;
  }

  private pump(): void {
    while (this.running < thumbnailConcurrency && this.queue.length > 0) {
      const url = this.queue.shift()!;
      const extraction = this.extractions.get(url);
      if (extraction && !extraction.started && !extraction.controller.signal.aborted) extraction.start?.();
    }
  }

  private store(url: string, picture: string): void {
    this.pictures.delete(url);
    this.pictures.set(url, picture);
    while (this.pictures.size > thumbnailCacheLimit) {
      const oldest = this.pictures.keys().next().value as string;
      this.pictures.delete(oldest);
    }
    for (const listener of [...(this.watchers.get(url) ?? [])]) listener();
  }
}

/**
 * Draws the largest centred 124:98 part of an early frame and encodes it as a JPEG. A file the
 * element cannot load (refused by the file server, gone, not a movie it can read) rejects with
 * UnreadableMedia.
 */
export function extractThumbnail(url: string, signal: AbortSignal, attempt = 0): Promise<string | null> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      resolve(null);
      return;
    }
    const video = document.createElement("video");
    video.crossOrigin = "anonymous";
    video.muted = true;
    video.playsInline = true;
    video.preload = "auto";
    let finished = false;
    let seeking = false;
    let redraw: number | undefined;

    const finish = (picture: string | null, unreadable = false) => {
      if (finished) return;
      finished = true;
      window.clearTimeout(timer);
      window.clearTimeout(redraw);
      video.removeEventListener("loadeddata", onData);
      video.removeEventListener("seeked", draw);
      video.removeEventListener("error", onError);
      signal.removeEventListener("abort", onAbort);
      video.pause();
      video.removeAttribute("src");
      video.load();
      if (unreadable) reject(new UnreadableMedia(url));
      else resolve(picture);
    };
    const onAbort = () => finish(null);
    const onError = () => finish(null, !signal.aborted);
    // A later attempt is given longer: what timed out once is slow, not necessarily broken.
    const timer = window.setTimeout(() => finish(null), thumbnailTimeoutMs * (attempt + 1));

    // The desktop shell's web view announces "loadeddata" and "seeked" before the frame can
    // reach a canvas; a draw then leaves it empty, which the JPEG shows as black and which would
    // be kept across launches. The frame is drawn again until it holds a picture, within the
    // attempt's time.
    function draw() {
      if (finished || redraw !== undefined) return;
      try {
        const { videoWidth: w, videoHeight: h } = video;
        if (!w || !h) return finish(null);
        const canvas = document.createElement("canvas");
        canvas.width = thumbWidth;
        canvas.height = thumbHeight;
        const context = canvas.getContext("2d");
        if (!context) return finish(null);
        const part = thumbnailPart(w, h);
        context.drawImage(video, part.x * w, part.y * h, part.width * w, part.height * h, 0, 0, thumbWidth, thumbHeight);
        if (!holdsPicture(context, thumbWidth, thumbHeight)) {
          redraw = window.setTimeout(() => {
            redraw = undefined;
            draw();
          }, frameRetryMs);
          return;
        }
        finish(canvas.toDataURL("image/jpeg", 0.76));
      } catch {
        finish(null);
      }
    }
    function onData() {
      if (seeking) return;
      const duration = Number.isFinite(video.duration) ? video.duration : 0.04;
      const t = Math.min(0.35, Math.max(0.04, duration - 0.04));
      if (t > 0.04 && Math.abs(video.currentTime - t) > 0.01) {
        seeking = true;
        video.currentTime = t;
      } else {
        draw();
      }
    }

    signal.addEventListener("abort", onAbort);
    video.addEventListener("loadeddata", onData);
    video.addEventListener("seeked", draw);
    video.addEventListener("error", onError);
    video.src = url;
  });
}

export const thumbnails = new ThumbnailCache(extractThumbnail, new StoredThumbnails(thumbnailCacheLimit));

/**
 * The cached picture of `url`, and a new one as soon as the cache gets it (a card drawing it),
 * without asking for an extraction.
 */
export function useCachedThumbnail(url: string | undefined, cache: ThumbnailCache = thumbnails): string | undefined {
  const subscribe = useCallback((changed: () => void) => (url ? cache.watch(url, changed) : () => {}), [url, cache]);
  return useSyncExternalStore(subscribe, () => (url ? cache.cached(url) : undefined));
}

/**
 * The picture for a card once it comes within 180 px of the visible part of its list;
 * undefined until then and when none can be drawn.
 */
export function useThumbnail(url: string | undefined, element: RefObject<Element | null>, cache: ThumbnailCache = thumbnails): string | undefined {
  return useThumbnailState(url, element, cache).picture;
}

/** The card's picture as above, and whether its file could not be loaded at all. */
export function useThumbnailState(
  url: string | undefined,
  element: RefObject<Element | null>,
  cache: ThumbnailCache = thumbnails,
): { picture?: string; unreadable: boolean } {
  const [picture, setPicture] = useState<{ url: string; picture: string } | undefined>();
  const [unreadable, setUnreadable] = useState<string | undefined>();

  useEffect(() => {
    if (!url) return;
    let release: (() => void) | undefined;
    let cancelled = false;
    const ask = () => {
      if (cancelled) return;
      release = cache.request(
        url,
        (p) => {
          if (!cancelled) setPicture({ url, picture: p });
        },
        () => {
          if (!cancelled) setUnreadable(url);
        },
      );
    };
    const target = element.current;
    let observer: IntersectionObserver | undefined;
    if (target && typeof IntersectionObserver === "function") {
      observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((entry) => entry.isIntersecting)) {
            observer?.disconnect();
            ask();
          }
        },
        { root: target.closest(".clip-list"), rootMargin: "180px 0px 180px 0px" },
      );
      observer.observe(target);
    } else {
      ask();
    }
    return () => {
      cancelled = true;
      observer?.disconnect();
      release?.();
    };
  }, [url, element, cache]);

  const shown = picture && picture.url === url ? picture.picture : undefined;
  return { picture: shown, unreadable: !shown && url !== undefined && unreadable === url };
}
