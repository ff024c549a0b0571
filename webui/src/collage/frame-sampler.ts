// Frames drawn out of a preview video with a hidden media element, for the timeline's
// thumbnails and the key-frame film strip. Every wait ends after 4 s, so a seek that never
// completes, or a frame that never becomes drawable, cannot leave a run waiting. Each frame is
// handed on as soon as it is drawn (`onFrame`), so a strip fills in while the rest is drawn.
//
// A run that ends without all its frames is tried again (`sampleFramesRetrying`) and redoes
// only the frames it is missing: on a busy machine the desktop shell's web view can take
// longer than a wait's limit to load a clip or finish a seek, and what was drawn must not be
// thrown away. A wait that runs out leaves its element loading or seeking, so the next try
// takes up that work where it stands instead of starting it again.
//
// Runs take turns page-wide: a placed clip asks for its film strip and its timeline at once,
// and two runs side by side would each decode it at half speed beside the stage's own
// players. A run of a higher priority takes the turn at the next frame of the one drawing: the
// film strip goes before the timeline, since the person chooses the key frame on it. Runs of
// one clip share one element, so the clip loads once; kept unused for a moment, an element is
// unloaded and frees its decoder. While the stage warms up a placed clip's player, no run
// draws (warm-up-first.ts).

import { warmUpHeld, warmUpsDone } from "./warm-up-first";

export const frameWaitTimeoutMs = 4000;
/** How often a frame that could not be drawn yet is tried again. */
export const frameRetryMs = 30;
/** The wait before a try that follows one that drew frames. */
export const sampleRetryMs = 100;
/**
 * Waits before a try that follows tries that drew nothing, one after another; their number
 * bounds such tries.
 */
export const sampleRetryDelaysMs = [250, 1000, 4000] as const;

export class FrameSampleError extends Error {
  constructor() {
    super("Film sample unavailable");
  }
}

/** What a run has drawn so far, by index; a try fills the holes. */
export type Frames = (string | undefined)[];

export interface SampleOptions {
  width: number;
  height: number;
  quality: number;
  /** Seconds of each frame; `duration` is the loaded video's length. */
  times(duration: number): number[];
  signal: AbortSignal;
  /** How long one load or seek may take; 4 s unless given. */
  waitMs?: number;
  /** Runs asking with a higher priority take the next turn first; 0 unless given. */
  priority?: number;
  /** Called with each frame once it is drawn. */
  onFrame?(index: number, frame: string): void;
}

/** A hidden element loaded with one clip, shared by the runs of that clip. */
interface Player {
  url: string;
  video: HTMLVideoElement;
  /** Its first frame has loaded. */
  ready: boolean;
  /** The target of a seek not yet finished. */
  seekingTo: number | undefined;
  /** A media error: the element is of no more use. */
  broken: boolean;
  users: number;
  idle: ReturnType<typeof setTimeout> | undefined;
}

/** How long an element no run uses stays loaded for the next run of its clip. */
export const spareVideoMs = 2000;
/** Elements kept loaded at most: the film strip and the timeline may show two clips. */
const keptPlayers = 2;
const players = new Map<string, Player>();

function unload(player: Player): void {
  clearTimeout(player.idle);
  if (players.get(player.url) === player) players.delete(player.url);
  player.video.removeAttribute("src");
  player.video.load();
}

function playerFor(url: string, fresh: boolean): Player {
  const found = players.get(url);
  if (found && !found.broken && !fresh) {
    clearTimeout(found.idle);
    found.users += 1;
    return found;
  }
  if (found && found.users === 0) unload(found);
  for (const other of players.values()) {
    if (players.size < keptPlayers) break;
    if (other.users === 0) unload(other);
  }
  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  video.crossOrigin = "anonymous";
  video.preload = "auto";
  const player: Player = { url, video, ready: false, seekingTo: undefined, broken: false, users: 1, idle: undefined };
  video.addEventListener("loadeddata", () => (player.ready = true));
  video.addEventListener("seeked", () => (player.seekingTo = undefined));
  video.addEventListener("error", () => (player.broken = true));
  // One replaced while a run still holds it leaves the map and goes when that run ends.
  players.set(url, player);
  return player;
}

function release(player: Player): void {
  player.users -= 1;
  if (player.users > 0) return;
  if (player.broken || players.get(player.url) !== player) {
    unload(player);
    return;
  }
  player.idle = setTimeout(() => unload(player), spareVideoMs);
}

function waitFor(player: Player, event: "loadeddata" | "seeked", signal: AbortSignal, limitMs: number): Promise<void> {
  const { video } = player;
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
    if (signal.aborted || player.broken) onError();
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

interface Waiter {
  priority: number;
  go(): void;
}
const waiting: Waiter[] = [];
let turnTaken = false;

/**
 * The turn: at once when no run has it, else after the waiters of this priority or a higher one
 * that came before. The returned call ends it. A run cancelled while it waits leaves the line.
 */
function takeTurn(signal: AbortSignal, priority: number): Promise<() => void> {
  const grant = () => {
    turnTaken = true;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      turnTaken = false;
      waiting.shift()?.go();
    };
  };
  if (signal.aborted) return Promise.reject(new FrameSampleError());
  if (!turnTaken) return Promise.resolve(grant());
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      const index = waiting.indexOf(waiter);
      if (index >= 0) waiting.splice(index, 1);
      reject(new FrameSampleError());
    };
    const waiter: Waiter = {
      priority,
      go: () => {
        signal.removeEventListener("abort", onAbort);
        resolve(grant());
      },
    };
    const after = waiting.findIndex((w) => w.priority < priority);
    waiting.splice(after < 0 ? waiting.length : after, 0, waiter);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

/** Whether a run asking with a higher priority than `priority` waits for the turn. */
function outranked(priority: number): boolean {
  return waiting.length > 0 && waiting[0].priority > priority;
}

/**
 * Draws each requested time into a JPEG data URL, filling the holes of `frames` in order and
 * handing each new one to `onFrame`; fails on any error or cancel, keeping in `frames` what it
 * drew. It keeps its turn from frame to frame unless a run of a higher priority waits for it.
 * `fresh` asks for an element of its own rather than the one the clip's runs share.
 */
export async function sampleFrames(url: string, options: SampleOptions, frames: Frames = [], fresh = false): Promise<string[]> {
  const limit = options.waitMs ?? frameWaitTimeoutMs;
  const priority = options.priority ?? 0;
  const afterWarmUps = () => warmUpsDone(options.signal).catch(() => Promise.reject(new FrameSampleError()));
  await afterWarmUps();
  let endTurn = await takeTurn(options.signal, priority);
  const player = playerFor(url, fresh);
  const { video } = player;
  try {
    if (!player.ready) {
      // A load a failed try left running is waited for, not started again.
      const loaded = waitFor(player, "loadeddata", options.signal, limit);
      if (!video.hasAttribute("src")) video.src = url;
      await loaded;
    }
    const canvas = document.createElement("canvas");
    canvas.width = options.width;
    canvas.height = options.height;
    const context = canvas.getContext("2d");
    if (!context) throw new FrameSampleError();
    // A seek to the very end may never complete in the desktop shell's web view: every time
    // stays a frame's length before it.
    const last = Number.isFinite(video.duration) ? Math.max(0, video.duration - 0.04) : Number.POSITIVE_INFINITY;
    const times = options.times(video.duration).map((time) => Math.min(time, last));
    for (const [i, t] of times.entries()) {
      if (frames[i]) continue;
      const held = i > 0 && Math.abs(t - times[i - 1]) <= 0.001 ? frames[i - 1] : undefined;
      if (held) {
        // The held last frame of a tail fill repeats without a seek.
        frames[i] = held;
      } else {
        if (outranked(priority) || warmUpHeld()) {
          endTurn();
          await afterWarmUps();
          endTurn = await takeTurn(options.signal, priority);
        }
        // A seek a failed try left running is waited for, not made again.
        if (player.seekingTo !== undefined) await waitFor(player, "seeked", options.signal, limit);
        if (Math.abs(t - video.currentTime) > 0.001) {
          const seeked = waitFor(player, "seeked", options.signal, limit);
          player.seekingTo = t;
          video.currentTime = t;
          await seeked;
        }
        await drawFrame(context, video, options, limit);
        frames[i] = canvas.toDataURL("image/jpeg", options.quality);
      }
      options.onFrame?.(i, frames[i]!);
    }
    return times.map((_, i) => frames[i]!);
  } finally {
    release(player);
    endTurn();
  }
}

/**
 * sampleFrames, tried again while not cancelled, each try drawing only the frames still
 * missing (`frames` may come with some already known): soon after a try that drew frames,
 * after growing waits while tries draw none (a try after two such in a row on an element of
 * its own, in case the shared one is stuck); fails once a try after the last wait drew nothing
 * too, or when cancelled.
 */
export async function sampleFramesRetrying(url: string, options: SampleOptions, sample: typeof sampleFrames = sampleFrames, frames: Frames = []): Promise<string[]> {
  const drawn = () => frames.filter(Boolean).length;
  for (let fruitless = 0; ; ) {
    const before = drawn();
    try {
      return await sample(url, options, frames, fruitless >= 2);
    } catch (error) {
      if (options.signal.aborted) throw error;
    }
    fruitless = drawn() > before ? 0 : fruitless + 1;
    if (fruitless > sampleRetryDelaysMs.length) throw new FrameSampleError();
    const waited = await new Promise<boolean>((resolve) => {
      const timer = window.setTimeout(
        () => {
          options.signal.removeEventListener("abort", onAbort);
          resolve(true);
        },
        fruitless === 0 ? sampleRetryMs : sampleRetryDelaysMs[fruitless - 1],
      );
      const onAbort = () => {
        window.clearTimeout(timer);
        resolve(false);
      };
      options.signal.addEventListener("abort", onAbort, { once: true });
    });
    if (!waited) throw new FrameSampleError();
  }
}

/** A small cache of strips or frames, at most `limit` of them; `refresh` moves a hit to the newest place. */
export class RecentCache<T> {
  private readonly entries = new Map<string, T>();
  constructor(private readonly limit: number, private readonly refresh: boolean) {}

  get(key: string): T | undefined {
    const hit = this.entries.get(key);
    if (hit && this.refresh) {
      this.entries.delete(key);
      this.entries.set(key, hit);
    }
    return hit;
  }

  set(key: string, value: T): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value as string);
  }
}
