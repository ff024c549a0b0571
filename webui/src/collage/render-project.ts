// The render project: the editor state turned into the JSON object the media service renders.
// Every time and size the service reads as an integer is kept integral here.

import type { RenderClip, RenderProject } from "../service/records";
import type { EditorState, SlotClip } from "./editor-state";
import { slotClips } from "./editor-state";
import { outputCanvasSize, templateById, type AspectRatioId, type ExportQuality, type RatioSize } from "./templates";
import { clampCoverTime, clampDuration } from "./time";
import { clampProjectCover, latestStartMs } from "./timeline-rules";

export const notEnoughClipsMessage = "素材数量不足，无法填满当前模板";

export interface OutputOptions {
  aspectRatio: AspectRatioId;
  quality: ExportQuality;
  customRatio?: RatioSize;
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

export function buildRenderProject(
  templateId: string,
  clips: ReadonlyArray<SlotClip | null | undefined>,
  options: OutputOptions,
  projectCoverTimeMs: number,
  outputDurationMs: number,
  newId: () => string = randomId,
): RenderProject {
  const template = templateById(templateId);
  if (clips.length !== template.requiredClipCount || clips.some((clip) => !clip)) throw new Error(notEnoughClipsMessage);
  const filled = clips as readonly SlotClip[];
  const canvasSize = outputCanvasSize({
    aspectRatio: options.aspectRatio,
    quality: options.quality,
    customRatio: options.customRatio,
    sources: filled.map((clip, j) => ({ width: clip.width ?? 0, height: clip.height ?? 0, scale: clip.crop.scale, slot: template.slots[j] })),
  });
  const duration = clampDuration(outputDurationMs);
  const renderClips = filled.map((clip, j): RenderClip => {
    const sourceDurationMs = Math.round(clip.durationMs ?? 0);
    const start = Math.max(0, Math.min(Math.round(clip.startTimeMs), latestStartMs(sourceDurationMs)));
    return {
      id: clip.id,
      sourcePath: clip.sourcePath,
      kind: clip.kind ?? "video",
      ...(clip.livePhoto ? { livePhoto: clip.livePhoto } : {}),
      sourceDurationMs,
      startTimeMs: start,
      crop: { normalizedCenterX: clip.crop.normalizedCenterX, normalizedCenterY: clip.crop.normalizedCenterY, scale: clip.crop.scale },
      targetSlotId: template.slots[j].id,
      audioEnabled: clip.audioEnabled === true,
      coverTimeMs: clampCoverTime(clip.coverTimeMs, sourceDurationMs, start, duration),
      ...(clip.coverPhotoPath ? { coverPhotoPath: clip.coverPhotoPath } : {}),
    };
  });
  return {
    id: newId(),
    templateId: template.id,
    canvas: { width: canvasSize.width, height: canvasSize.height, fps: 30, durationMs: duration },
    clips: renderClips,
    coverTimeMs: clampProjectCover(projectCoverTimeMs, duration),
  };
}

/** The project for the editor's current state, at the quality the export uses. */
export function renderProjectFor(state: EditorState, quality: ExportQuality, newId?: () => string): RenderProject {
  const { templateId, aspectRatio, customRatio } = state.settings;
  return buildRenderProject(templateId, slotClips(state), { aspectRatio, quality, customRatio }, state.projectCoverTimeMs, state.outputDurationMs, newId);
}
