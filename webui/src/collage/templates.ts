// Aspect presets, the custom ratio and its limits, the eight collage templates, and the rule
// that turns these choices and the filled slots into the output canvas size.
//
// Template and slot ids are the media service's own: the render project names them and the
// service lays clips out by these same unit rectangles, which come from the core library's
// catalogue; templates.test.ts keeps this table equal to it. Slot order is the order everywhere.

export interface RatioSize {
  width: number;
  height: number;
}

export type AspectPresetId = "9:16" | "3:4" | "1:1" | "4:3" | "16:9";
export type AspectRatioId = AspectPresetId | "custom";
export type Orientation = "portrait" | "landscape";
export type ExportQuality = "balanced" | "best";

export interface AspectPreset {
  id: AspectPresetId;
  label: string;
  width: number;
  height: number;
}

export const aspectPresets: readonly AspectPreset[] = [
  { id: "9:16", label: "9:16", width: 9, height: 16 },
  { id: "3:4", label: "3:4", width: 3, height: 4 },
  { id: "1:1", label: "1:1", width: 1, height: 1 },
  { id: "4:3", label: "4:3", width: 4, height: 3 },
  { id: "16:9", label: "16:9", width: 16, height: 9 },
];

export const presetsByOrientation: Record<Orientation, readonly AspectPresetId[]> = {
  portrait: ["9:16", "3:4", "1:1"],
  landscape: ["16:9", "4:3", "1:1"],
};

/** Width ÷ height of a custom ratio stays within 1:3 to 3:1. */
export const ratioLimits = { min: 1 / 3, max: 3 } as const;
export const customRatioFieldLimits = { min: 1, max: 16384 } as const;

export interface TemplateSlot {
  id: string;
  label: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CollageTemplate {
  id: string;
  name: string;
  description: string;
  requiredClipCount: number;
  slots: readonly TemplateSlot[];
}

function template(id: string, name: string, description: string, slots: TemplateSlot[]): CollageTemplate {
  return { id, name, description, requiredClipCount: slots.length, slots };
}

const third = 1 / 3;
const twoThirds = 2 / 3;

export const collageTemplates: readonly CollageTemplate[] = [
  template("single", "单画面", "完整画布", [{ id: "full", label: "主画面", x: 0, y: 0, width: 1, height: 1 }]),
  template("stack-2", "上下二拼", "两格同步", [
    { id: "top", label: "上方画面", x: 0, y: 0, width: 1, height: 0.5 },
    { id: "bottom", label: "下方画面", x: 0, y: 0.5, width: 1, height: 0.5 },
  ]),
  template("side-2", "左右二拼", "左右并列", [
    { id: "left", label: "左侧画面", x: 0, y: 0, width: 0.5, height: 1 },
    { id: "right", label: "右侧画面", x: 0.5, y: 0, width: 0.5, height: 1 },
  ]),
  template("stack-3", "经典三拼", "三格同步", [
    { id: "top", label: "上方画面", x: 0, y: 0, width: 1, height: third },
    { id: "middle", label: "中间画面", x: 0, y: third, width: 1, height: third },
    { id: "bottom", label: "下方画面", x: 0, y: twoThirds, width: 1, height: third },
  ]),
  template("side-3", "垂直三拼", "三列并排", [
    { id: "left", label: "左侧画面", x: 0, y: 0, width: third, height: 1 },
    { id: "center", label: "中间画面", x: third, y: 0, width: third, height: 1 },
    { id: "right", label: "右侧画面", x: twoThirds, y: 0, width: third, height: 1 },
  ]),
  template("hero-left", "左大右双", "主次分明", [
    { id: "hero-left", label: "左侧主画面", x: 0, y: 0, width: twoThirds, height: 1 },
    { id: "right-top", label: "右上画面", x: twoThirds, y: 0, width: third, height: 0.5 },
    { id: "right-bottom", label: "右下画面", x: twoThirds, y: 0.5, width: third, height: 0.5 },
  ]),
  template("hero-top", "上大下双", "主图在上", [
    { id: "hero-top", label: "上方主画面", x: 0, y: 0, width: 1, height: twoThirds },
    { id: "bottom-left", label: "左下画面", x: 0, y: twoThirds, width: 0.5, height: third },
    { id: "bottom-right", label: "右下画面", x: 0.5, y: twoThirds, width: 0.5, height: third },
  ]),
  template("weighted-3", "大中小三拼", "50 · 30 · 20", [
    { id: "large", label: "大画面", x: 0, y: 0, width: 1, height: 0.5 },
    { id: "medium", label: "中画面", x: 0, y: 0.5, width: 1, height: 0.3 },
    { id: "small", label: "小画面", x: 0, y: 0.8, width: 1, height: 0.2 },
  ]),
];

export function templateById(id: string): CollageTemplate {
  return collageTemplates.find((t) => t.id === id) ?? collageTemplates[0];
}

// ---- ratio functions ----------------------------------------------------------------------

function side(value: number): number {
  return Number.isFinite(value) ? Math.max(1, Math.round(value)) : 1;
}

/** Whole sides of at least 1, the longer one shortened so the ratio stays within 1:3 to 3:1. */
export function clampRatio(size: RatioSize): RatioSize {
  let width = side(size.width);
  let height = side(size.height);
  if (width > 3 * height) width = 3 * height;
  else if (width < height / 3) height = Math.round(3 * width);
  return { width, height };
}

function gcd(a: number, b: number): number {
  while (b) [a, b] = [b, a % b];
  return a;
}

/** Whole sides divided by their greatest common divisor: 1920 × 1080 gives 16 × 9. */
export function reduceRatio(size: RatioSize): RatioSize {
  const width = side(size.width);
  const height = side(size.height);
  const d = gcd(width, height);
  return { width: width / d, height: height / d };
}

export function sourceRatio(clip: { width?: number; height?: number } | undefined | null): RatioSize {
  if (!clip) return { width: 1, height: 1 };
  return reduceRatio(clampRatio({ width: clip.width ?? 1, height: clip.height ?? 1 }));
}

export function evenFloor(n: number): number {
  return n % 2 === 0 ? n : n - 1;
}

// ---- output size --------------------------------------------------------------------------

/** One filled slot as the size rule sees it. */
export interface SizeSource {
  width: number;
  height: number;
  scale: number;
  slot: { width: number; height: number };
}

export interface CanvasChoice {
  aspectRatio: AspectRatioId;
  quality: ExportQuality;
  customRatio?: RatioSize;
  sources: readonly SizeSource[];
}

function ratioTerms(choice: CanvasChoice): RatioSize {
  if (choice.aspectRatio === "custom") return clampRatio(choice.customRatio ?? { width: 9, height: 16 });
  const preset = aspectPresets.find((p) => p.id === choice.aspectRatio) ?? aspectPresets[0];
  return { width: preset.width, height: preset.height };
}

function baseSize(choice: CanvasChoice): RatioSize {
  const smallSource = choice.sources.some((s) => Math.min(s.width, s.height) < 1080);
  const e = choice.quality === "balanced" && smallSource ? 720 : 1080;
  const { width: rw, height: rh } = ratioTerms(choice);
  const long = evenFloor(Math.min(Math.round((e * Math.max(rw, rh)) / Math.min(rw, rh)), 3 * e));
  return rw <= rh ? { width: e, height: long } : { width: long, height: e };
}

/**
 * The output canvas in pixels. "balanced" has a short edge of 720 or 1080; "best" grows or
 * shrinks the base to the best-resolved slot, within a short edge of 2160 and a long edge of
 * 3840. Both sides are even and at least 2, and the long side never passes 3 × the short side
 * (flooring each side separately could otherwise step over the service's limit at 1:3).
 */
export function outputCanvasSize(choice: CanvasChoice): RatioSize {
  const base = baseSize(choice);
  if (choice.quality === "balanced") return base;

  let factor = 0;
  let any = false;
  for (const source of choice.sources) {
    if (!(source.width > 0 && source.height > 0)) continue;
    const z = Number.isFinite(source.scale) ? Math.min(3, Math.max(1, source.scale)) : 1;
    const f = Math.min(
      source.width / (base.width * source.slot.width * z),
      source.height / (base.height * source.slot.height * z),
    );
    factor = any ? Math.max(factor, f) : f;
    any = true;
  }
  if (!any) factor = 1;
  factor = Math.min(factor, 2160 / Math.min(base.width, base.height), 3840 / Math.max(base.width, base.height));

  let width = Math.max(2, evenFloor(Math.floor(base.width * factor)));
  let height = Math.max(2, evenFloor(Math.floor(base.height * factor)));
  if (height > 3 * width) height = evenFloor(3 * width);
  else if (width > 3 * height) width = evenFloor(3 * height);
  return { width, height };
}

/** True when some filled slot's clip has to be enlarged to fill its part of the output. */
export function cropUpscaleRisk(out: RatioSize, sources: readonly SizeSource[]): boolean {
  return sources.some(
    (s) => s.width < out.width * s.slot.width * s.scale || s.height < out.height * s.slot.height * s.scale,
  );
}

/** The grade of the weakest clip: filled slots, or the whole library while none is filled. */
export function sourceQualityLabel(clips: ReadonlyArray<{ width?: number; height?: number }>): string {
  if (clips.length === 0) return "等待素材";
  let shortest = Infinity;
  for (const clip of clips) shortest = Math.min(shortest, Math.min(clip.width ?? 0, clip.height ?? 0));
  if (shortest >= 2160) return "4K 素材";
  if (shortest >= 1080) return "1080P 素材";
  if (shortest >= 720) return "720P 素材";
  return "低于 720P";
}

/** The orientation a ratio shows: landscape when width ≥ height. */
export function ratioOrientation(size: RatioSize): Orientation {
  return size.width >= size.height ? "landscape" : "portrait";
}

/** The preset that takes the place of `aspect` after switching to `orientation`. */
export function presetForOrientation(aspect: AspectPresetId, orientation: Orientation): AspectPresetId {
  if (orientation === "portrait") {
    if (aspect === "4:3") return "3:4";
    if (aspect === "16:9" || aspect === "1:1") return "9:16";
    return aspect;
  }
  if (aspect === "3:4") return "4:3";
  if (aspect === "9:16" || aspect === "1:1") return "16:9";
  return aspect;
}
