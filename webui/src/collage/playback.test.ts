import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  dragCrop,
  HoldToPreviewGesture,
  keepsPace,
  motionStep,
  nudgeCrop,
  passStops,
  PreviewReplayScheduler,
  slotLayout,
  soundFor,
  nextClockS,
  type MotionStep,
  type PassSlot,
} from "./playback";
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
  // A 5 s clip started at 1 s (its last frame at 4.96 s). `shown`: the frame on the screen,
  // by default where the video stands.
  const holdAt = 4.96;
  const slot = (currentTime: number, { paused = false, seeking = false, shown = currentTime, start = 1 } = {}): PassSlot => ({
    video: { currentTime, paused, seeking },
    shownS: shown,
    startS: start,
    holdAt,
  });
  it.each<[string, PassSlot, number, MotionStep]>([
    ["a seek running is left alone", slot(2, { seeking: true }), 0.5, { kind: "wait" }],
    ["on the clock it plays", slot(2.005), 1, { kind: "run" }],
    ["paused on its start frame, it starts", slot(1, { paused: true }), 0, { kind: "run" }],
    ["behind, it plays on and is never sent ahead", slot(1.2), 1, { kind: "run" }],
    ["two frames ahead it plays on", slot(2.066), 1, { kind: "run" }],
    ["further ahead it waits for the clock on its frame", slot(2.07), 1, { kind: "hold" }],
    ["its current time run ahead of a picture that stands behind: it plays on", slot(2.4, { shown: 2.02 }), 1, { kind: "run" }],
    ["waiting, it stays while the clock is more than a frame short of its frame", slot(2.07, { paused: true }), 1.03, { kind: "hold" }],
    ["and goes on once the clock is within a frame of it", slot(2.07, { paused: true }), 1.04, { kind: "run" }],
    ["near its end it stops before it plays into it", slot(4.92), 3.5, { kind: "hold" }],
    ["once the clock passes its end, a video stopped short goes to its last frame", slot(4.5, { paused: true }), 5, { kind: "hold", seekTo: 4.96 }],
    ["one about at its last frame stops where it is", slot(4.93), 5, { kind: "hold" }],
    ["a video that ran into its end is not sent back", slot(5, { paused: true }), 6, { kind: "hold" }],
  ])("%s", (_, state, clock, step) => {
    expect(motionStep(state, clock)).toEqual(step);
  });

  // Three slots starting at 1 s, the clock at 1 s into the pass and 0.1 s of wall time gone by:
  // it may run to half a frame past the frame the slowest slot shows.
  const half = 1 / 60;
  it.each<[string, PassSlot[], number]>([
    ["all on the clock", [slot(2), slot(2.01), slot(2)], 1 + half],
    ["all ahead of it by less than the time gone by", [slot(2.05), slot(2.06), slot(2.04)], 1.04 + half],
    ["slots ahead by more than the time gone by do not hold it", [slot(2.09), slot(2.3), slot(2.2, { shown: 2.4 })], 1.1],
    ["every slot further ahead: it goes to the slowest one's frame", [slot(2.5), slot(2.6), slot(2.6)], 1.5],
    ["one a frame behind holds it where it stands", [slot(2), slot(1.967), slot(2)], 1],
    ["one ahead holds nothing", [slot(2.3), slot(2), slot(2)], 1 + half],
    ["one whose picture stands behind its current time holds it", [slot(2), slot(2.4, { shown: 1.5 }), slot(2)], 1],
    ["one still seeking its start holds it", [slot(1, { seeking: true }), slot(2), slot(2)], 1],
    ["a slot at its last frame for the rest of the pass holds nothing", [slot(4.93, { start: 4 }), slot(2.1)], 1.1],
    ["nor one whose clock is past its end", [slot(4.5, { paused: true, start: 4 }), slot(2.1)], 1.1],
    ["none left: it runs free", [slot(4.95, { start: 4 })], 1.1],
  ])("%s", (_, slots, next) => {
    expect(nextClockS(slots, 1, 0.1)).toBeCloseTo(next, 6);
  });
});

describe("a slot's window in a pass", () => {
  // A 10 s movie in a 3 s collage, started at 1 s: its window's last frame is 3.95 s (a seek
  // half a frame short of 4 s shows it).
  const stops = passStops(1, 3, 10);
  const slot = (currentTime: number, paused = false): PassSlot => ({ video: { currentTime, paused, seeking: false }, shownS: currentTime, startS: 1, ...stops });
  it("stops at the window's last frame, or the movie's where the movie ends first", () => {
    expect(stops.holdAt).toBeCloseTo(3.9833, 3);
    expect(stops.endS).toBeCloseTo(9.96, 6);
    expect(passStops(1, 3, 2.5)).toEqual({ holdAt: 2.46 });
  });
  it.each<[string, PassSlot, number, MotionStep]>([
    ["playing into the window's last frames, it stops where it is", slot(3.94), 2.8, { kind: "hold" }],
    ["past the window's end (its pause came late), it goes back to the window's last frame", slot(4.1, true), 3, { kind: "hold", seekTo: stops.holdAt }],
    ["waiting close to its last frame, it is not asked to play on, so no late pause lets it past", slot(3.8, true), 2.8, { kind: "hold" }],
    ["and goes to its last frame once the clock does", slot(3.8, true), 3, { kind: "hold", seekTo: stops.holdAt }],
    // Its movie's seek to the last frame showed a frame past it (the frames before an open
    // group's key frame): stopped short, it stays short.
    ["where such a seek overshoots, it stays short once the clock passes its end", { ...slot(3.8, true), seekOvershoots: true }, 3, { kind: "hold" }],
    ["and when stopped short for its end", { ...slot(3.85, true), stopped: true, seekOvershoots: true }, 2.9, { kind: "hold" }],
    ["one stopped short otherwise goes on to it", { ...slot(3.85, true), stopped: true }, 2.9, { kind: "hold", seekTo: stops.holdAt }],
    ["waiting further from it, it goes on with the clock", slot(3.7, true), 2.7, { kind: "run" }],
  ])("%s", (_, state, clock, step) => {
    expect(motionStep(state, clock)).toEqual(step);
  });
  it("stops a playing video early where the pass's next look, its frames coming far apart on a busy page, would find it past its last frame", () => {
    expect(motionStep(slot(3.7), 2.7, 0.25)).toEqual({ kind: "hold" });
    expect(motionStep(slot(3.5), 2.5, 1)).toEqual({ kind: "run" });
    // Its picture further on than its current time says.
    expect(motionStep({ ...slot(3.8), shownS: 3.92 }, 2.8, 1 / 60)).toEqual({ kind: "hold" });
    expect(motionStep(slot(3.8), 2.8, 1 / 60)).toEqual({ kind: "run" });
  });
  it("one waiting close to its last frame holds no clock; the others still do", () => {
    expect(nextClockS([slot(3.8, true), slot(3.3)], 2.3, 0.1)).toBeCloseTo(2.3 + 1 / 60, 6);
    expect(nextClockS([slot(3.8, true)], 2.8, 0.1)).toBeCloseTo(2.9, 6);
  });
});

describe("keeping pace", () => {
  // Presented frames of a 30 fps movie: [ms on the page's clock, media s].
  const frames = (list: Array<[number, number]>) => list.map(([at, mediaS]) => ({ at, mediaS }));
  const steady = (from: number, count: number, everyMs = 1000 / 30, step = 1 / 30) =>
    Array.from({ length: count }, (_, k): [number, number] => [from + k * everyMs, k * step]);
  it.each<[string, Array<[number, number]>, boolean]>([
    ["a frame every 33 ms for half a second", steady(0, 17), true],
    ["too short a while yet", steady(0, 10), false],
    ["a frame every 50 ms, the picture short of the wall clock", steady(0, 12, 50, 1 / 30), false],
    ["every other frame, every 67 ms (each step two frames), as fast as the wall clock", steady(0, 9, 1000 / 15, 2 / 30), true],
    ["a 60 fps movie, each of its frames shown at 60 Hz", steady(0, 33, 1000 / 60, 1 / 60), true],
    ["a 60 fps movie that stands on a frame a while", [...steady(0, 20, 1000 / 60, 1 / 60), [433, 19 / 60], ...steady(450, 8, 1000 / 60, 1 / 60).map(([t, m]): [number, number] => [t, m + 20 / 60])], false],
    ["it stood 0.35 s on its start frame, then skipped 12 frames", [[0, 0], [350, 0], [383, 0.4], ...steady(416, 8).map(([t, m]): [number, number] => [t, 0.4 + m + 1 / 30])], false],
    ["steady for half a second after standing first", [[0, 0], [400, 0], ...steady(433, 17).map(([t, m]): [number, number] => [t, m + 1 / 30])], true],
    ["one frame stood 120 ms in the newest half second", [...steady(0, 10), ...steady(420, 8).map(([t, m]): [number, number] => [t, m + 10 / 30])], false],
    ["frames in step but skipping four at a time", steady(0, 5, 133, 4 / 30), false],
    ["nothing yet", [], false],
  ])("%s", (_, list, keeps) => {
    expect(keepsPace(frames(list))).toBe(keeps);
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
