import { afterEach, describe, expect, it, vi } from "vitest";
import { isWarming, keepsUp, learnLead, mayWarmUpAgain, parkVideo, pauseVideo, playSettleMs, playVideo, shownTime, stopInMs, stopWarmUp, warmStallMs, warmStartLimitMs, warmUp } from "./preview-playback";

// A video as the stage's calls see it: its plays, pauses and seeks are recorded; a seek ends and
// a play settles when the test says so.
function fakeVideo(currentTime: number, { ended = false, duration = 5, paused = true } = {}) {
  const events = new EventTarget();
  const video = {
    calls: [] as string[],
    seeks: [] as number[],
    seeking: false,
    paused,
    ended,
    duration,
    readyState: 4,
    shown: currentTime,
    settle: [] as Array<() => void>,
    get currentTime() {
      return this.shown;
    },
    set currentTime(t: number) {
      this.calls.push(`seek ${t}`);
      this.seeks.push(t);
      this.shown = t;
      this.seeking = true;
      this.ended = false;
    },
    pause() {
      this.calls.push("pause");
      this.paused = true;
    },
    play() {
      this.calls.push("play");
      this.paused = false;
      this.ended = false;
      return new Promise<void>((resolve) => this.settle.push(resolve));
    },
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
    /** The running seek ends. */
    land() {
      this.seeking = false;
      events.dispatchEvent(new Event("seeked"));
    },
    /** The play under way settles. */
    async played() {
      this.settle.shift()?.();
      await Promise.resolve();
      await Promise.resolve();
    },
  };
  return video;
}
type FakeVideo = ReturnType<typeof fakeVideo>;
const as = (video: FakeVideo) => video as unknown as HTMLVideoElement;
const park = (video: FakeVideo, seconds: number) => parkVideo(as(video), seconds);

afterEach(() => {
  vi.useRealTimers();
});

describe("parking a stage video", () => {
  it("seeks only when it shows another time, and short of the end", () => {
    const video = fakeVideo(1.5);
    park(video, 1.5);
    expect(video.seeks).toEqual([]);
    park(video, 9);
    expect(video.seeks).toEqual([4.96]);
  });

  it("while a seek runs, only the newest time is sought after it", () => {
    const video = fakeVideo(0);
    park(video, 1);
    for (const t of [1.1, 1.2, 1.3]) park(video, t);
    expect(video.seeks).toEqual([1]);
    video.land();
    expect(video.seeks).toEqual([1, 1.3]);
    video.land();
    park(video, 1.3);
    expect(video.seeks).toEqual([1, 1.3]);
  });

  it("wakes a video that played to its end with a play, and pauses and seeks only once that play has settled", async () => {
    const video = fakeVideo(5, { ended: true });
    park(video, 1.5);
    expect(video.calls).toEqual(["play"]);
    await video.played();
    expect(video.calls).toEqual(["play", "pause", "seek 1.5"]);
  });
});

describe("one change at a time for a stage video", () => {
  it.each([
    ["a pause", (v: FakeVideo) => pauseVideo(as(v)), ["play", "pause"]],
    ["a park", (v: FakeVideo) => park(v, 2), ["play", "pause", "seek 2"]],
    ["a pause, then a park: the newest", (v: FakeVideo) => (pauseVideo(as(v)), park(v, 3)), ["play", "pause", "seek 3"]],
    ["a pause, then a play again: it keeps playing", (v: FakeVideo) => (pauseVideo(as(v)), void playVideo(as(v))), ["play"]],
  ])("%s asked while a play is under way waits until it has settled", async (_, ask, after) => {
    const video = fakeVideo(0);
    void playVideo(as(video));
    ask(video);
    expect(video.calls).toEqual(["play"]);
    await video.played();
    expect(video.calls).toEqual(after);
  });

  it("a play that never settles holds a pause back for a while only", () => {
    vi.useFakeTimers();
    const video = fakeVideo(0);
    void playVideo(as(video));
    pauseVideo(as(video));
    vi.advanceTimersByTime(playSettleMs - 1);
    expect(video.calls).toEqual(["play"]);
    vi.advanceTimersByTime(1);
    expect(video.calls).toEqual(["play", "pause"]);
  });

  it.each<[string, { seeking?: boolean; paused?: boolean; again?: boolean }, string[]]>([
    ["one that seeks", { seeking: true }, []],
    ["one that plays", { paused: false }, []],
    ["one asked already", { again: true }, ["play"]],
  ])("is not asked to play: %s", (_, state, calls) => {
    const video = fakeVideo(0, { paused: state.paused ?? true });
    video.seeking = state.seeking ?? false;
    if (state.again) void playVideo(as(video));
    void playVideo(as(video));
    expect(video.calls).toEqual(calls);
  });

  it("a paused video is not paused again", () => {
    const video = fakeVideo(0);
    pauseVideo(as(video));
    park(video, 0);
    expect(video.calls).toEqual([]);
  });

  it("a play the web view refuses still lets the pause and the seek through, and is not repeated", async () => {
    const video = fakeVideo(5, { ended: true });
    video.play = function () {
      this.calls.push("play");
      return Promise.reject(new DOMException("no", "NotSupportedError"));
    };
    park(video, 1);
    await Promise.resolve();
    await Promise.resolve();
    expect(video.calls).toEqual(["play", "seek 1"]);
  });
});

describe("a new motion video's first play", () => {
  // Its presented frames, as the web view tells them: [ms, media s].
  const warming = () => {
    const video = Object.assign(fakeVideo(2), {
      muted: false,
      isConnected: true,
      frame: undefined as ((now: number, frame: VideoFrameCallbackMetadata) => void) | undefined,
      requestVideoFrameCallback(callback: (now: number, frame: VideoFrameCallbackMetadata) => void) {
        this.frame = callback;
        return 1;
      },
    });
    const present = (frames: Array<[number, number]>) => {
      for (const [at, mediaTime] of frames) video.frame?.(at, { mediaTime } as VideoFrameCallbackMetadata);
    };
    return { video, present };
  };
  const steady = (count: number) => Array.from({ length: count }, (_, k): [number, number] => [(k * 1000) / 30, 1 + k / 30]);
  /** A warm-up from 1 s in a 3 s window, its seek to that start landed and its play settled. */
  const begun = async (done: (kept: boolean) => void = vi.fn()) => {
    const warm = warming();
    warmUp(as(warm.video), 1, 3, done);
    warm.video.land();
    await warm.video.played();
    return warm;
  };

  it.each<[string, Array<[number, number]>, number]>([
    ["keeps pace: it goes back to its start at once", steady(17), 0],
    ["stands, then skips: it goes back once its time is up", [[0, 1], [400, 1], [433, 1.5], [466, 1.533]], warmStartLimitMs],
  ])("plays muted from its start, then is paused and parked on its start once it %s", async (_, frames, waitMs) => {
    vi.useFakeTimers();
    const { video, present } = warming();
    const done = vi.fn();
    warmUp(as(video), 1, 3, done);
    expect(video.calls).toEqual(["seek 1"]);
    video.land();
    vi.advanceTimersByTime(50);
    expect(video.calls).toEqual(["seek 1", "play"]);
    expect(video.muted).toBe(true);
    await video.played();
    video.shown = 1.6;
    present(frames);
    vi.advanceTimersByTime(waitMs);
    expect(video.calls).toEqual(["seek 1", "play", "pause", "seek 1"]);
    // Not while its seek back runs: a pass would find it cued where it stood.
    vi.advanceTimersByTime(100);
    expect(keepsUp(as(video))).toBe(false);
    expect(done).not.toHaveBeenCalled();
    video.land();
    vi.advanceTimersByTime(50);
    expect(done).toHaveBeenCalledTimes(1);
    expect(keepsUp(as(video))).toBe(true);
    // It has shown what it can: a later pass does not play it by itself again.
    warmUp(as(video), 1, 3, done);
    expect(video.calls).toHaveLength(4);
  });

  it("begins again from its start where its picture stands: a second after it moved, two before", async () => {
    vi.useFakeTimers();
    const { video, present } = await begun();
    expect(video.calls).toEqual(["seek 1", "play"]);
    // Nothing presented: after two seconds it is begun again.
    video.shown = 1.4;
    vi.advanceTimersByTime(2 * warmStallMs - 1);
    expect(video.calls).toEqual(["seek 1", "play"]);
    vi.advanceTimersByTime(1);
    expect(video.calls).toEqual(["seek 1", "play", "pause", "seek 1"]);
    video.land();
    await video.played();
    // It moves, then stands: after a second it is begun again, and the frames the play before
    // still tells count for nothing.
    const stale = video.frame;
    present([[0, 1], [33, 1.033]]);
    video.shown = 1.1;
    vi.advanceTimersByTime(warmStallMs);
    expect(video.calls).toEqual(["seek 1", "play", "pause", "seek 1", "play", "pause", "seek 1"]);
    video.land();
    await video.played();
    for (let k = 0; k < 20; k += 1) stale?.(100 + k * 33, { mediaTime: 1.1 + k / 30 } as VideoFrameCallbackMetadata);
    expect(keepsUp(as(video))).toBe(false);
  });

  it("at its limit, counts as keeping up only where its picture moved: one that never moved warms up again after a pass has asked it to play", async () => {
    vi.useFakeTimers();
    for (const moved of [true, false]) {
      const done = vi.fn();
      const { video, present } = await begun(done);
      if (moved) {
        // Moving, but never steady: a frame every 80 ms, two frames a step.
        for (let at = 0; at < warmStartLimitMs; at += 80) {
          present([[at, 1 + (at / 80) * (2 / 30)]]);
          vi.advanceTimersByTime(80);
          if (video.seeking) video.land();
        }
      } else {
        for (let at = 0; at < warmStartLimitMs; at += 500) {
          vi.advanceTimersByTime(500);
          if (video.seeking) video.land();
          await video.played();
        }
      }
      vi.advanceTimersByTime(warmStartLimitMs);
      if (video.seeking) video.land();
      vi.advanceTimersByTime(100);
      expect(done).toHaveBeenCalledWith(moved);
      expect(keepsUp(as(video))).toBe(moved);
      if (!moved) {
        // Not at once: the stage rests as it ends.
        warmUp(as(video), 1, 3, done);
        expect(isWarming(as(video))).toBe(false);
        mayWarmUpAgain(as(video));
        warmUp(as(video), 1, 3, done);
        expect(isWarming(as(video))).toBe(true);
      }
    }
  });

  it("stopped while it plays (something else has the stage), goes back to its start and warms up again later", async () => {
    vi.useFakeTimers();
    const done = vi.fn();
    const { video, present } = await begun(done);
    video.shown = 1.1;
    present(steady(3));
    stopWarmUp(as(video));
    expect(video.calls).toEqual(["seek 1", "play", "pause", "seek 1"]);
    expect([isWarming(as(video)), keepsUp(as(video))]).toEqual([false, false]);
    // Frames told after the stop, and its time running out, change nothing.
    present(steady(17));
    vi.advanceTimersByTime(warmStartLimitMs);
    video.land();
    expect(done).not.toHaveBeenCalled();
    warmUp(as(video), 1, 3, done);
    expect(isWarming(as(video))).toBe(true);
  });
});

describe("the frame a video shows", () => {
  // A video of `movie` standing at `atS` (paused, or playing) presents a frame told at `toldS`.
  const videoOf = (movie: string, atS = 0, paused = true) => {
    let callback: ((now: number, frame: VideoFrameCallbackMetadata) => void) | undefined;
    const video = {
      src: movie,
      currentSrc: movie,
      paused,
      seeking: false,
      currentTime: atS,
      requestVideoFrameCallback(c: (now: number, frame: VideoFrameCallbackMetadata) => void) {
        callback = c;
        return 1;
      },
    } as unknown as HTMLVideoElement;
    const present = (toldS: number) => callback?.(0, { mediaTime: toldS } as VideoFrameCallbackMetadata);
    return { video, present };
  };
  const shown = (video: HTMLVideoElement, toldS: number) => shownTime(video, { mediaTime: toldS } as VideoFrameCallbackMetadata);

  it.each<[string, number, boolean, number]>([
    ["a movie with B-frames: told two frames ahead", 1.567, true, 2.9],
    ["a movie without: told as it is", 1.5, true, 2.967],
    ["told while it plays: nothing learnt", 1.567, false, 2.967],
    ["told far off (another seek came first): nothing learnt", 2.5, true, 2.967],
  ])("after a seek to 1.5 s, %s", (name, toldS, paused, expected) => {
    const { video, present } = videoOf(`http://x/${name}.mov`, 1.5, paused);
    learnLead(video);
    present(toldS);
    expect(shown(video, 2.967)).toBeCloseTo(expected, 3);
  });

  it("is learnt from one video of a movie and read on another: the cover-frame video teaches its cell's motion video", () => {
    const cover = videoOf("http://x/shared.mov", 1.5);
    const motion = videoOf("http://x/shared.mov", 0, false);
    learnLead(cover.video);
    cover.present(1.567);
    expect(shown(motion.video, 0.5)).toBeCloseTo(0.433, 3);
    expect(shown(videoOf("http://x/another.mov").video, 0.5)).toBeCloseTo(0.5, 3);
  });
});

describe("stopping a video on its window's last frame", () => {
  // A 3 s window from 0: its last frame is 89 (2.967 s), held at 2.983 s.
  const holdAt = 3 - 1 / 60;
  const frame = 1 / 30;
  it.each<[string, number, number, number, number]>([
    // It goes on one frame after it is asked: asked half a frame after 87 comes.
    ["frame 87 just presented", 87 * frame, 0, frame, 500 * frame],
    ["frame 87 presented 10 ms ago", 87 * frame, 10, frame, 500 * frame - 10],
    ["frame 88 already: at once", 88 * frame, 0, frame, -500 * frame],
    // Where it goes on two frames (a late pause, or frames presented two apart): half a frame after 85.
    ["frame 85 just presented, two frames on", 85 * frame, 0, 2 * frame, 1500 * frame],
  ])("%s", (_, shownS, sinceMs, leadS, inMs) => {
    expect(stopInMs(holdAt, shownS, sinceMs, leadS)).toBeCloseTo(inMs, 3);
  });
});
