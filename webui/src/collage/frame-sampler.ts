// Frames drawn out of a preview video with a hidden media element, for the timeline's
// thumbnails and the key-frame film strip. Every wait ends after 4 s, so a seek that never
// completes, or a frame that never becomes drawable, cannot leave a run waiting. A run that
// ends without its frames is tried again (`sampleFramesRetrying`): on a busy machine the
// desktop shell's web view can take longer than that to load a clip, and a strip given up once
// would stay empty for good.
//
// Runs take turns, one at a time page-wide, in the order they were asked for: a placed clip
// asks for its film strip and its timeline at once, and two runs side by side would each
// decode it at half speed beside the stage's own players, so the strip would come no sooner
// than the timeline. The element a run has loaded goes to the next run for the same clip, so
// the clip loads once; kept unused for a moment, it is unloaded and frees its decoder.
//
// While the stage plays its preview, runs wait before their next load or seek: the stage's
// videos need the decoders and the page's thread to keep up (`holdForStage`).

export const frameWaitTimeoutMs = 4000;
/** How often a frame that could not be drawn yet is tried again. */
export const frameRetryMs = 30;
/** Waits before the runs after the first; their number bounds the tries. */
export const sampleRetryDelaysMs = [1000, 4000, 15000] as const;

export class FrameSampleError extends Error {
  constructor() {
    super("Film sample unavailable");
  }
}

function waitFor(video: HTMLVideoElement, event: "loadeddata" | "seeked", signal: AbortSignal, limitMs: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = (ok: boolean) => {
      window.clearTimeout(timer);
      video.removeEventListener(event, onEvent);
      video.removeEventListener("error", onError);
      signal.removeEventListener("abort", onError);
      if (ok) resolve();
      else reject(new FrameSampleError());
    };
    const onEvent = () => done(true);
    const onError = () => done(false);
    const timer = window.setTimeout(onError, limitMs);
    video.addEventListener(event, onEvent);
    video.addEventListener("error", onError);
    signal.addEventListener("abort", onError);
    if (signal.aborted) onError();
  });
}

/** Whether anything was drawn: a frame of a movie is opaque wherever it lies. */
export function holdsPicture(context: CanvasRenderingContext2D, width: number, height: number): boolean {
  const pixels = context.getImageData(0, 0, width, height).data;
  for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) return true;
  return false;
}

/**
 * Draws the video's current frame, aspect-filled and centred. The desktop shell's web view
 * announces "loadeddata" and "seeked" before the frame can reach a canvas, and a draw then
 * leaves it empty, which the JPEG shows as black: the frame is drawn again until it holds a
 * picture, within the wait limit.
 */
async function drawFrame(context: CanvasRenderingContext2D, video: HTMLVideoElement, options: SampleOptions, limitMs: number): Promise<void> {
  const { width, height, signal } = options;
  const deadline = Date.now() + limitMs;
  for (;;) {
    context.clearRect(0, 0, width, height);
    const scale = Math.max(width / video.videoWidth, height / video.videoHeight);
    const w = video.videoWidth * scale;
    const h = video.videoHeight * scale;
    context.drawImage(video, (width - w) / 2, (height - h) / 2, w, h);
    if (holdsPicture(context, width, height)) return;
    if (signal.aborted || Date.now() >= deadline) throw new FrameSampleError();
    await new Promise((resolve) => window.setTimeout(resolve, frameRetryMs));
  }
}

export interface SampleOptions {
  width: number;
  height: number;
  quality: number;
  /** Seconds of each frame; `duration` is the loaded video's length. */
  times(duration: number): number[];
  /** Aspect fill centred in the cell. */
  signal: AbortSignal;
  /** How long one load or seek may take; 4 s unless given. */
  waitMs?: number;
}

/** How long a loaded element waits for the next run of its clip before it is unloaded. */
export const spareVideoMs = 2000;

const waitingRuns: Array<() => void> = [];
let running = false;

/**
 * Waits in `line` until its waiter is called, which calls `granted` at once (before any other
 * run can look) and resolves with what it gives. A run cancelled while it waits leaves the line.
 */
function waitInLine<T>(line: Array<() => void>, signal: AbortSignal, granted: () => T): Promise<T> {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      const index = line.indexOf(waiter);
      if (index >= 0) line.splice(index, 1);
      reject(new FrameSampleError());
    };
    const waiter = () => {
      signal.removeEventListener("abort", onAbort);
      resolve(granted());
    };
    line.push(waiter);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

/** This run's turn; the returned call ends it. A run cancelled while it waits leaves the line. */
function takeTurn(signal: AbortSignal): Promise<() => void> {
  const grant = () => {
    running = true;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      running = false;
      waitingRuns.shift()?.();
    };
  };
  if (signal.aborted) return Promise.reject(new FrameSampleError());
  if (!running) return Promise.resolve(grant());
  return waitInLine(waitingRuns, signal, grant);
}

let stageHolds = 0;
const stageWaiters: Array<() => void> = [];

/** Runs wait until the returned call (the stage has stopped playing). */
export function holdForStage(): () => void {
  stageHolds += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    stageHolds -= 1;
    if (stageHolds === 0) for (const waiter of stageWaiters.splice(0)) waiter();
  };
}

function stageFree(signal: AbortSignal): Promise<void> {
  if (signal.aborted) return Promise.reject(new FrameSampleError());
  return waitInLine(stageWaiters, signal, () => undefined);
}

let spare: { url: string; video: HTMLVideoElement; timer: ReturnType<typeof setTimeout> } | undefined;

function unload(video: HTMLVideoElement): void {
  video.removeAttribute("src");
  video.load();
}

function dropSpare(): void {
  if (!spare) return;
  clearTimeout(spare.timer);
  unload(spare.video);
  spare = undefined;
}

/** The element the last run left loaded with `url`, or a new one (then `loaded` is false). */
function videoFor(url: string): { video: HTMLVideoElement; loaded: boolean } {
  if (spare && spare.url === url) {
    const { video, timer } = spare;
    clearTimeout(timer);
    spare = undefined;
    return { video, loaded: true };
  }
  dropSpare();
  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  video.crossOrigin = "anonymous";
  video.preload = "auto";
  return { video, loaded: false };
}

/** Draws each requested time into a JPEG data URL; fails as a whole on any error or cancel. */
export async function sampleFrames(url: string, options: SampleOptions): Promise<string[]> {
  const endTurn = await takeTurn(options.signal);
  try {
    if (stageHolds > 0) await stageFree(options.signal);
  } catch (error) {
    endTurn();
    throw error;
  }
  const { video, loaded: reused } = videoFor(url);
  let finished = false;
  try {
    const limit = options.waitMs ?? frameWaitTimeoutMs;
    if (!reused) {
      const loaded = waitFor(video, "loadeddata", options.signal, limit);
      video.src = url;
      await loaded;
    }
    const canvas = document.createElement("canvas");
    canvas.width = options.width;
    canvas.height = options.height;
    const context = canvas.getContext("2d");
    if (!context) throw new FrameSampleError();
    const frames: string[] = [];
    let previous = Number.NaN;
    // A seek to the very end may never complete in the desktop shell's web view: every time
    // stays a frame's length before it.
    const last = Number.isFinite(video.duration) ? Math.max(0, video.duration - 0.04) : Number.POSITIVE_INFINITY;
    for (const t of options.times(video.duration).map((time) => Math.min(time, last))) {
      if (!(Math.abs(t - previous) <= 0.001) && Math.abs(t - video.currentTime) > 0.001) {
        if (stageHolds > 0) await stageFree(options.signal);
        const seeked = waitFor(video, "seeked", options.signal, limit);
        video.currentTime = t;
        await seeked;
      }
      previous = t;
      await drawFrame(context, video, options, limit);
      frames.push(canvas.toDataURL("image/jpeg", options.quality));
    }
    finished = true;
    return frames;
  } finally {
    // Only a run that ended well leaves its element in a known state for the next.
    if (finished) spare = { url, video, timer: setTimeout(dropSpare, spareVideoMs) };
    else unload(video);
    endTurn();
  }
}

/**
 * sampleFrames, tried again after growing waits while not cancelled, each later run given
 * longer for every load and seek; fails once the tries are used up or the run is cancelled.
 */
export async function sampleFramesRetrying(url: string, options: SampleOptions, sample: typeof sampleFrames = sampleFrames): Promise<string[]> {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await sample(url, { ...options, waitMs: frameWaitTimeoutMs * (attempt + 1) });
    } catch (error) {
      if (options.signal.aborted || attempt >= sampleRetryDelaysMs.length) throw error;
    }
    const waited = await new Promise<boolean>((resolve) => {
      const timer = window.setTimeout(() => {
        options.signal.removeEventListener("abort", onAbort);
        resolve(true);
      }, sampleRetryDelaysMs[attempt]);
      const onAbort = () => {
        window.clearTimeout(timer);
        resolve(false);
      };
      options.signal.addEventListener("abort", onAbort, { once: true });
    });
    if (!waited) throw new FrameSampleError();
  }
}

/** A small cache of finished strips; `refresh` moves a hit to the newest place. */
export class StripCache {
  private readonly entries = new Map<string, string[]>();
  constructor(private readonly limit: number, private readonly refresh: boolean) {}

  get(key: string): string[] | undefined {
    const hit = this.entries.get(key);
    if (hit && this.refresh) {
      this.entries.delete(key);
      this.entries.set(key, hit);
    }
    return hit;
  }

  set(key: string, frames: string[]): void {
    this.entries.delete(key);
    this.entries.set(key, frames);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value as string);
  }
}
