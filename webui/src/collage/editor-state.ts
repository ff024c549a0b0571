// The collage editor's page state: the canvas settings, the slot assignments, the selections
// and the timing values, with the operations the root view performs on them. Everything here
// lives in memory only and starts from its defaults at every launch.
//
// Operations are plain functions from one state to the next, so the root view can apply them
// to the newest state and tests can run them without a page.

import type { MaterialClip } from "../library/material";
import type { CropPosition } from "../service/records";
import { clampCoverTime, defaultCoverTimeMs, defaultDurationMs, minDurationMs, minVideoDurationMs } from "./time";
import {
  clampRatio,
  outputCanvasSize,
  templateById,
  type AspectRatioId,
  type CollageTemplate,
  type ExportQuality,
  type Orientation,
  type RatioSize,
  type SizeSource,
} from "./templates";

/** A slot's own copy of a library clip, with its own start, crop, sound and key frame. */
export interface SlotClip extends MaterialClip {
  sourceClipId: string;
  targetSlotId: string;
  startTimeMs: number;
  crop: CropPosition;
  audioEnabled: boolean;
  coverTimeMs: number;
}

export interface CanvasSettings {
  templateId: string;
  aspectRatio: AspectRatioId;
  customRatio: RatioSize;
  orientation: Orientation;
  quality: ExportQuality;
}

export interface EditorState {
  settings: CanvasSettings;
  /** Keyed by slot id only, so assignments survive template changes. */
  slotAssignments: Record<string, SlotClip>;
  selectedSlotId: string | null;
  selectedSourceId: string | null;
  projectCoverTimeMs: number;
  outputDurationMs: number;
  isTimelineEditing: boolean;
}

export function initialEditorState(): EditorState {
  return {
    settings: { templateId: "single", aspectRatio: "9:16", customRatio: { width: 9, height: 16 }, orientation: "portrait", quality: "best" },
    slotAssignments: {},
    selectedSlotId: null,
    selectedSourceId: null,
    projectCoverTimeMs: defaultCoverTimeMs,
    outputDurationMs: defaultDurationMs,
    isTimelineEditing: false,
  };
}

const defaultCrop: CropPosition = { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 };

export function currentTemplate(state: EditorState): CollageTemplate {
  return templateById(state.settings.templateId);
}

/** For each slot of the chosen template, in table order, its clip or null. */
export function slotClips(state: EditorState): Array<SlotClip | null> {
  return currentTemplate(state).slots.map((slot) => state.slotAssignments[slot.id] ?? null);
}

export function sizeSources(state: EditorState): SizeSource[] {
  const sources: SizeSource[] = [];
  for (const slot of currentTemplate(state).slots) {
    const clip = state.slotAssignments[slot.id];
    if (clip) sources.push({ width: clip.width ?? 0, height: clip.height ?? 0, scale: clip.crop.scale, slot });
  }
  return sources;
}

export function canvasSize(state: EditorState): RatioSize {
  const { aspectRatio, quality, customRatio } = state.settings;
  return outputCanvasSize({ aspectRatio, quality, customRatio, sources: sizeSources(state) });
}

/** Every slot filled with a clip long enough for its kind, inside the desktop shell. */
export function isExportReady(state: EditorState, desktop: boolean): boolean {
  if (!desktop) return false;
  return slotClips(state).every(
    (clip) => !!clip && (clip.durationMs ?? 0) >= (clip.livePhoto ? minDurationMs : minVideoDurationMs),
  );
}

export function projectSummary(state: EditorState): string {
  const clips = slotClips(state);
  const filled = clips.filter(Boolean).length;
  const size = canvasSize(state);
  const seconds = (state.outputDurationMs / 1000).toFixed(1);
  return `画格 ${filled}/${clips.length} · ${seconds}s · ${size.width} × ${size.height}`;
}

export function canReset(state: EditorState): boolean {
  return (
    Object.keys(state.slotAssignments).length > 0 ||
    state.selectedSlotId !== null ||
    state.selectedSourceId !== null ||
    state.projectCoverTimeMs !== defaultCoverTimeMs ||
    state.outputDurationMs !== defaultDurationMs
  );
}

/** The key frame the stage rests on: the selected slot's, else the first filled one's. */
export function stageCoverTimeMs(state: EditorState): number {
  const selected = state.selectedSlotId ? state.slotAssignments[state.selectedSlotId] : undefined;
  if (selected && currentTemplate(state).slots.some((s) => s.id === state.selectedSlotId)) return selected.coverTimeMs;
  const first = slotClips(state).find(Boolean);
  return first ? first.coverTimeMs : state.projectCoverTimeMs;
}

/** The clip shown by the settings (custom ratio): the selected slot's, else the selected library clip. */
export function selectedClipForSettings(state: EditorState, libraryClips: readonly MaterialClip[]): MaterialClip | undefined {
  if (state.selectedSlotId) {
    const slotted = state.slotAssignments[state.selectedSlotId];
    if (slotted) return slotted;
  }
  return state.selectedSourceId ? libraryClips.find((clip) => clip.id === state.selectedSourceId) : undefined;
}

// ---- operations ----------------------------------------------------------------------------

export function newSlotClip(clip: MaterialClip, slotId: string, outputDurationMs: number, id: string): SlotClip {
  const { previewUrl, ...rest } = clip;
  return {
    ...rest,
    previewUrl,
    id,
    sourceClipId: clip.id,
    targetSlotId: slotId,
    startTimeMs: 0,
    crop: { ...(clip.crop ?? defaultCrop) },
    audioEnabled: false,
    coverTimeMs: clampCoverTime(defaultCoverTimeMs, clip.durationMs ?? 0, 0, outputDurationMs),
  };
}

/** Copies a library clip into a slot, replacing what was there, and selects both. */
export function assignClip(state: EditorState, slotId: string, clip: MaterialClip | undefined, newId: () => string): EditorState {
  if (!clip) return state;
  return {
    ...state,
    slotAssignments: { ...state.slotAssignments, [slotId]: newSlotClip(clip, slotId, state.outputDurationMs, newId()) },
    selectedSlotId: slotId,
    selectedSourceId: clip.id,
  };
}

/** Empties a slot; the selection moves to the first other filled slot of the template. */
export function clearSlot(state: EditorState, slotId: string): EditorState {
  const next = currentTemplate(state).slots.find((slot) => slot.id !== slotId && state.slotAssignments[slot.id]);
  const { [slotId]: _removed, ...rest } = state.slotAssignments;
  return { ...state, slotAssignments: rest, selectedSlotId: next ? next.id : null };
}

/** Changes one slot's clip; nothing happens when the slot is empty by then. */
export function updateSlot(state: EditorState, slotId: string, change: (clip: SlotClip) => SlotClip): EditorState {
  const clip = state.slotAssignments[slotId];
  if (!clip) return state;
  return { ...state, slotAssignments: { ...state.slotAssignments, [slotId]: change(clip) } };
}

/** Empties every slot holding a copy of one of these library clips. */
export function dropSlotsOf(state: EditorState, libraryClipIds: ReadonlySet<string>): EditorState {
  if (libraryClipIds.size === 0) return state;
  const entries = Object.entries(state.slotAssignments);
  const kept = entries.filter(([, clip]) => !libraryClipIds.has(clip.sourceClipId));
  const selectedSourceId = state.selectedSourceId && libraryClipIds.has(state.selectedSourceId) ? null : state.selectedSourceId;
  if (kept.length === entries.length && selectedSourceId === state.selectedSourceId) return state;
  const selectedSlotId = state.selectedSlotId && kept.some(([id]) => id === state.selectedSlotId) ? state.selectedSlotId : null;
  return { ...state, slotAssignments: Object.fromEntries(kept), selectedSlotId, selectedSourceId };
}

/** Copies take a re-imported library clip's kind and Live Photo. */
export function refreshSlotKinds(state: EditorState, added: ReadonlyMap<string, MaterialClip>): EditorState {
  let changed = false;
  const slotAssignments: Record<string, SlotClip> = {};
  for (const [slotId, clip] of Object.entries(state.slotAssignments)) {
    const source = added.get(clip.sourceClipId);
    if (source) {
      changed = true;
      const next: SlotClip = { ...clip, kind: source.kind };
      if (source.livePhoto) next.livePhoto = source.livePhoto;
      else delete next.livePhoto;
      slotAssignments[slotId] = next;
    } else {
      slotAssignments[slotId] = clip;
    }
  }
  return changed ? { ...state, slotAssignments } : state;
}

/** The zoom rule: two decimals, 1 to 3. */
export function clampScale(scale: number): number {
  const rounded = Math.round(scale * 100) / 100;
  return Math.min(3, Math.max(1, Number.isFinite(rounded) ? rounded : 1));
}

/** The title-bar reset: empties the collage, keeps the library and the canvas settings. */
export function resetCollage(state: EditorState): EditorState {
  return {
    ...state,
    slotAssignments: {},
    selectedSlotId: null,
    selectedSourceId: null,
    projectCoverTimeMs: defaultCoverTimeMs,
    outputDurationMs: defaultDurationMs,
  };
}

export function setCustomRatio(state: EditorState, ratio: RatioSize, clamp = true): EditorState {
  return { ...state, settings: { ...state.settings, customRatio: clamp ? clampRatio(ratio) : ratio } };
}
