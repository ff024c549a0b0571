// Frames drawn out of a preview video with a hidden media element, for the timeline's
// thumbnails and the key-frame film strip. Every wait ends after 4 s, so a seek that never
// completes cannot leave a run waiting.

export const frameWaitTimeoutMs = 4000;

export class FrameSampleError extends Error {
  constructor() {
    super("Film sample unavailable");
  }
}

function waitFor(video: HTMLVideoElement, event: "loadeddata" | "seeked", signal: AbortSignal): Promise<void> {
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
    const timer = window.setTimeout(onError, frameWaitTimeoutMs);
    video.addEventListener(event, onEvent);
    video.addEventListener("error", onError);
    signal.addEventListener("abort", onError);
    if (signal.aborted) onError();
  });
}

export interface SampleOptions {
  width: number;
  height: number;
  quality: number;
  /** Seconds of each frame; `duration` is the loaded video's length. */
  times(duration: number): number[];
  /** Aspect fill centred in the cell. */
  signal: AbortSignal;
}

/** Draws each requested time into a JPEG data URL; fails as a whole on any error or cancel. */
export async function sampleFrames(url: string, options: SampleOptions): Promise<string[]> {
  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  video.crossOrigin = "anonymous";
  video.preload = "auto";
  try {
    const loaded = waitFor(video, "loadeddata", options.signal);
    video.src = url;
    await loaded;
    const canvas = document.createElement("canvas");
    canvas.width = options.width;
    canvas.height = options.height;
    const context = canvas.getContext("2d");
    if (!context) throw new FrameSampleError();
    const frames: string[] = [];
    let previous = Number.NaN;
    for (const t of options.times(video.duration)) {
      if (!(Math.abs(t - previous) <= 0.001) && Math.abs(t - video.currentTime) > 0.001) {
        const seeked = waitFor(video, "seeked", options.signal);
        video.currentTime = t;
        await seeked;
      }
      previous = t;
      const scale = Math.max(options.width / video.videoWidth, options.height / video.videoHeight);
      const w = video.videoWidth * scale;
      const h = video.videoHeight * scale;
      context.drawImage(video, (options.width - w) / 2, (options.height - h) / 2, w, h);
      frames.push(canvas.toDataURL("image/jpeg", options.quality));
    }
    return frames;
  } finally {
    video.removeAttribute("src");
    video.load();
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
