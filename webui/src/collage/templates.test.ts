import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import {
  clampRatio,
  collageTemplates,
  cropUpscaleRisk,
  outputCanvasSize,
  presetForOrientation,
  reduceRatio,
  sourceQualityLabel,
  sourceRatio,
  templateById,
  type CanvasChoice,
  type SizeSource,
} from "./templates";

const full = { width: 1, height: 1 };
const half = { width: 1, height: 0.5 };
const source = (width: number, height: number, scale = 1, slot = full): SizeSource => ({ width, height, scale, slot });

describe("outputCanvasSize", () => {
  it.each<[string, CanvasChoice, [number, number]]>([
    ["empty 9:16 best", { aspectRatio: "9:16", quality: "best", sources: [] }, [1080, 1920]],
    ["empty 9:16 balanced", { aspectRatio: "9:16", quality: "balanced", sources: [] }, [1080, 1920]],
    ["empty 16:9", { aspectRatio: "16:9", quality: "best", sources: [] }, [1920, 1080]],
    ["empty 1:1", { aspectRatio: "1:1", quality: "best", sources: [] }, [1080, 1080]],
    ["empty 3:4", { aspectRatio: "3:4", quality: "balanced", sources: [] }, [1080, 1440]],
    ["empty 4:3", { aspectRatio: "4:3", quality: "balanced", sources: [] }, [1440, 1080]],
    ["balanced with a 720p source", { aspectRatio: "9:16", quality: "balanced", sources: [source(1280, 720)] }, [720, 1280]],
    ["custom 5:7", { aspectRatio: "custom", quality: "balanced", customRatio: { width: 5, height: 7 }, sources: [] }, [1080, 1512]],
    ["custom 7:5", { aspectRatio: "custom", quality: "balanced", customRatio: { width: 7, height: 5 }, sources: [] }, [1512, 1080]],
    ["custom 1:5 clamps to 1:3", { aspectRatio: "custom", quality: "balanced", customRatio: { width: 1, height: 5 }, sources: [] }, [1080, 3240]],
    ["custom 1000:1001", { aspectRatio: "custom", quality: "balanced", customRatio: { width: 1000, height: 1001 }, sources: [] }, [1080, 1080]],
    ["best 4K landscape into 9:16", { aspectRatio: "9:16", quality: "best", sources: [source(3840, 2160)] }, [1214, 2160]],
    ["best 4K portrait into 9:16", { aspectRatio: "9:16", quality: "best", sources: [source(2160, 3840)] }, [2160, 3840]],
    ["best 4K portrait zoomed 2×", { aspectRatio: "9:16", quality: "best", sources: [source(2160, 3840, 2)] }, [1080, 1920]],
    ["best stack-2 with two 1080p", { aspectRatio: "9:16", quality: "best", sources: [source(1920, 1080, 1, half), source(1920, 1080, 1, half)] }, [1214, 2160]],
    ["best 16:9 4K", { aspectRatio: "16:9", quality: "best", sources: [source(3840, 2160)] }, [3840, 2160]],
    ["best 16:9 small source", { aspectRatio: "16:9", quality: "best", sources: [source(640, 360)] }, [640, 360]],
    ["balanced 16:9 small source", { aspectRatio: "16:9", quality: "balanced", sources: [source(640, 360)] }, [1280, 720]],
    ["best custom 1:3 huge source", { aspectRatio: "custom", quality: "best", customRatio: { width: 1, height: 3 }, sources: [source(8000, 8000)] }, [1280, 3840]],
    ["best 9:16 with a 720p source", { aspectRatio: "9:16", quality: "best", sources: [source(1280, 720)] }, [404, 720]],
    // Flooring each side alone would give 580 × 1744, above 3 × 580 + 2.
    ["best custom 1:3 stays within 3 × the short side", { aspectRatio: "custom", quality: "best", customRatio: { width: 1, height: 3 }, sources: [source(1080, 1920, 1.1)] }, [580, 1740]],
    ["sources without a size take no part", { aspectRatio: "9:16", quality: "best", sources: [source(0, 0)] }, [1080, 1920]],
    ["a scale that is not a number counts as 1", { aspectRatio: "9:16", quality: "best", sources: [source(2160, 3840, Number.NaN)] }, [2160, 3840]],
  ])("%s", (_name, choice, [width, height]) => {
    const out = outputCanvasSize(choice);
    expect(out).toEqual({ width, height });
    expect(out.width % 2 + (out.height % 2)).toBe(0);
    expect(Math.max(out.width, out.height)).toBeLessThanOrEqual(3 * Math.min(out.width, out.height) + 2);
  });
});

describe("crop upscale risk", () => {
  it.each<[string, CanvasChoice, boolean]>([
    ["720p balanced", { aspectRatio: "9:16", quality: "balanced", sources: [source(1280, 720)] }, true],
    ["720p best", { aspectRatio: "9:16", quality: "best", sources: [source(1280, 720)] }, false],
    ["4K portrait balanced", { aspectRatio: "9:16", quality: "balanced", sources: [source(2160, 3840)] }, false],
    ["4K portrait best", { aspectRatio: "9:16", quality: "best", sources: [source(2160, 3840)] }, false],
  ])("%s", (_name, choice, risk) => {
    expect(cropUpscaleRisk(outputCanvasSize(choice), choice.sources)).toBe(risk);
  });
});

describe("ratios", () => {
  it.each([
    [{ width: 16384, height: 1 }, { width: 3, height: 1 }],
    [{ width: 1, height: 5 }, { width: 1, height: 3 }],
    [{ width: 1920, height: 1080 }, { width: 1920, height: 1080 }],
    [{ width: Number.NaN, height: 0 }, { width: 1, height: 1 }],
  ])("clampRatio %o", (input, expected) => expect(clampRatio(input)).toEqual(expected));

  it("reduces and takes a clip's own ratio", () => {
    expect(reduceRatio({ width: 1920, height: 1080 })).toEqual({ width: 16, height: 9 });
    expect(reduceRatio({ width: 150, height: 100 })).toEqual({ width: 3, height: 2 });
    expect(sourceRatio({ width: 1170, height: 2532 })).toEqual({ width: 195, height: 422 });
    expect(sourceRatio(undefined)).toEqual({ width: 1, height: 1 });
  });

  it.each([
    ["1:1", "portrait", "9:16"],
    ["3:4", "landscape", "4:3"],
    ["9:16", "landscape", "16:9"],
    ["4:3", "portrait", "3:4"],
    ["1:1", "landscape", "16:9"],
    ["3:4", "portrait", "3:4"],
  ] as const)("%s turned %s gives %s", (aspect, orientation, expected) => {
    expect(presetForOrientation(aspect, orientation)).toBe(expected);
  });
});

describe("grade label", () => {
  it.each([
    [[{ width: 3840, height: 2160 }, { width: 1920, height: 1080 }], "1080P 素材"],
    [[], "等待素材"],
    [[{ width: 700, height: 1000 }], "低于 720P"],
    [[{ width: 1280, height: 720 }], "720P 素材"],
    [[{ width: 4096, height: 2160 }], "4K 素材"],
  ])("%o", (clips, label) => expect(sourceQualityLabel(clips)).toBe(label));
});

describe("template table", () => {
  it("has eight templates whose slots tile the canvas", () => {
    expect(collageTemplates.map((t) => t.id)).toEqual(["single", "stack-2", "side-2", "stack-3", "side-3", "hero-left", "hero-top", "weighted-3"]);
    for (const t of collageTemplates) {
      expect(t.requiredClipCount).toBe(t.slots.length);
      const area = t.slots.reduce((sum, s) => sum + s.width * s.height, 0);
      expect(area).toBeCloseTo(1, 9);
    }
    expect(templateById("stack-3").slots[1].y).toBe(1 / 3);
    expect(templateById("unknown").id).toBe("single");
  });
});

// The core library's catalogue is the authority on templates; the page keeps its own list for
// its labels. CTest names the `tessel-core` command in TESSEL_CORE_TOOL so a slot changed on
// one side only fails here. "grid-4" takes four clips, more than a render composes, and is
// not offered.
const coreTool = process.env.TESSEL_CORE_TOOL;

describe.skipIf(!coreTool)("template table against the core catalogue", () => {
  interface CoreTemplate {
    id: string;
    requiredAssetCount: number;
    slots: { id: string; x: number; y: number; width: number; height: number }[];
  }

  it("has the core's templates, clip counts, slot ids and fractions, in its order", () => {
    const core = JSON.parse(execFileSync(coreTool!, ["templates"], { encoding: "utf8" })) as CoreTemplate[];
    const offered = core.filter((t) => t.id !== "grid-4");
    const shape = (t: { id: string; slots: readonly CoreTemplate["slots"][number][] }, clips: number) => ({
      id: t.id,
      clips,
      slots: t.slots.map(({ id, x, y, width, height }) => ({ id, x, y, width, height })),
    });
    expect(collageTemplates.map((t) => shape(t, t.requiredClipCount))).toEqual(
      offered.map((t) => shape(t, t.requiredAssetCount)),
    );
  });
});
