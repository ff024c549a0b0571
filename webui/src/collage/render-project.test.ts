import { describe, expect, it } from "vitest";
import type { RenderProject } from "../service/records";
import type { SlotClip } from "./editor-state";
import { buildRenderProject, notEnoughClipsMessage } from "./render-project";
import { collageTemplates, type AspectRatioId, type ExportQuality } from "./templates";

// The media service's acceptance rules for a project, as its validator applies them.
function serviceRefusal(project: RenderProject, requiredClipCount: number): string | null {
  const { width: w, height: h, fps, durationMs: D } = project.canvas;
  const long = Math.max(w, h);
  const short = Math.min(w, h);
  const integers = [w, h, fps, D, project.coverTimeMs, ...project.clips.flatMap((c) => [c.sourceDurationMs, c.startTimeMs, c.coverTimeMs])];
  if (!integers.every(Number.isInteger)) return "fraction";
  if (project.clips.length < 1 || project.clips.length > 3) return "clip count";
  if (long > 3840 || short < 2 || short > 2160 || w % 2 || h % 2 || long > 3 * short + 2) return `canvas ${w}x${h}`;
  if (D < 1000 || D > 15000 || fps !== 30 || project.coverTimeMs < 0 || project.coverTimeMs >= D) return "timing";
  for (const c of project.clips) {
    if (c.startTimeMs < 0 || c.coverTimeMs < 0 || c.coverTimeMs >= D) return "clip timing";
    if (c.sourceDurationMs - c.startTimeMs < 1000) return "segment";
    if (c.kind === "livePhoto" && !c.livePhoto) return "live photo";
  }
  if (project.clips.length !== requiredClipCount) return "template count";
  return null;
}

const livePhoto = { photoPath: "/m/p.heic", contentIdentifier: "ABC", width: 4032, height: 3024, motionWidth: 1920, motionHeight: 1440 };

function slotClip(i: number, extra: Partial<SlotClip> = {}): SlotClip {
  return {
    id: `slot-${i}`,
    sourceClipId: `lib-${i}`,
    sourcePath: `/m/${i}.mov`,
    targetSlotId: "ignored",
    kind: "video",
    durationMs: [10000, 2600, 1200][i % 3],
    width: [3840, 1280, 720][i % 3],
    height: [2160, 720, 1280][i % 3],
    startTimeMs: [0, 2000, 700][i % 3],
    crop: { normalizedCenterX: 0.25, normalizedCenterY: 0.75, scale: 1.5 },
    audioEnabled: i === 0,
    coverTimeMs: 1500,
    ...extra,
  };
}

describe("buildRenderProject", () => {
  const aspects: AspectRatioId[] = ["9:16", "3:4", "1:1", "4:3", "16:9", "custom"];
  const qualities: ExportQuality[] = ["balanced", "best"];
  for (const template of collageTemplates) {
    it(`passes the service's checks for ${template.id} in every ratio, quality and duration`, () => {
      for (const aspectRatio of aspects) {
        for (const quality of qualities) {
          for (const customRatio of [{ width: 1, height: 3 }, { width: 3, height: 1 }, { width: 7, height: 5 }]) {
            for (const [duration, projectCover] of [[3000, 1550], [1000, 1500], [15000, 20000], [4260, 0], [Number.NaN, 1500]]) {
              const clips = template.slots.map((_, i) => slotClip(i, i === 2 ? { kind: "livePhoto", livePhoto } : {}));
              const project = buildRenderProject(template.id, clips, { aspectRatio, quality, customRatio }, projectCover, duration);
              expect(serviceRefusal(project, template.requiredClipCount), `${aspectRatio} ${quality} ${customRatio.width}:${customRatio.height} ${duration}`).toBeNull();
              expect(project.clips.map((c) => c.targetSlotId)).toEqual(template.slots.map((s) => s.id));
            }
          }
        }
      }
    });
  }

  it("limits starts and key frames as the service needs them", () => {
    const project = buildRenderProject("stack-2", [slotClip(0, { startTimeMs: 123 }), slotClip(1)], { aspectRatio: "9:16", quality: "balanced" }, 1550, 3000, () => "p1");
    expect(project.id).toBe("p1");
    expect(project.canvas).toEqual({ width: 720, height: 1280, fps: 30, durationMs: 3000 });
    expect(project.coverTimeMs).toBe(1600);
    expect(project.clips[0]).toMatchObject({ startTimeMs: 123, coverTimeMs: 1500, audioEnabled: true, sourceDurationMs: 10000 });
    // 2600 ms source started at 2000: the start drops to 1600 and the key frame to 900.
    expect(project.clips[1]).toMatchObject({ startTimeMs: 1600, coverTimeMs: 900, audioEnabled: false });
    expect(project.clips[1].crop).toEqual({ normalizedCenterX: 0.25, normalizedCenterY: 0.75, scale: 1.5 });
  });

  it("writes the keys in order and leaves out absent Live Photo and cover picture", () => {
    const plain = buildRenderProject("single", [slotClip(0)], { aspectRatio: "1:1", quality: "best" }, 0, 3000);
    expect(Object.keys(plain)).toEqual(["id", "templateId", "canvas", "clips", "coverTimeMs"]);
    expect(Object.keys(plain.clips[0])).toEqual(["id", "sourcePath", "kind", "sourceDurationMs", "startTimeMs", "crop", "targetSlotId", "audioEnabled", "coverTimeMs"]);
    expect(plain.coverTimeMs).toBe(0);
    const rich = buildRenderProject("single", [slotClip(0, { kind: "livePhoto", livePhoto, coverPhotoPath: "/m/c.jpg", audioEnabled: "yes" as unknown as boolean })], { aspectRatio: "1:1", quality: "best" }, 0, 3000);
    expect(Object.keys(rich.clips[0])).toEqual(["id", "sourcePath", "kind", "livePhoto", "sourceDurationMs", "startTimeMs", "crop", "targetSlotId", "audioEnabled", "coverTimeMs", "coverPhotoPath"]);
    expect(rich.clips[0].livePhoto).toEqual(livePhoto);
    expect(rich.clips[0].audioEnabled).toBe(false);
  });

  it("makes a fresh id for every run", () => {
    const a = buildRenderProject("single", [slotClip(0)], { aspectRatio: "1:1", quality: "best" }, 0, 3000);
    const b = buildRenderProject("single", [slotClip(0)], { aspectRatio: "1:1", quality: "best" }, 0, 3000);
    expect(a.id).not.toBe(b.id);
  });

  it("refuses a collage with an empty or missing slot", () => {
    expect(() => buildRenderProject("stack-3", [slotClip(0), slotClip(1)], { aspectRatio: "9:16", quality: "best" }, 0, 3000)).toThrow(notEnoughClipsMessage);
    expect(() => buildRenderProject("stack-2", [slotClip(0), null], { aspectRatio: "9:16", quality: "best" }, 0, 3000)).toThrow(notEnoughClipsMessage);
  });
});
