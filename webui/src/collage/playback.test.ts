import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clockSlipS, dragCrop, HoldToPreviewGesture, motionStep, nudgeCrop, PreviewReplayScheduler, slotLayout, soundFor, type MotionStep } from "./playback";
import type { SlotClip } from "./editor-state";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("automatic replay", () => {
  it("never replays the first layout, and replays 180 ms after the last change once ready and idle", () => {
    const replay = vi.fn();
    const s = new PreviewReplayScheduler(replay);
    s.update("a", false, true);
    vi.advanceTimersByTime(500);
    expect(replay).not.toHaveBeenCalled();
    s.update("b", true, true);
    vi.advanceTimersByTime(500);
    expect(replay).not.toHaveBeenCalled();
    s.update("b", false, false);
    vi.advanceTimersByTime(500);
    expect(replay).not.toHaveBeenCalled();
    s.update("b", false, true);
    vi.advanceTimersByTime(179);
    s.update("b", false, true);
    vi.advanceTimersByTime(179);
    expect(replay).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(replay).toHaveBeenCalledTimes(1);
    s.update("c", false, true);
    s.cancel();
    vi.advanceTimersByTime(500);
    expect(replay).toHaveBeenCalledTimes(1);
  });
});

describe("press and hold", () => {
  it("starts after 100 ms, stops on release, and reads a quick press as a tap", () => {
    const start = vi.fn();
    const stop = vi.fn();
    const g = new HoldToPreviewGesture(start, stop);
    g.begin(10, 10);
    expect(g.release()).toBe(true);
    g.begin(10, 10);
    vi.advanceTimersByTime(100);
    expect(start).toHaveBeenCalledTimes(1);
    expect(g.isActive).toBe(true);
    expect(g.release()).toBe(false);
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it("cancels when the pointer moves more than 12 px before it starts", () => {
    const start = vi.fn();
    const g = new HoldToPreviewGesture(start, vi.fn());
    g.begin(0, 0);
    g.move(12, 0);
    g.move(0, 13);
    vi.advanceTimersByTime(200);
    expect(start).not.toHaveBeenCalled();
  });
});

describe("holding a video to the stage's clock", () => {
  // A 5 s clip (its last frame at 4.96 s), a seek here taking 0.2 s.
  const holdAt = 4.96;
  const video = (currentTime: number, paused = false, seeking = false) => ({ currentTime, paused, seeking });
  it.each<[string, ReturnType<typeof video>, number, number | undefined, MotionStep]>([
    ["a seek running is left alone", video(1, false, true), 1.5, 0.2, { kind: "wait" }],
    ["on the clock it plays", video(2.005), 2, 0.2, { kind: "run" }],
    ["paused where the clock is, it starts", video(0, true), 0, 0.2, { kind: "run" }],
    ["a little behind it plays on", video(1.8), 2, 0.2, { kind: "run" }],
    ["far behind, it jumps forward by what a seek takes", video(1, false), 2, 0.2, { kind: "seek", to: 2.2 }],
    ["a seek of unknown cost is taken as quick", video(1, false), 2, undefined, { kind: "seek", to: 2.05 }],
    ["not where a seek takes longer than it gains", video(1.5), 2, 0.8, { kind: "run" }],
    ["a jump never aims past the last frame", video(3), 4.9, 0.2, { kind: "seek", to: 4.96 }],
    ["two frames ahead it plays on", video(2.06), 2, 0.2, { kind: "run" }],
    ["further ahead it waits for the clock on its frame", video(2.1), 2, 0.2, { kind: "hold" }],
    ["and goes on once the clock reaches it", video(2.1, true), 2.1, 0.2, { kind: "run" }],
    ["near its end it stops before it plays into it", video(4.92), 4.5, 0.2, { kind: "hold" }],
    ["once the clock passes its end, a video stopped short goes to its last frame", video(4.5, true), 6, 0.2, { kind: "hold", seekTo: 4.96 }],
    ["one about at its last frame stops where it is", video(4.93), 6, 0.2, { kind: "hold" }],
    ["a video that ran into its end is not sent back", video(5, true), 7, 0.2, { kind: "hold" }],
  ])("%s", (_, state, expected, seekCost, step) => {
    expect(motionStep(state, expected, holdAt, seekCost)).toEqual(step);
  });

  // Three slots with the clock at 2 s: the clock goes back to the slowest one that will not catch up.
  const at = (currentTime: number, seekCostS = 0.2, paused = false, seeking = false) => ({ video: video(currentTime, paused, seeking), expected: 2, holdAt, seekCostS });
  it.each<[string, ReturnType<typeof at>[], number]>([
    ["all on the clock: it runs on", [at(2), at(2.01), at(2)], 0],
    ["one a frame behind: back to it", [at(2), at(1.967), at(2)], 0.033],
    ["one ahead does not move the clock", [at(2.05), at(2), at(2)], 0],
    ["one 0.2 s behind: back to it", [at(2), at(1.8), at(2)], 0.2],
    ["the slowest of two behind", [at(1.9), at(1.8), at(2)], 0.2],
    ["one far behind that jumps: not", [at(2), at(1.4), at(2)], 0],
    ["one far behind whose seeks take longer than it gains: back to it", [at(2), at(1.4, 0.8), at(2)], 0.6],
    ["one seeking or waiting to start does not count", [at(1.4, 0.8, false, true), at(1.5, 0.8, true), at(2)], 0],
  ])("%s", (_, videos, slip) => {
    expect(clockSlipS(videos)).toBeCloseTo(slip, 6);
  });

  it("a clip at its last frame while the clock runs past its end does not hold the clock", () => {
    const ended = [{ video: video(4.93), expected: 5.5, holdAt, seekCostS: 0.2 }];
    const longer = { video: video(5.5), expected: 5.5, holdAt: 9.96, seekCostS: 0.2 };
    expect(clockSlipS([...ended, longer])).toBe(0);
    expect(clockSlipS([{ video: video(4.8), expected: 4.9, holdAt, seekCostS: 0.2 }, longer])).toBeCloseTo(0.1, 6);
  });
});

describe("slot layout", () => {
  it("fills a cell of the same aspect with a 0.2 % oversize and spans the crop over the overflow", () => {
    const same = slotLayout({ width: 1080, height: 1920 }, { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 }, { width: 1, height: 1 }, 1080, 1920);
    expect(same.overflowX).toBeCloseTo(0.002);
    expect(dragCrop(same, 0.5, 0.5, 0.0001, 0).x).toBeCloseTo(0.45);
    expect(dragCrop(same, 0.5, 0.5, 0.01, -0.01)).toEqual({ x: 0, y: 1 });
    const zoomed = slotLayout({ width: 1080, height: 1920 }, { normalizedCenterX: 0, normalizedCenterY: 1, scale: 2 }, { width: 1, height: 1 }, 1080, 1920);
    expect(zoomed.overflowX).toBeCloseTo(1.004);
    expect(zoomed.top).toBeCloseTo(-1.004);
    const wide = slotLayout({ width: 1920, height: 1080 }, { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 }, { width: 1, height: 0.5 }, 1080, 1920);
    expect(wide.width).toBeCloseTo((1920 / 1080 / (1080 / 960)) * 1.002);
    expect(wide.height).toBeCloseTo(1.002);
    expect(dragCrop(wide, 0.5, 0.5, 0.3, 0.3).x).toBe(0);
  });
});

describe("crop nudge", () => {
  it.each([
    ["ArrowLeft", false, { x: 0.5, y: 0.5 }, { x: 0.485, y: 0.5 }],
    ["ArrowRight", false, { x: 0.5, y: 0.5 }, { x: 0.515, y: 0.5 }],
    ["ArrowUp", false, { x: 0.5, y: 0.5 }, { x: 0.5, y: 0.485 }],
    ["ArrowDown", false, { x: 0.5, y: 0.5 }, { x: 0.5, y: 0.515 }],
    ["ArrowLeft", true, { x: 0.5, y: 0.2 }, { x: 0.45, y: 0.2 }],
    ["ArrowDown", true, { x: 0.3, y: 0.5 }, { x: 0.3, y: 0.55 }],
    // Kept inside the clip at either edge.
    ["ArrowLeft", true, { x: 0.02, y: 0.5 }, { x: 0, y: 0.5 }],
    ["ArrowRight", false, { x: 0.99, y: 0.5 }, { x: 1, y: 0.5 }],
    ["ArrowUp", false, { x: 0.5, y: 0 }, { x: 0.5, y: 0 }],
    ["ArrowDown", true, { x: 0.5, y: 1 }, { x: 0.5, y: 1 }],
  ])("%s (Shift %s) moves %o to %o", (key, shift, from, to) => {
    const next = nudgeCrop(from, key, shift)!;
    expect(next.x).toBeCloseTo(to.x, 10);
    expect(next.y).toBeCloseTo(to.y, 10);
  });

  it.each(["Enter", "Home", "a", " "])("leaves %j to the cell", (key) => {
    expect(nudgeCrop({ x: 0.5, y: 0.5 }, key, false)).toBeUndefined();
  });
});

describe("sound rule", () => {
  const clip = (audioEnabled: boolean) => ({ audioEnabled }) as SlotClip;
  it.each([
    [[clip(true), clip(true)], [0.58, 0.58]],
    [[clip(true), clip(false)], [1, 1]],
    [[clip(true), null, clip(true), clip(true)], [0.58, 0.58, 0.58, 0.58]],
  ])("%#", (clips, volumes) => {
    const sound = soundFor(clips);
    expect(sound.map((s) => s.volume)).toEqual(volumes);
    expect(sound.map((s) => s.muted)).toEqual(clips.map((c) => !c?.audioEnabled));
  });
});
