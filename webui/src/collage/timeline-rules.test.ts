import { describe, expect, it } from "vitest";
import { assignClip, initialEditorState, type EditorState } from "./editor-state";
import {
  applyTimelineChange,
  durationOptionsMs,
  edgeScrollSpeed,
  landmarkToast,
  resolveEdgeDrag,
  setKeyFrame,
  snapCover,
  snapStart,
  wheelZoom,
  zoomScroll,
} from "./timeline-rules";
import type { MaterialClip } from "../library/material";

describe("snapStart", () => {
  it.each([
    [0, 10000, 0],
    [149, 10000, 100],
    [150, 10000, 200],
    [-300, 10000, 0],
    [9999, 4537, 3537],
    [3500, 4537, 3500],
    [500, 800, 0],
    [Number.NaN, 5000, 0],
  ])("snapStart(%s, %s) = %s", (t, source, expected) => {
    expect(snapStart(t, source)).toBe(expected);
  });
});

describe("snapCover", () => {
  it.each([
    [1249, 2900, 1200],
    [1250, 2900, 1300],
    [-1, 2900, 0],
    [5000, 900, 900],
    [Number.POSITIVE_INFINITY, 900, 0],
    [Number.NaN, 900, 0],
  ])("snapCover(%s, %s) = %s", (v, max, expected) => {
    expect(snapCover(v, max)).toBe(expected);
  });
});

describe("resolveEdgeDrag", () => {
  it.each([
    // edge, start, duration, source, t → start, duration, requested
    ["trailing", 0, 3000, 10000, 4240, 0, 4200, 4240],
    ["trailing", 1000, 3000, 10000, 30000, 1000, 15000, 29000],
    ["trailing", 1000, 3000, 10000, 1200, 1000, 1000, 200],
    ["trailing", 0, 3000, 2000, 9000, 0, 9000, 9000], // past the source: the last frame is held
    ["leading", 2000, 3000, 10000, 1000, 1000, 4000, 4000],
    ["leading", 2000, 3000, 10000, -5000, 0, 5000, 10000], // start stays at or after 0
    ["leading", 2000, 3000, 10000, 4600, 4000, 1000, 400],
    ["leading", 0, 3000, 2500, 2900, 1500, 1500, 100], // start stays at or before source − 1000
    ["leading", 12000, 15000, 12500, 0, 12000, 15000, 27000], // no duration satisfies both limits
    ["leading", 2000, 3000, 10000, Number.NaN, 2000, 3000, Number.NaN],
  ] as const)("%s from %s+%s on %s to %s", (edge, s, d, source, t, start, duration, requested) => {
    expect(resolveEdgeDrag(edge, s, d, source, t)).toEqual({ startTimeMs: start, selectionDurationMs: duration, requestedDurationMs: requested });
  });

  it("ends a long leftward leading drag at start 0 for an end on the grid", () => {
    const r = resolveEdgeDrag("leading", 6000, 3000, 20000, -100000);
    expect(r).toMatchObject({ startTimeMs: 0, selectionDurationMs: 9000 });
  });
});

describe("landmarkToast", () => {
  it.each([
    [2000, 5000, 5000, 3900, "Live 时长 3.9 秒"],
    [5000, 2000, 2000, 3000, "Live 时长 3 秒 · 默认"],
    [14000, 15000, 18000, 15000, "Live 时长最长 15 秒"],
    [15000, 15000, 20000, 15000, "Live 时长最长 15 秒"],
    [1000, 1000, 400, 1000, "Live 时长最短 1 秒"],
    [3000, 3100, 3100, null, null],
    [3100, 3000, 3000, 3000, "Live 时长 3 秒 · 默认"],
  ])("%s → %s (asked %s) reports %s", (p, n, r, landmark, text) => {
    const toast = landmarkToast(p, n, r, new Set());
    expect(toast).toEqual(landmark === null ? null : { landmarkMs: landmark, text });
  });

  it("reports each landmark once per drag", () => {
    const reported = new Set<number>();
    expect(landmarkToast(14000, 15000, 16000, reported)?.landmarkMs).toBe(15000);
    expect(landmarkToast(15000, 15000, 17000, reported)).toBeNull();
    expect(landmarkToast(15000, 3000, 3000, reported)?.landmarkMs).toBe(3000);
  });
});

describe("duration options", () => {
  it("puts a duration that is no preset first", () => {
    expect(durationOptionsMs(4200)).toEqual([4200, 1000, 1500, 2000, 3000, 5000, 10000, 15000]);
    expect(durationOptionsMs(3000)).toEqual([1000, 1500, 2000, 3000, 5000, 10000, 15000]);
  });
});

function clip(id: string, durationMs: number, extra: Partial<MaterialClip> = {}): MaterialClip {
  return { id, sourcePath: `/m/${id}.mov`, durationMs, width: 1920, height: 1080, kind: "video", ...extra };
}

function withSlots(templateId: string, ...clips: MaterialClip[]): EditorState {
  let state: EditorState = { ...initialEditorState(), settings: { ...initialEditorState().settings, templateId } };
  const slots = templateId === "stack-2" ? ["top", "bottom"] : ["full"];
  let n = 0;
  clips.forEach((c, i) => (state = assignClip(state, slots[i], c, () => `slot-${++n}`)));
  return state;
}

describe("applyTimelineChange", () => {
  it("lowers the project key frame and re-limits every slot's key frame with a duration change", () => {
    const state = withSlots("stack-2", clip("a", 10000), clip("b", 10000));
    const shorter = applyTimelineChange(state, "top", 0, 1000, "trailing");
    expect(shorter.outputDurationMs).toBe(1000);
    expect(shorter.projectCoverTimeMs).toBe(900);
    expect(shorter.slotAssignments.top.coverTimeMs).toBe(900);
    expect(shorter.slotAssignments.bottom.coverTimeMs).toBe(900);
    const back = applyTimelineChange(shorter, "top", 0, 3000, "trailing");
    expect(back.projectCoverTimeMs).toBe(900);
  });

  it("keeps the key frame's source time when the leading edge moves, and carries it with a move", () => {
    const state = withSlots("single", clip("a", 10000));
    const placed = applyTimelineChange(state, "full", 1000, 3000, "move"); // key frame 1500 → source 2.5 s
    expect(placed.slotAssignments.full.coverTimeMs).toBe(1500);
    const led = applyTimelineChange(placed, "full", 500, 3500, "leading");
    expect(led.slotAssignments.full.startTimeMs + led.slotAssignments.full.coverTimeMs).toBe(2500);
    const moved = applyTimelineChange(led, "full", 2000, 3500, "move");
    expect(moved.slotAssignments.full.coverTimeMs).toBe(2000);
  });
});

describe("setKeyFrame", () => {
  it("stores the key frame on the shown slot and makes it the project key frame", () => {
    const state = withSlots("stack-2", clip("a", 10000), clip("b", 10000));
    const next = setKeyFrame({ ...state, selectedSlotId: "bottom" }, 2400);
    expect(next.slotAssignments.bottom.coverTimeMs).toBe(2400);
    expect(next.slotAssignments.top.coverTimeMs).toBe(1500);
    expect(next.projectCoverTimeMs).toBe(2400);
  });

  it("clamps the project key frame to the output and sets it alone with no slot filled", () => {
    const empty = initialEditorState();
    expect(setKeyFrame(empty, 9000).projectCoverTimeMs).toBe(2900);
    const short = withSlots("single", clip("a", 1200, { kind: "livePhoto" }));
    const next = setKeyFrame(short, 2000);
    expect(next.slotAssignments.full.coverTimeMs).toBe(1100);
    expect(next.projectCoverTimeMs).toBe(2000);
  });
});

describe("wheel zoom", () => {
  it.each([
    [1, -100, 1.08], // the delta is limited to 40: e^0.08
    [1, -10, 1.02],
    [1, 100, 1], // never below 100%
    [2, 40, 1.85],
    [5.9, -40, 6], // never above 600%
    [3, 0, 3],
    [3, Number.NaN, 3],
  ])("zoom %s, deltaY %s gives %s", (zoom, deltaY, expected) => {
    expect(wheelZoom(zoom, deltaY)).toBe(expected);
  });

  it.each([
    // scroll, anchor, width, old, new → the point under the anchor stays put
    [0, 500, 1000, 1, 2, 500],
    [0, 0, 1000, 1, 2, 0],
    [500, 500, 1000, 2, 1, 0],
    [1500, 200, 1000, 3, 6, 3200],
    [1500, 900, 1000, 3, 6, 3900],
    [4000, 900, 1000, 6, 3, 1550],
    [0, 500, 0, 1, 2, 0], // no width yet
  ])("scroll %s around %s in %s px from %s to %s gives %s", (scroll, anchor, width, from, to, expected) => {
    expect(zoomScroll(scroll, anchor, width, from, to)).toBeCloseTo(expected, 6);
  });

  it("limits the scroll to the strip", () => {
    expect(zoomScroll(5900, 1000, 1000, 6, 6)).toBe(5000);
  });
});

describe("edgeScrollSpeed", () => {
  const source = 10000;
  it.each([
    // x, width, mode, start, duration → px/s
    [500, 1000, "move", 2000, 3000, 0], // middle
    [32, 1000, "move", 2000, 3000, 0], // at the zone's inner border
    [16, 1000, "move", 2000, 3000, -250],
    [0, 1000, "move", 2000, 3000, -500],
    [-50, 1000, "move", 2000, 3000, -500], // past the edge: full speed
    [984, 1000, "move", 2000, 3000, 250],
    [1200, 1000, "move", 2000, 3000, 500],
    [20, 80, "move", 2000, 3000, -0], // zone = width / 4
    [10, 80, "move", 2000, 3000, -250],
    [0, 1000, "move", 0, 3000, 0], // start already at 0
    [1000, 1000, "move", 9000, 3000, 0], // latest start
    [0, 1000, "trailing", 2000, 1000, 0], // shortest duration
    [0, 1000, "trailing", 2000, 1100, -500],
    [1000, 1000, "trailing", 2000, 15000, 0], // longest duration
    [0, 1000, "leading", 0, 3000, 0],
    [0, 1000, "leading", 2000, 15000, 0],
    [0, 1000, "leading", 2000, 3000, -500],
    [1000, 1000, "leading", 2000, 1000, 0],
    [1000, 1000, "leading", 9000, 3000, 0],
    [1000, 1000, "leading", 2000, 3000, 500],
    [10, 0, "move", 2000, 3000, 0], // no width
  ] as const)("x %s of %s, %s at %s+%s → %s", (x, width, mode, start, duration, expected) => {
    expect(edgeScrollSpeed(x, width, mode, start, duration, source)).toBeCloseTo(expected, 6);
  });
});
