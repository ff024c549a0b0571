import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SlotClip } from "./editor-state";
import { filmRendererSource } from "./film-props/film-prop-model";
import type { FilmObjectRenderer } from "./film-props/filmObjectRenderer";
import type { SampleOptions } from "./frame-sampler";
import { filmMotion, KeyFrameControl } from "./key-frame-control";
import { holdForWarmUp } from "./warm-up-first";
import "../testing/pointer-events";

// The film strip's sampler: each run is recorded with the times it asks for (for a 10 s video)
// and the indexes it drew, and answers one data URL per time naming the URL and the second,
// handing each on as drawn and, like the real one, drawing only the frames it is not given.
// With `stopAfter` set a run draws up to that index and then waits until it is cancelled; with
// `failAt` it fails there.
const samples = vi.hoisted(() => ({
  runs: [] as { url: string; times: number[]; drew: number[] }[],
  stopAfter: undefined as number | undefined,
  failAt: undefined as number | undefined,
}));
vi.mock("./frame-sampler", async (original) => {
  const actual = await original<typeof import("./frame-sampler")>();
  const sampleFrames = async (url: string, options: SampleOptions, frames: (string | undefined)[] = []) => {
    const times = options.times(10);
    const run = { url, times, drew: [] as number[] };
    samples.runs.push(run);
    for (const [i, t] of times.entries()) {
      if (frames[i]) continue;
      if (i === samples.failAt) throw new actual.FrameSampleError();
      if (i === samples.stopAfter) {
        await new Promise((resolve) => options.signal.addEventListener("abort", resolve));
        throw new actual.FrameSampleError();
      }
      frames[i] = `data:image/jpeg;${url}@${t.toFixed(2)}`;
      run.drew.push(i);
      options.onFrame?.(i, frames[i]);
    }
    return frames as string[];
  };
  return {
    ...actual,
    sampleFrames,
    sampleFramesRetrying: (url: string, options: SampleOptions, _sample: unknown, frames?: (string | undefined)[]) =>
      actual.sampleFramesRetrying(url, options, sampleFrames, frames),
  };
});

// The props' renderer: by default it cannot be made (no WebGL here), so both props fall back.
const creation = { next: (): Promise<FilmObjectRenderer> => Promise.reject(new Error("no WebGL")) };
filmRendererSource.load = async () => ({ createFilmObjectRenderer: () => creation.next() });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  samples.runs.length = 0;
  samples.stopAfter = undefined;
  samples.failAt = undefined;
  creation.next = () => Promise.reject(new Error("no WebGL"));
});

const phaseOf = (container: HTMLElement) => container.querySelector(".film-keyframe-control")?.getAttribute("data-phase");

const clip: SlotClip = {
  id: "copy",
  sourceClipId: "lib",
  sourcePath: "/v/a.mov",
  durationMs: 10000,
  targetSlotId: "full",
  startTimeMs: 0,
  crop: { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 },
  audioEnabled: false,
  coverTimeMs: 1500,
};

describe("KeyFrameControl", () => {
  it("steps the key frame by keys once a clip is shown", async () => {
    const onChange = vi.fn();
    const { container } = render(
      <KeyFrameControl clip={clip} coverTimeMs={1500} maximumCoverMs={2900} outputDurationMs={3000} playhead={0} reducedMotion onChange={onChange} onEditingChange={() => {}} />,
    );
    await vi.waitFor(() => expect(phaseOf(container)).toBe("ready"));
    expect(container.querySelectorAll('.film-object-model[data-model-status="fallback"]')).toHaveLength(2);
    const loupe = screen.getByRole("slider", { name: "Live Photo 关键帧" });
    expect(loupe.getAttribute("aria-valuetext")).toBe("1.5 秒");
    fireEvent.keyDown(loupe, { key: "ArrowRight", shiftKey: true });
    expect(onChange).toHaveBeenLastCalledWith(2000);
    fireEvent.keyDown(loupe, { key: "End" });
    expect(onChange).toHaveBeenLastCalledWith(2900);
    fireEvent.keyDown(loupe, { key: "ArrowLeft" });
    expect(onChange).toHaveBeenLastCalledWith(1400);
    expect(screen.getByText("关键帧 1.5s")).toBeTruthy();
  });

  it("is inert without a clip", () => {
    const onChange = vi.fn();
    render(<KeyFrameControl clip={null} coverTimeMs={1500} maximumCoverMs={2900} outputDurationMs={3000} playhead={0} reducedMotion onChange={onChange} onEditingChange={() => {}} />);
    const loupe = screen.getByRole("slider", { name: "Live Photo 关键帧" });
    fireEvent.keyDown(loupe, { key: "End" });
    expect(onChange).not.toHaveBeenCalled();
    expect(loupe.getAttribute("tabindex")).toBe("-1");
    expect(screen.getByText("选择画格后设置关键帧")).toBeTruthy();
  });

  it("keeps the film in the canister until both props report; a model that never comes falls back after 10 s", async () => {
    vi.useFakeTimers();
    creation.next = () => new Promise(() => {});
    const onChange = vi.fn();
    const { container } = render(
      <KeyFrameControl clip={clip} coverTimeMs={1500} maximumCoverMs={2900} outputDurationMs={3000} playhead={0} reducedMotion onChange={onChange} onEditingChange={() => {}} />,
    );
    await act(async () => vi.advanceTimersByTime(9_000));
    expect(phaseOf(container)).toBe("empty");
    const loupe = screen.getByRole("slider", { name: "Live Photo 关键帧" });
    fireEvent.keyDown(loupe, { key: "End" });
    expect(onChange).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(phaseOf(container)).toBe("ready");
    expect(container.querySelectorAll('.film-object-model[data-model-status="fallback"]')).toHaveLength(2);
    fireEvent.keyDown(loupe, { key: "End" });
    expect(onChange).toHaveBeenLastCalledWith(2900);
  });

  it("a grab of the loupe sends the key frame once and its release nothing; Shift across the whole axis moves it by a fifth of the duration", async () => {
    const onChange = vi.fn();
    const onEditingChange = vi.fn();
    const { container } = render(
      <KeyFrameControl clip={clip} coverTimeMs={1500} maximumCoverMs={2900} outputDurationMs={3000} playhead={0} reducedMotion onChange={onChange} onEditingChange={onEditingChange} />,
    );
    await vi.waitFor(() => expect(phaseOf(container)).toBe("ready"));
    vi.useFakeTimers();
    const frame = () => act(() => void vi.advanceTimersToNextFrame());
    // At the default 300 px the axis starts at 64 px and is 201.5 px wide; 1500 of 3000 ms is its middle.
    const axis = 201.5;
    const at = 64 + axis / 2;
    const loupe = screen.getByRole("slider", { name: "Live Photo 关键帧" });
    fireEvent.pointerDown(loupe, { pointerId: 1, button: 0, isPrimary: true, clientX: at });
    expect(onChange.mock.calls).toEqual([[1500]]);
    fireEvent.pointerUp(loupe, { pointerId: 1, clientX: at });
    await frame();
    expect(onChange.mock.calls).toEqual([[1500]]);
    expect(onEditingChange.mock.calls).toEqual([[true], [false]]);

    onChange.mockClear();
    fireEvent.pointerDown(loupe, { pointerId: 1, button: 0, isPrimary: true, clientX: at, shiftKey: true });
    fireEvent.pointerMove(loupe, { pointerId: 1, clientX: at + axis / 2, shiftKey: true });
    fireEvent.pointerMove(loupe, { pointerId: 1, clientX: at + axis, shiftKey: true });
    expect(screen.getByText("精细调节")).toBeTruthy();
    await frame();
    // One change for the two moves of one frame: the newest.
    expect(onChange.mock.calls).toEqual([[1500], [2100]]);
    fireEvent.pointerUp(loupe, { pointerId: 1, clientX: at + axis, shiftKey: true });
    await frame();
    expect(onChange).toHaveBeenCalledTimes(2);
  });

  it("samples the strip anew when the clip's start or the output duration changes", async () => {
    const moved = { ...clip, previewUrl: "http://x/strip.mp4" };
    const props = { coverTimeMs: 1500, maximumCoverMs: 2900, playhead: 0, reducedMotion: true, onChange: () => {}, onEditingChange: () => {} };
    const { container, rerender } = render(<KeyFrameControl {...props} clip={moved} outputDurationMs={3000} />);
    const firstFrame = () => container.querySelector(".film-keyframe-strip-viewport .film-keyframe-frames img")?.getAttribute("src");
    await vi.waitFor(() => expect(firstFrame()).toBe("data:image/jpeg;http://x/strip.mp4@0.00"));
    rerender(<KeyFrameControl {...props} clip={{ ...moved, startTimeMs: 3000 }} outputDurationMs={3000} />);
    await vi.waitFor(() => expect(samples.runs.at(-1)!.times[0]).toBe(3));
    expect(firstFrame()).toBe("data:image/jpeg;http://x/strip.mp4@3.00");
    expect(samples.runs.at(-1)!.times.map((t) => +t.toFixed(2))).toEqual([3, 3.33, 3.67, 4, 4.33, 4.67, 5, 5.33, 5.67, 6]);
    rerender(<KeyFrameControl {...props} clip={{ ...moved, startTimeMs: 3000 }} outputDurationMs={9000} />);
    await vi.waitFor(() => expect(samples.runs.at(-1)!.times.at(-1)).toBeCloseTo(9.96));
    await vi.waitFor(() => expect(container.querySelectorAll(".film-keyframe-strip-viewport .film-keyframe-frames img")[9]?.getAttribute("src")).toBe("data:image/jpeg;http://x/strip.mp4@9.96"));
    // Back to a strip already drawn: from the cache, without sampling.
    const runs = samples.runs.length;
    rerender(<KeyFrameControl {...props} clip={moved} outputDurationMs={3000} />);
    expect(firstFrame()).toBe("data:image/jpeg;http://x/strip.mp4@0.00");
    expect(samples.runs.length).toBe(runs);
  });

  it("shows the strip's frames as they are drawn, with placeholders for the rest", async () => {
    samples.stopAfter = 4;
    const props = { coverTimeMs: 1500, maximumCoverMs: 2900, playhead: 0, reducedMotion: true, onChange: () => {}, onEditingChange: () => {} };
    const { container } = render(<KeyFrameControl {...props} clip={{ ...clip, previewUrl: "http://x/partial.mp4" }} outputDurationMs={3000} />);
    const cells = () => [...container.querySelectorAll(".film-keyframe-strip-viewport .film-keyframe-frames > *")].map((cell) => cell.getAttribute("src") ?? "-");
    await vi.waitFor(() =>
      expect(cells()).toEqual(["0.00", "0.33", "0.67", "1.00"].map((t) => `data:image/jpeg;http://x/partial.mp4@${t}`).concat(Array(6).fill("-"))),
    );
  });

  it("samples only the start a drag rests on, not the ones it passed", async () => {
    const moving = { ...clip, previewUrl: "http://x/drag.mp4" };
    const props = { coverTimeMs: 0, maximumCoverMs: 900, outputDurationMs: 1000, playhead: 0, reducedMotion: true, onChange: () => {}, onEditingChange: () => {} };
    const { rerender } = render(<KeyFrameControl {...props} clip={moving} />);
    for (const startTimeMs of [100, 200, 300, 400]) rerender(<KeyFrameControl {...props} clip={{ ...moving, startTimeMs }} />);
    await vi.waitFor(() => expect(samples.runs.filter((r) => r.url === "http://x/drag.mp4").map((r) => r.times[0])).toEqual([0.4]));
  });
});

describe("KeyFrameControl film strip across timing changes", () => {
  const props = { coverTimeMs: 0, maximumCoverMs: 900, playhead: 0, reducedMotion: true, onChange: () => {}, onEditingChange: () => {} };
  const cellsOf = (container: HTMLElement) =>
    [...container.querySelectorAll(".film-keyframe-strip-viewport .film-keyframe-frames > *")].map((cell) => cell.getAttribute("src")?.replace(/^.*@/, "") ?? "-");
  const at = (...times: number[]) => times.map((t) => t.toFixed(2));
  const blank = (n: number) => Array<string>(n).fill("-");
  const lastRun = (url: string) => samples.runs.filter((r) => r.url === url).at(-1)!;
  // The props fall back, then the film is shown, then its sampling starts: each a turn of timers.
  const settle = async () => {
    for (let i = 0; i < 3; i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
  };

  it("keeps each cell's frame until its new one is drawn; a sampling that fails leaves placeholders where it drew nothing", async () => {
    vi.useFakeTimers();
    const shown = { ...clip, previewUrl: "http://x/keep.mp4" };
    const { container, rerender } = render(<KeyFrameControl {...props} clip={shown} outputDurationMs={3000} />);
    await settle();
    const thirds = at(0, 0.33, 0.67, 1, 1.33, 1.67, 2, 2.33, 2.67, 3);
    expect(cellsOf(container)).toEqual(thirds);

    // 5 s: the times of the first and fourth cells (0 and 1.67 s) were drawn and show at once;
    // the others keep their frames until redrawn.
    samples.stopAfter = 4;
    rerender(<KeyFrameControl {...props} clip={shown} outputDurationMs={5000} />);
    expect(cellsOf(container)).toEqual([...at(0, 0.33, 0.67, 1.67), ...thirds.slice(4)]);
    await act(async () => vi.advanceTimersByTimeAsync(300));
    expect(cellsOf(container)).toEqual([...at(0, 0.56, 1.11, 1.67), ...thirds.slice(4)]);
    expect(lastRun("http://x/keep.mp4").drew).toEqual([1, 2]);

    // The start moved: a run that gives up leaves no frame of another timing behind.
    samples.stopAfter = undefined;
    samples.failAt = 6;
    rerender(<KeyFrameControl {...props} clip={{ ...shown, startTimeMs: 1000 }} outputDurationMs={5000} />);
    await act(async () => vi.advanceTimersByTimeAsync(300));
    expect(cellsOf(container)).toEqual([...at(1, 1.56, 2.11, 2.67, 3.22, 3.78), ...at(2, 2.33, 2.67, 3)]);
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(cellsOf(container)).toEqual([...at(1, 1.56, 2.11, 2.67, 3.22, 3.78), ...blank(4)]);
  });

  // A strip drawn (or cut off after `cutAfter` frames), then shown in another way: what was
  // drawn for the same preview and source times shows at once, each other cell keeps what the
  // same clip showed there, and only the missing frames are drawn.
  it.each([
    {
      how: "the clip placed again after its strip was cut off",
      url: "http://x/again.mp4",
      first: { startTimeMs: 0, outputDurationMs: 3000 },
      cutAfter: 4,
      then: (c: SlotClip) => [
        { clip: null, outputDurationMs: 3000 },
        { clip: { ...c, id: "again" }, outputDurationMs: 3000 },
      ],
      atOnce: [...at(0, 0.33, 0.67, 1), ...blank(6)],
      drawn: [4, 5, 6, 7, 8, 9],
    },
    {
      how: "the start moved by whole frames",
      url: "http://x/moved.mp4",
      first: { startTimeMs: 0, outputDurationMs: 900 },
      cutAfter: undefined,
      then: (c: SlotClip) => [{ clip: { ...c, startTimeMs: 300 }, outputDurationMs: 900 }],
      atOnce: [...at(0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9), ...at(0.7, 0.8, 0.9)],
      drawn: [7, 8, 9],
    },
    {
      how: "the duration changed and changed back before its strip was whole",
      url: "http://x/back.mp4",
      first: { startTimeMs: 0, outputDurationMs: 3000 },
      cutAfter: 4,
      then: (c: SlotClip) => [
        { clip: c, outputDurationMs: 9000 },
        { clip: c, outputDurationMs: 3000 },
      ],
      atOnce: [...at(0, 0.33, 0.67, 1), ...blank(6)],
      drawn: [4, 5, 6, 7, 8, 9],
    },
  ])("shows frames already drawn at once: $how", async ({ url, first, cutAfter, then, atOnce, drawn }) => {
    vi.useFakeTimers();
    const shown = { ...clip, previewUrl: url, startTimeMs: first.startTimeMs };
    samples.stopAfter = cutAfter;
    const { container, rerender } = render(<KeyFrameControl {...props} clip={shown} outputDurationMs={first.outputDurationMs} />);
    await settle();
    samples.stopAfter = undefined;
    const runs = samples.runs.length;
    for (const step of then(shown)) rerender(<KeyFrameControl {...props} clip={step.clip} outputDurationMs={step.outputDurationMs} />);
    expect(cellsOf(container)).toEqual(atOnce);
    expect(samples.runs.length).toBe(runs);
    await act(async () => vi.advanceTimersByTimeAsync(300));
    expect(lastRun(url).drew).toEqual(drawn);
    expect(cellsOf(container)).not.toContain("-");
  });
});

describe("filmMotion", () => {
  // t in ms of the unroll (of 960/1.4): the canister seats by 200 ms, the film comes out from
  // 200 ms to about 671 ms and the lens opens from 300 ms to about 643 ms.
  it.each([
    [0, 0, 0, 0],
    [100, 0.5, 0, 0],
    [200, 1, 0, 0],
    [300, 1, 0.116, 0],
    [435.714, 1, 0.5, 0.346],
    [471.429, 1, 0.613, 0.5],
    [642.857, 1, 0.989, 1],
    [671.429, 1, 1, 1],
  ])("at %s ms: seat %s, unroll %s, reveal %s", (ms, seat, unroll, reveal) => {
    const m = filmMotion(ms / (960 / 1.4), 1);
    expect(m.seat).toBeCloseTo(seat, 2);
    expect(m.unroll).toBeCloseTo(unroll, 2);
    expect(m.reveal).toBeCloseTo(reveal, 2);
    expect(m.incomingOffset).toBeCloseTo(unroll - 1, 2);
  });

  it("uncovers the incoming track as the outgoing one slides away", () => {
    expect(filmMotion(1, 0)).toMatchObject({ incomingWidth: 0, outgoingOffset: 0 });
    expect(filmMotion(1, 0.5)).toMatchObject({ incomingWidth: 0.5, outgoingOffset: 0.5 });
    expect(filmMotion(1, 0.25).swap).toBeCloseTo(0.15625);
  });
});

describe("KeyFrameControl motion", () => {
  // At the default width of 300 px the film's resting key-frame position for 1500 of 3000 ms
  // is 64 + 0.5 × 201.5; the canister waits at the middle, 156.5 − 67/3 − 21.
  const middle = 156.5 + 67 / 3;
  const keyAt = (fraction: number) => 64 + fraction * 201.5;
  const left = (el: Element | null) => parseFloat((el as HTMLElement).style.left);
  const parts = (container: HTMLElement) => ({
    loupe: container.querySelector(".film-keyframe-viewer") as HTMLElement,
    canister: container.querySelector(".film-keyframe-cartridge") as HTMLElement,
    marker: container.querySelector(".film-keyframe-marker") as HTMLElement,
    lens: container.querySelector(".film-keyframe-lens") as HTMLElement,
  });
  const other: SlotClip = { ...clip, id: "other", targetSlotId: "right", coverTimeMs: 600, previewUrl: "http://x/other.mp4" };
  const advance = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

  async function mount(reducedMotion: boolean, first: SlotClip | null = { ...clip, previewUrl: "http://x/first.mp4" }) {
    vi.useFakeTimers();
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const onEditingChange = vi.fn();
    const view = (c: SlotClip | null, cover = c?.coverTimeMs ?? 1500) => (
      <KeyFrameControl clip={c} coverTimeMs={cover} maximumCoverMs={2900} outputDurationMs={3000} playhead={0} reducedMotion={reducedMotion} onChange={() => {}} onEditingChange={onEditingChange} />
    );
    const result = render(view(first));
    await advance(0);
    return { ...result, show: (c: SlotClip | null, cover?: number) => result.rerender(view(c, cover)), onEditingChange };
  }

  it("unrolls: the canister seats, the film comes out and the loupe moves onto the key frame while the lens opens", async () => {
    const { container } = await mount(false);
    const { loupe, canister, marker, lens } = parts(container);
    expect(phaseOf(container)).toBe("unrolling");
    expect(screen.getByText("展开胶片")).toBeTruthy();
    expect(left(canister)).toBeCloseTo(156.5 - 67 / 3 - 21, 1);
    expect(canister.style.transform).toBe("scale(0.7)");
    expect(left(loupe) + 31).toBeCloseTo(middle, 1);
    expect(marker.style.opacity).toBe("0");
    expect(screen.getByRole("slider").getAttribute("aria-disabled")).toBe("true");
    await advance(250);
    expect(left(canister)).toBe(20);
    expect(canister.style.transform).toBe("scale(1)");
    expect(left(loupe) + 31).toBeCloseTo(middle, 0);
    await advance(200);
    const between = left(loupe) + 31;
    expect(between).toBeLessThan(middle - 1);
    expect(between).toBeGreaterThan(keyAt(0.5) + 1);
    expect(Number(lens.style.opacity)).toBeGreaterThan(0.3);
    expect(Number(lens.style.opacity)).toBeLessThan(1);
    await advance(300);
    expect(phaseOf(container)).toBe("ready");
    expect(left(loupe) + 31).toBeCloseTo(keyAt(0.5), 1);
    expect(loupe.style.transform).toBe("scale(0.63)");
    expect(marker.style.opacity).toBe("1");
    expect(lens.style.opacity).toBe("1");
    expect(screen.getByText("关键帧 1.5s")).toBeTruthy();
  });

  it("swaps to another clip in 420 ms with the outgoing track sliding away, then rewinds when none is left", async () => {
    const { container, show } = await mount(false);
    await advance(800);
    expect(phaseOf(container)).toBe("ready");
    show(other);
    await advance(0);
    expect(phaseOf(container)).toBe("swapping");
    expect(screen.getByText("换卷")).toBeTruthy();
    const outgoing = () => container.querySelector(".film-keyframe-strip-viewport .film-keyframe-track.is-outgoing") as HTMLElement | null;
    expect(outgoing()).not.toBeNull();
    await advance(210);
    // Half way the loupe stands half way between the two key frames (1500 and 600 ms).
    expect(left(parts(container).loupe) + 31).toBeCloseTo(keyAt(0.35), 0);
    const shift = Number(/translateX\((.+)px\)/.exec(outgoing()!.style.transform)![1]);
    expect(shift / 225).toBeCloseTo(0.5, 1);
    const hidden = Number(/inset\(0 (.+)% 0 0\)/.exec((container.querySelector(".film-keyframe-strip-viewport .film-keyframe-incoming") as HTMLElement).style.clipPath)![1]);
    expect(hidden / 100).toBeCloseTo(1 - shift / 225, 5);
    await advance(250);
    expect(phaseOf(container)).toBe("ready");
    expect(outgoing()).toBeNull();
    expect(left(parts(container).loupe) + 31).toBeCloseTo(keyAt(0.2), 1);
    show(null);
    await advance(0);
    expect(phaseOf(container)).toBe("rewinding");
    expect(screen.getByText("收卷")).toBeTruthy();
    // The leaving clip stays drawn, at its own key frame, while it goes back into the canister.
    expect(container.querySelector(".film-keyframe-strip-viewport .film-keyframe-track")).not.toBeNull();
    await advance(700);
    expect(phaseOf(container)).toBe("empty");
    expect(container.querySelector(".film-keyframe-strip-viewport .film-keyframe-track")).toBeNull();
    expect(left(parts(container).loupe) + 31).toBeCloseTo(middle, 1);
  });

  it("a new clip during a drag ends the drag", async () => {
    const { container, show, onEditingChange } = await mount(false);
    await advance(800);
    const loupe = parts(container).loupe;
    fireEvent.pointerDown(loupe, { pointerId: 1, button: 0, isPrimary: true, clientX: 100 });
    expect(container.querySelector(".film-keyframe-control")!.className).toContain("is-dragging");
    show(other);
    await advance(0);
    expect(onEditingChange).toHaveBeenLastCalledWith(false);
    expect(container.querySelector(".film-keyframe-control")!.className).not.toContain("is-dragging");
  });

  it("lets go of the lens's player when its clip goes, and keeps it while the clip stays", async () => {
    const { container, show } = await mount(true);
    const lensVideo = () => parts(container).lens.querySelector("video");
    const first = lensVideo()!;
    expect(first.getAttribute("src")).toBe("http://x/first.mp4");
    show({ ...clip, previewUrl: "http://x/first.mp4" }, 2000);
    await advance(0);
    expect(lensVideo()).toBe(first);
    expect(first.getAttribute("src")).toBe("http://x/first.mp4");
    show(other);
    await advance(0);
    const second = lensVideo()!;
    expect(second.getAttribute("src")).toBe("http://x/other.mp4");
    // A detached element keeps its player until collected: the web view runs out of players.
    expect([first.isConnected, first.hasAttribute("src")]).toEqual([false, false]);
    show(null);
    await advance(0);
    expect([second.isConnected, second.hasAttribute("src")]).toEqual([false, false]);
  });

  it("loads a new clip's lens only once the stage has warmed up that clip's player", async () => {
    const { container, show } = await mount(true);
    const lensVideo = () => parts(container).lens.querySelector("video");
    const letGo = holdForWarmUp();
    try {
      show(other);
      await advance(0);
      expect(lensVideo()?.getAttribute("src") ?? null).toBeNull();
    } finally {
      letGo();
    }
    await advance(0);
    expect(lensVideo()?.getAttribute("src")).toBe("http://x/other.mp4");
    // Loaded, it stays through a later warm-up.
    const again = holdForWarmUp();
    await advance(0);
    expect(lensVideo()?.getAttribute("src")).toBe("http://x/other.mp4");
    again();
  });

  it("with reduced motion swaps and rewinds at once", async () => {
    const { container, show } = await mount(true);
    expect(phaseOf(container)).toBe("ready");
    expect(left(parts(container).loupe) + 31).toBeCloseTo(keyAt(0.5), 1);
    show(other);
    await advance(0);
    expect(phaseOf(container)).toBe("ready");
    expect(container.querySelector(".film-keyframe-track.is-outgoing")).toBeNull();
    expect(left(parts(container).loupe) + 31).toBeCloseTo(keyAt(0.2), 1);
    show(null);
    await advance(0);
    expect(phaseOf(container)).toBe("empty");
    expect(left(parts(container).loupe) + 31).toBeCloseTo(middle, 1);
  });

  it("the lens magnifies the strip under the loupe while the film moves, and holds the preview at start + key frame once ready", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockReturnValue(4);
    vi.spyOn(HTMLMediaElement.prototype, "duration", "get").mockReturnValue(10);
    const seeks: number[] = [];
    vi.spyOn(HTMLMediaElement.prototype, "currentTime", "set").mockImplementation((t: number) => void seeks.push(t));
    const { container, show } = await mount(false, { ...clip, startTimeMs: 2000, previewUrl: "http://x/lens.mp4" });
    const lens = parts(container).lens;
    await advance(400);
    const copy = lens.querySelector(".film-keyframe-lens-strip") as HTMLElement;
    expect(copy.querySelector(".film-keyframe-track .film-keyframe-frames")).not.toBeNull();
    const x = left(parts(container).loupe) + 31;
    const [dx, dy, scale] = /translate\((.+)px, (.+)px\) scale\((.+)\)/.exec(copy.style.transform)!.slice(1).map(Number);
    // The strip point under the loupe's centre lands in the middle of the 31.2 px lens.
    expect(dx + scale * (x - 53)).toBeCloseTo(15.6, 5);
    expect(dy + scale * 16).toBeCloseTo(15.6, 5);
    expect(scale).toBe(2.2);
    expect(lens.querySelector("video")).toBeNull();
    await advance(400);
    expect(phaseOf(container)).toBe("ready");
    const video = lens.querySelector("video")!;
    expect(video.getAttribute("src")).toBe("http://x/lens.mp4");
    expect(video.muted).toBe(true);
    expect(lens.querySelector(".film-keyframe-lens-strip")).toBeNull();
    await advance(20);
    expect(seeks).toEqual([3.5]);
    show({ ...clip, startTimeMs: 2000, previewUrl: "http://x/lens.mp4" }, 2900);
    await advance(20);
    expect(seeks).toEqual([3.5, 4.9]);
  });
});
