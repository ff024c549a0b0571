import { describe, expect, it } from "vitest";
import type { MaterialClip } from "../library/material";
import {
  assignClip,
  canReset,
  clampScale,
  clearSlot,
  initialEditorState,
  isExportReady,
  projectSummary,
  resetCollage,
  slotClips,
  updateSlot,
  type EditorState,
} from "./editor-state";
import { changeOrientation } from "./settings-panel";

const clip = (id: string, extra: Partial<MaterialClip> = {}): MaterialClip => ({
  id,
  sourcePath: `/v/${id}.mov`,
  name: `${id}.mov`,
  durationMs: 10000,
  width: 1920,
  height: 1080,
  crop: { normalizedCenterX: 0.2, normalizedCenterY: 0.5, scale: 1.5 },
  ...extra,
});

let n = 0;
const newId = () => `slot-${++n}`;
const withTemplate = (templateId: string): EditorState => ({ ...initialEditorState(), settings: { ...initialEditorState().settings, templateId } });

describe("slot assignments", () => {
  it("copies the library clip with its own id, start 0, the crop, no sound and a clamped key frame", () => {
    const live = clip("live", { durationMs: 1200, livePhoto: { photoPath: "/v/live.heic", contentIdentifier: "X", width: 1, height: 1, motionWidth: 1, motionHeight: 1 } });
    let s = assignClip(withTemplate("stack-2"), "top", live, newId);
    s = assignClip(s, "bottom", clip("long"), newId);
    const [top, bottom] = slotClips(s);
    expect(top).toMatchObject({ sourceClipId: "live", targetSlotId: "top", startTimeMs: 0, audioEnabled: false, coverTimeMs: 1100 });
    expect(bottom?.coverTimeMs).toBe(1500);
    expect(top?.crop).toEqual(live.crop);
    expect(top?.crop).not.toBe(live.crop);
    expect(s.selectedSlotId).toBe("bottom");
    expect(s.selectedSourceId).toBe("long");
    expect(assignClip(s, "top", undefined, newId)).toBe(s);
  });

  it("keeps copies of one clip apart", () => {
    let s = assignClip(withTemplate("side-2"), "left", clip("a"), newId);
    s = assignClip(s, "right", clip("a"), newId);
    s = updateSlot(s, "left", (c) => ({ ...c, crop: { ...c.crop, normalizedCenterX: 0.9 } }));
    const [left, right] = slotClips(s);
    expect(left?.id).not.toBe(right?.id);
    expect(left?.sourceClipId).toBe(right?.sourceClipId);
    expect(right?.crop.normalizedCenterX).toBe(0.2);
    expect(updateSlot(withTemplate("single"), "full", (c) => c)).toEqual(withTemplate("single"));
  });

  it("moves the selection to the first other filled slot when one is cleared", () => {
    let s = withTemplate("stack-3");
    for (const id of ["top", "middle", "bottom"]) s = assignClip(s, id, clip(id), newId);
    expect(clearSlot(s, "middle").selectedSlotId).toBe("top");
    expect(clearSlot(assignClip(withTemplate("single"), "full", clip("a"), newId), "full").selectedSlotId).toBeNull();
  });

  it("keeps assignments across template changes and counts only the shown slots", () => {
    let s = withTemplate("stack-3");
    for (const id of ["top", "middle", "bottom"]) s = assignClip(s, id, clip(id), newId);
    s = { ...s, settings: { ...s.settings, templateId: "stack-2" } };
    expect(slotClips(s).map((c) => c?.name)).toEqual(["top.mov", "bottom.mov"]);
    // 1920 × 1080 at 1.5× in half the height carries 0.75 of the base canvas.
    expect(projectSummary(s)).toBe("画格 2/2 · 3.0s · 810 × 1440");
    s = { ...s, settings: { ...s.settings, templateId: "stack-3" } };
    expect(slotClips(s).map((c) => c?.name)).toEqual(["top.mov", "middle.mov", "bottom.mov"]);
  });

  it("is ready for export only in the desktop shell with every slot long enough", () => {
    const s = assignClip(withTemplate("single"), "full", clip("a", { durationMs: 2400 }), newId);
    expect(isExportReady(s, true)).toBe(false);
    const ok = assignClip(withTemplate("single"), "full", clip("a", { durationMs: 2500 }), newId);
    expect(isExportReady(ok, true)).toBe(true);
    expect(isExportReady(ok, false)).toBe(false);
  });

  it("resets the collage but keeps the canvas settings", () => {
    let s = assignClip(withTemplate("side-2"), "left", clip("a"), newId);
    s = { ...s, outputDurationMs: 5000, settings: { ...s.settings, aspectRatio: "1:1" } };
    const reset = resetCollage(s);
    expect(reset.slotAssignments).toEqual({});
    expect(reset.settings).toEqual(s.settings);
    expect(canReset(reset)).toBe(false);
    expect(canReset({ ...reset, projectCoverTimeMs: 1200 })).toBe(true);
  });

  it.each([
    [2.95 + 0.1, 3],
    [1.04 - 0.1, 1],
    [1.234, 1.23],
    [1.5 * Math.exp(-0.16), 1.28],
    [Number.NaN, 1],
  ])("zoom %d becomes %d", (scale, expected) => expect(clampScale(scale)).toBe(expected));
});

describe("orientation", () => {
  const settings = initialEditorState().settings;
  it.each([
    [{ ...settings, aspectRatio: "1:1" as const }, "portrait", "9:16"],
    [{ ...settings, aspectRatio: "3:4" as const }, "landscape", "4:3"],
    [{ ...settings, aspectRatio: "9:16" as const }, "landscape", "16:9"],
  ] as const)("a preset turns with the orientation", (start, orientation, aspect) => {
    expect(changeOrientation(start, orientation).aspectRatio).toBe(aspect);
  });

  it("turns a custom ratio over only when its own orientation differs", () => {
    const custom = { ...settings, aspectRatio: "custom" as const, customRatio: { width: 4, height: 5 } };
    expect(changeOrientation(custom, "landscape").customRatio).toEqual({ width: 5, height: 4 });
    expect(changeOrientation(custom, "portrait").customRatio).toEqual({ width: 4, height: 5 });
    const square = { ...custom, customRatio: { width: 1, height: 1 } };
    const turned = changeOrientation(square, "portrait");
    expect(turned.customRatio).toEqual({ width: 1, height: 1 });
    expect(turned.orientation).toBe("portrait");
  });
});
