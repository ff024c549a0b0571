import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { assignClip, initialEditorState, slotClips } from "./editor-state";
import { PreviewStage, type KeyFrameControlProps, type PreviewStageProps } from "./preview-stage";
import { templateById } from "./templates";
import { ThumbnailCache, thumbnails } from "../library/thumbnails";
import "../testing/pointer-events";
import { isWarming } from "./preview-playback";
import { warmUpHeld } from "./warm-up-first";

beforeEach(() => {
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** Videos with their data and a ten-second length; every seek is recorded by element, and each
 * video reads the time it was last set to. */
function mediaWithSeeks() {
  vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockReturnValue(4);
  vi.spyOn(HTMLMediaElement.prototype, "duration", "get").mockReturnValue(10);
  const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.resolve());
  const times = new WeakMap<HTMLMediaElement, number>();
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "get").mockImplementation(function (this: HTMLMediaElement) {
    return times.get(this) ?? 0;
  });
  const seeks: string[] = [];
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "set").mockImplementation(function (this: HTMLMediaElement, t: number) {
    seeks.push(`${this.className} ${t}`);
    times.set(this, t);
  });
  return { play, seeks, times };
}

/** Lets timers and animation frames run for `ms`. */
const pass = (ms: number) =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, ms));
  });
/** Lets timers and animation frames run until `done()` holds, or 3 s: a crowded machine runs them late. */
async function passUntil(done: () => boolean) {
  for (let waited = 0; waited < 3000 && !done(); waited += 50) await pass(50);
}

function stage(overrides: Partial<PreviewStageProps> = {}) {
  let state = { ...initialEditorState(), settings: { ...initialEditorState().settings, templateId: "side-2" } };
  state = assignClip(state, "right", { id: "lib", sourcePath: "/v/a.mov", name: "a.mov", durationMs: 1200, width: 1080, height: 1920, coverPhotoUrl: "http://x/c.jpg", coverPhotoPath: "/v/c.jpg", previewUrl: "http://x/a.mov" }, () => "copy");
  let control: KeyFrameControlProps | undefined;
  const callbacks = {
    onSelectSlot: vi.fn(),
    onDropSource: vi.fn(),
    onClearSlot: vi.fn(),
    onCropChange: vi.fn(),
    onScaleChange: vi.fn(),
    onAudioEnabledChange: vi.fn(),
    onReplaceCoverPhoto: vi.fn(),
    onClearCoverPhoto: vi.fn(),
    onDropCoverPhoto: vi.fn(),
    onCoverTimeChange: vi.fn(),
  };
  const element = (more: Partial<PreviewStageProps> = {}) => (
    <PreviewStage
      clips={slotClips(state)}
      template={templateById("side-2")}
      canvasWidth={1080}
      canvasHeight={1920}
      selectedSlotId={null}
      selectedSourceId={null}
      pointerDropTargetSlotId={null}
      isSourceDragging={false}
      isTimelineEditing={false}
      coverTimeMs={1100}
      outputDurationMs={3000}
      desktop
      renderKeyFrameControl={(props) => {
        control = props;
        return null;
      }}
      {...callbacks}
      {...overrides}
      {...more}
    />
  );
  const view = render(element());
  return { callbacks, control: () => control!, rerender: (more: Partial<PreviewStageProps>) => view.rerender(element(more)) };
}

/** The web view's presented frames, told when the test says (`present`); `steady` makes a run of
 * frames at 30 a second. `restore` takes the frame callbacks away again. */
function presentedFrames() {
  const waiting = new Map<HTMLVideoElement, Array<(now: number, frame: VideoFrameCallbackMetadata) => void>>();
  Object.defineProperty(HTMLVideoElement.prototype, "requestVideoFrameCallback", {
    value(this: HTMLVideoElement, callback: (now: number, frame: VideoFrameCallbackMetadata) => void) {
      waiting.set(this, [...(waiting.get(this) ?? []), callback]);
      return 1;
    },
    configurable: true,
  });
  Object.defineProperty(HTMLVideoElement.prototype, "cancelVideoFrameCallback", { value() {}, configurable: true });
  /** Frames [ms, media s] presented by a video, one after another. */
  const present = (video: HTMLVideoElement, frames: Array<[number, number]>) =>
    act(() => {
      for (const [at, mediaTime] of frames) {
        const callbacks = waiting.get(video) ?? [];
        waiting.delete(video);
        for (const callback of callbacks) callback(at, { mediaTime } as VideoFrameCallbackMetadata);
      }
    });
  const steady = (from: number, fromS: number, count: number) => Array.from({ length: count }, (_, k): [number, number] => [from + (k * 1000) / 30, fromS + k / 30]);
  const restore = () => {
    delete (HTMLVideoElement.prototype as { requestVideoFrameCallback?: unknown }).requestVideoFrameCallback;
    delete (HTMLVideoElement.prototype as { cancelVideoFrameCallback?: unknown }).cancelVideoFrameCallback;
  };
  return { present, steady, restore };
}

/** Players whose seeks and presented frames the test tells, and how often each was asked to play. */
function playersTold() {
  const { play } = mediaWithSeeks();
  const plays = (video: HTMLVideoElement) => play.mock.contexts.filter((c) => c === video).length;
  return { ...presentedFrames(), plays };
}

/** Players that play and pause, whose seeks and presented frames the test tells. */
function playersThatPause() {
  const { play, seeks } = mediaWithSeeks();
  const playing = new WeakSet<HTMLMediaElement>();
  play.mockImplementation(function (this: HTMLMediaElement) {
    playing.add(this);
    return Promise.resolve();
  });
  let pausedAt = 0;
  const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
    if (playing.delete(this)) pausedAt = performance.now();
  });
  vi.spyOn(HTMLMediaElement.prototype, "paused", "get").mockImplementation(function (this: HTMLMediaElement) {
    return !playing.has(this);
  });
  return { play, seeks, pause, pausedAt: () => pausedAt, ...presentedFrames() };
}

/** The stage with one clip, its motion video warmed up and paused on its start. */
async function warmedStage({ play, present, steady }: ReturnType<typeof playersThatPause>) {
  stage();
  const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
  const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
  await passUntil(() => play.mock.contexts.includes(motion));
  present(motion, steady(0, 0, 17));
  await passUntil(() => !isWarming(motion) && motion.paused);
  return { region, motion };
}

describe("the stage", () => {
  it("lets go of the players of a replaced clip, and keeps them through re-renders", async () => {
    const state = (previewUrl: string) =>
      slotClips(
        assignClip({ ...initialEditorState(), settings: { ...initialEditorState().settings, templateId: "single" } }, "full",
          { id: "lib", sourcePath: "/v/a.mov", name: "a.mov", durationMs: 3000, width: 1920, height: 1080, previewUrl }, () => "copy"),
      );
    const props = (previewUrl: string): PreviewStageProps => ({
      clips: state(previewUrl),
      template: templateById("single"),
      canvasWidth: 1080,
      canvasHeight: 1920,
      selectedSlotId: null,
      selectedSourceId: null,
      pointerDropTargetSlotId: null,
      isSourceDragging: false,
      isTimelineEditing: false,
      coverTimeMs: 1500,
      outputDurationMs: 3000,
      desktop: true,
      renderKeyFrameControl: () => null,
      onSelectSlot: vi.fn(), onDropSource: vi.fn(), onClearSlot: vi.fn(), onCropChange: vi.fn(), onScaleChange: vi.fn(),
      onAudioEnabledChange: vi.fn(), onReplaceCoverPhoto: vi.fn(), onClearCoverPhoto: vi.fn(), onDropCoverPhoto: vi.fn(), onCoverTimeChange: vi.fn(),
    });
    const view = render(<PreviewStage {...props("http://x/a.mov")} />);
    const first = Array.from(document.querySelectorAll("video"));
    expect(first).toHaveLength(2);
    view.rerender(<PreviewStage {...props("http://x/a.mov")} outputDurationMs={2000} />);
    await Promise.resolve();
    expect(first.every((v) => v.isConnected && v.getAttribute("src") === "http://x/a.mov")).toBe(true);
    view.rerender(<PreviewStage {...props("http://x/b.mov")} />);
    await Promise.resolve();
    expect(first.map((v) => [v.isConnected, v.hasAttribute("src")])).toEqual([[false, false], [false, false]]);
    expect(Array.from(document.querySelectorAll("video")).map((v) => v.getAttribute("src"))).toEqual(["http://x/b.mov", "http://x/b.mov"]);
  });

  it("names its cells and rests on the cover", () => {
    stage();
    expect(screen.getByRole("button", { name: "左侧画面，空画格" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "右侧画面，已放入 a.mov" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "拼贴预览，按住空白处播放" }).dataset.playback).toBe("cover");
  });

  it("moves the key frame of the shown clip onto the grid within its limit, dropping its cover picture", () => {
    const { callbacks, control } = stage();
    expect(control().clip?.id).toBe("copy");
    expect(control().maximumCoverMs).toBe(1100);
    control().onChange(1449);
    expect(callbacks.onCoverTimeChange).toHaveBeenLastCalledWith(1100);
    control().onChange(349);
    expect(callbacks.onCoverTimeChange).toHaveBeenLastCalledWith(300);
    expect(callbacks.onClearCoverPhoto).toHaveBeenCalledWith("right");
    expect(callbacks.onSelectSlot).toHaveBeenCalledWith("right");
  });

  it("offers the selected slot's sound, cover and clear actions with their labels", () => {
    const { callbacks } = stage({ selectedSlotId: "right" });
    fireEvent.click(screen.getByRole("button", { name: "开启右侧画面原声" }));
    expect(callbacks.onAudioEnabledChange).toHaveBeenCalledWith("right", true);
    fireEvent.click(screen.getByRole("button", { name: "恢复视频关键帧" }));
    expect(callbacks.onClearCoverPhoto).toHaveBeenCalledWith("right");
    fireEvent.click(screen.getByRole("button", { name: "清空右侧画面" }));
    expect(callbacks.onClearSlot).toHaveBeenCalledWith("right");
    expect(screen.getByText("100%")).toBeTruthy();
    expect((screen.getByRole("button", { name: "缩小画面" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("moves a focused cell's crop with the arrow keys and clears it with Delete", () => {
    const { callbacks } = stage({ selectedSlotId: "right" });
    const cell = screen.getByRole("button", { name: "右侧画面，已放入 a.mov" });
    fireEvent.keyDown(cell, { key: "ArrowRight", shiftKey: true });
    expect(callbacks.onCropChange).toHaveBeenLastCalledWith("right", 0.55, 0.5);
    fireEvent.keyDown(cell, { key: "ArrowUp" });
    expect(callbacks.onCropChange).toHaveBeenLastCalledWith("right", 0.5, 0.485);
    fireEvent.keyDown(cell, { key: "Delete" });
    expect(callbacks.onClearSlot).toHaveBeenCalledWith("right");
  });

  it("rests with the key frame on the cover-frame video and the motion video on its start; a settle shows the key frame, and the motion goes back to its start under it", async () => {
    const { seeks, times } = mediaWithSeeks();
    stage();
    const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
    const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
    const cover = region.querySelector("video.cover-frame-video") as HTMLVideoElement;
    expect([motion.currentTime, cover.currentTime]).toEqual([0, 1.1]);
    seeks.length = 0;
    fireEvent.keyDown(document.body, { key: " " });
    expect(region.dataset.playback).toBe("playing");
    // Already on its start, the motion video needs no seek to play.
    expect(seeks).toEqual([]);
    times.set(motion, 2);
    await passUntil(() => region.classList.contains("motion-shown"));
    fireEvent.keyDown(document.body, { key: " " });
    expect(region.dataset.playback).toBe("settling");
    expect(seeks).toEqual([]);
    await passUntil(() => region.dataset.playback === "cover");
    expect(region.dataset.playback).toBe("cover");
    expect(seeks).toEqual(["motion-preview-video 0"]);
    expect([motion.currentTime, cover.currentTime]).toEqual([0, 1.1]);
  });

  it("returns to the key frame, playhead included, when a player refuses to play", async () => {
    const { play } = mediaWithSeeks();
    play.mockImplementation(() => Promise.reject(new DOMException("no decoder", "NotSupportedError")));
    stage();
    const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
    expect(region.dataset.playhead).toBe("0.367");
    fireEvent.keyDown(document.body, { key: " " });
    expect(region.dataset.playback).toBe("playing");
    await passUntil(() => region.dataset.playback === "cover");
    expect(play).toHaveBeenCalled();
    expect(region.dataset.playback).toBe("cover");
    expect(region.dataset.playhead).toBe("0.367");
  });

  it("rests on the key frame while an export dialog covers it; a replay due when it opened does not play when it closes", async () => {
    const { play, seeks, times } = mediaWithSeeks();
    const { rerender } = stage();
    const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
    fireEvent.keyDown(document.body, { key: " " });
    expect(region.dataset.playback).toBe("playing");
    times.set(region.querySelector("video.motion-preview-video")!, 0.5);
    times.set(region.querySelector("video.cover-frame-video")!, 0);
    seeks.length = 0;
    // A change (here the duration) makes a replay due, and the export opens before it plays.
    rerender({ outputDurationMs: 2000 });
    rerender({ outputDurationMs: 2000, isExportOpen: true });
    expect(region.dataset.playback).toBe("cover");
    expect(seeks.slice(-2).sort()).toEqual(["cover-frame-video 1.1", "motion-preview-video 0"]);
    const plays = play.mock.calls.length;
    rerender({ outputDurationMs: 2000, isExportOpen: false });
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    expect(region.dataset.playback).toBe("cover");
    expect(play.mock.calls.length).toBe(plays);
  });
  it("shows a new cell its card's picture over its videos, where that part of the frame lies, until the cover-frame video shows the key frame; a clip placed again shows it again", async () => {
    vi.spyOn(thumbnails, "cached").mockImplementation((url) => (url === "http://x/a.mov" ? "data:image/jpeg;base64,card" : undefined));
    let ready = 0;
    let seeking = false;
    vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockImplementation(() => ready);
    vi.spyOn(HTMLMediaElement.prototype, "seeking", "get").mockImplementation(() => seeking);
    const { rerender } = stage();
    const cell = () => screen.getByRole("button", { name: /^右侧画面/ });
    const picture = () => cell().querySelector("img.slot-placeholder") as HTMLImageElement | null;
    expect(picture()?.getAttribute("src")).toBe("data:image/jpeg;base64,card");
    const cover = cell().querySelector("video.cover-frame-video")!;
    expect(cover.compareDocumentPosition(picture()!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // In the cell's pixels (half of a 1080 × 1920 canvas): the card picture's 124:98, centred on
    // the video, as wide as the video (a portrait frame shows its full width on the card).
    const box = (element: Element) => {
      const style = (element as HTMLElement).style;
      const [left, top, width, height] = [style.left, style.top, style.width, style.height].map((v) => parseFloat(v) / 100);
      return { left: left * 540, top: top * 1920, width: width * 540, height: height * 1920 };
    };
    const shown = box(picture()!);
    const video = box(cover);
    expect(shown.width / shown.height).toBeCloseTo(124 / 98, 6);
    expect(shown.width).toBeCloseTo(video.width, 6);
    expect(shown.left + shown.width / 2).toBeCloseTo(video.left + video.width / 2, 6);
    expect(shown.top + shown.height / 2).toBeCloseTo(video.top + video.height / 2, 6);

    // The first frame is there while the seek to the key frame still runs: the picture stays.
    ready = 2;
    seeking = true;
    fireEvent.loadedData(cover);
    await pass(100);
    expect(picture()).not.toBeNull();
    seeking = false;
    fireEvent.seeked(cover);
    await passUntil(() => picture() === null);
    expect(picture()).toBeNull();
    expect(cell().querySelector(".slot-placeholder-backdrop")).toBeNull();

    // Emptied and filled again with the same clip: new videos, and the picture until they show.
    ready = 0;
    rerender({ clips: [null, null] });
    rerender({});
    expect(picture()?.getAttribute("src")).toBe("data:image/jpeg;base64,card");
  });

  it("keeps the card's picture until the cover-frame video has presented a frame, where the web view tells of presented frames", async () => {
    vi.spyOn(thumbnails, "cached").mockReturnValue("data:image/jpeg;base64,card");
    vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockReturnValue(2);
    vi.spyOn(HTMLMediaElement.prototype, "seeking", "get").mockReturnValue(false);
    const presented = new Map<HTMLVideoElement, Array<(now: number, frame: VideoFrameCallbackMetadata) => void>>();
    Object.defineProperty(HTMLVideoElement.prototype, "requestVideoFrameCallback", {
      value(this: HTMLVideoElement, callback: (now: number, frame: VideoFrameCallbackMetadata) => void) {
        presented.set(this, [...(presented.get(this) ?? []), callback]);
        return 1;
      },
      configurable: true,
    });
    Object.defineProperty(HTMLVideoElement.prototype, "cancelVideoFrameCallback", { value() {}, configurable: true });
    try {
      stage();
      const cell = screen.getByRole("button", { name: /^右侧画面/ });
      const cover = cell.querySelector("video.cover-frame-video") as HTMLVideoElement;
      // Its data and its seek are there, and no frame has reached the web view's screen yet.
      fireEvent.loadedData(cover);
      fireEvent.seeked(cover);
      await pass(100);
      expect(cell.querySelector("img.slot-placeholder")).not.toBeNull();
      act(() => presented.get(cover)!.forEach((callback) => callback(0, { mediaTime: cover.currentTime } as VideoFrameCallbackMetadata)));
      await passUntil(() => !cell.querySelector("img.slot-placeholder, .slot-placeholder-blank"));
      expect(cell.querySelector("img.slot-placeholder, .slot-placeholder-blank")).toBeNull();
    } finally {
      delete (HTMLVideoElement.prototype as { requestVideoFrameCallback?: unknown }).requestVideoFrameCallback;
      delete (HTMLVideoElement.prototype as { cancelVideoFrameCallback?: unknown }).cancelVideoFrameCallback;
    }
  });

  it("replays a slot that takes another clip only once the new clip's own motion video has its data", async () => {
    // The videos of the clip first placed have their data; the new clip's come when the test says.
    const { play } = mediaWithSeeks();
    const loaded = new WeakSet<HTMLMediaElement>();
    vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockImplementation(function (this: HTMLMediaElement) {
      return this.getAttribute("src") === "http://x/a.mov" || loaded.has(this) ? 4 : 0;
    });
    const { rerender } = stage();
    await pass(250);
    const other = assignClip(
      { ...initialEditorState(), settings: { ...initialEditorState().settings, templateId: "side-2" } },
      "right",
      { id: "lib2", sourcePath: "/v/b.mov", name: "b.mov", durationMs: 5000, width: 1920, height: 1080, previewUrl: "http://x/b.mov" },
      () => "copy2",
    );
    rerender({ clips: slotClips(other) });
    const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
    const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
    await pass(400);
    expect(region.dataset.playback).toBe("cover");
    expect(play).not.toHaveBeenCalled();
    loaded.add(motion);
    fireEvent.loadedData(motion);
    await passUntil(() => play.mock.contexts.includes(motion));
    expect(play.mock.contexts).toContain(motion);
  });

  it("shows a clip dropped before its card has a picture as the card's blank look, then the card's picture as soon as the card draws it, until the key frame", async () => {
    // The card's extraction, answered when the test says; the stage itself never asks for one.
    let draw: ((picture: string | null) => void) | undefined;
    const extract = vi.fn((_url: string, _signal: AbortSignal) => new Promise<string | null>((resolve) => (draw = resolve)));
    const cache = new ThumbnailCache(extract);
    let ready = 0;
    vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockImplementation(() => ready);
    vi.spyOn(HTMLMediaElement.prototype, "seeking", "get").mockReturnValue(false);
    stage({ thumbnailCache: cache });
    const cell = () => screen.getByRole("button", { name: /^右侧画面/ });
    const blank = () => cell().querySelector(".slot-placeholder-blank .clip-thumb-placeholder");
    const picture = () => cell().querySelector("img.slot-placeholder")?.getAttribute("src") ?? null;
    expect(blank()).not.toBeNull();
    expect(picture()).toBeNull();
    expect(extract).not.toHaveBeenCalled();

    // The card comes into view and draws its picture: the cell shows it at once.
    cache.request("http://x/a.mov", () => {});
    expect(extract).toHaveBeenCalledTimes(1);
    await act(async () => {
      draw!("data:image/jpeg;base64,card");
      await Promise.resolve();
    });
    expect(picture()).toBe("data:image/jpeg;base64,card");
    expect(cell().querySelector(".slot-placeholder-backdrop")?.getAttribute("src")).toBe("data:image/jpeg;base64,card");

    // The key frame: every stand-in gives way.
    ready = 2;
    fireEvent.loadedData(cell().querySelector("video.cover-frame-video")!);
    const standIns = () => cell().querySelector(".slot-placeholder-blank, img.slot-placeholder, .slot-placeholder-backdrop");
    await passUntil(() => !standIns());
    expect(standIns()).toBeNull();
  });

  it("keeps the key frames in view through a pass stopped before its pictures moved, and gives way to them once they move; Space before they move keeps the pass", async () => {
    const { times } = mediaWithSeeks();
    stage();
    const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
    const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
    const uncovered: boolean[] = [];
    new MutationObserver(() => uncovered.push(region.classList.contains("motion-shown"))).observe(region, { attributes: true, attributeFilter: ["class"] });
    const space = () => fireEvent.keyDown(document.body, { key: " " });

    // The player has not started: its picture stands on its start frame. A hold let go then
    // stops the pass; the key frames never gave way.
    fireEvent.pointerDown(region, { isPrimary: true, button: 0, pointerId: 1, clientX: 5, clientY: 5 });
    await passUntil(() => region.dataset.playback === "playing");
    fireEvent.pointerUp(region, { isPrimary: true, button: 0, pointerId: 1, clientX: 5, clientY: 5 });
    expect(region.dataset.playback).toBe("settling");
    await passUntil(() => region.dataset.playback === "cover");
    expect(region.dataset.playback).toBe("cover");
    expect(uncovered).not.toContain(true);

    // Space while nothing moves means play, however often: the pass waits on.
    space();
    await pass(100);
    space();
    space();
    await pass(100);
    expect(region.dataset.playback).toBe("playing");
    expect(region.classList.contains("motion-shown")).toBe(false);
    times.set(motion, 0.2);
    await passUntil(() => region.classList.contains("motion-shown"));
    expect(region.classList.contains("motion-shown")).toBe(true);
    // Once it moves, Space stops it.
    space();
    expect(region.dataset.playback).toBe("settling");
    expect(region.classList.contains("motion-shown")).toBe(false);
  });
  it("plays a new clip's motion video first by itself, muted under the key frames, and begins a pass only once it keeps pace; the other slots wait on their start frames, the replay and Space with them", async () => {
    const { present, steady, restore, plays } = playersTold();
    try {
      const { rerender } = stage();
      const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
      const motion = (slot: string) => region.querySelector(`[data-collage-slot-id="${slot}"] video.motion-preview-video`) as HTMLVideoElement;
      const first = motion("right");
      await passUntil(() => plays(first) === 1);
      expect(plays(first)).toBe(1);
      expect(first.muted).toBe(true);
      present(first, steady(0, 0, 17));
      await pass(50);

      // Another clip into the other cell: its player starts by itself, and no replay comes yet.
      let state = { ...initialEditorState(), settings: { ...initialEditorState().settings, templateId: "side-2" } };
      for (const [slot, name] of [["right", "a"], ["left", "b"]]) {
        state = assignClip(state, slot, { id: name, sourcePath: `/v/${name}.mov`, name: `${name}.mov`, durationMs: 5000, width: 1080, height: 1920, previewUrl: `http://x/${name}.mov` }, () => `copy-${name}`);
      }
      rerender({ clips: slotClips(state) });
      const added = motion("left");
      const asked = plays(first);
      await passUntil(() => plays(added) === 1);
      expect(plays(added)).toBe(1);
      expect(added.muted).toBe(true);
      // The replay is due once it has its data, and waits for it as a pass: the clock on 0, the
      // key frames in view and the slot that keeps pace on its start frame.
      await passUntil(() => region.dataset.playback === "playing");
      expect(region.dataset.playback).toBe("playing");

      // Space, twice, while it still stands on a frame, then skips: nothing moves yet, so the
      // pass is kept and waits on.
      fireEvent.keyDown(document.body, { key: " " });
      present(added, [[1000, 0], [1350, 0], [1383, 0.4], ...steady(1416, 0.5, 6)]);
      fireEvent.keyDown(document.body, { key: " " });
      await pass(300);
      expect(region.dataset.playback).toBe("playing");
      expect(region.dataset.playhead).toBe("0.000");
      expect(region.classList.contains("motion-shown")).toBe(false);
      expect(plays(first)).toBe(asked);

      // Steady for a third of a second: the pass asks both to play.
      present(added, steady(1700, 0.7, 12));
      await passUntil(() => plays(first) > asked);
      expect(plays(first)).toBeGreaterThan(asked);
      expect(plays(added)).toBeGreaterThan(1);
    } finally {
      // The stage lets go of its frame requests as it goes: gone first.
      cleanup();
      restore();
    }
  });

  it.each([
    { shown: "a frame past its window", lastS: 3.0, at: "presented", snapped: true },
    { shown: "its window's last frame", lastS: 2.97, at: "presented", snapped: false },
    { shown: "a time past its window", lastS: 3.2, at: "its current time", snapped: true },
    // Sought back to its last frame by the pass, the screen still on the frame before the seek.
    { shown: "a frame past its window", lastS: 3.1, at: "presented in the pass", snapped: true },
  ])("brings a cell's key frame in at once, not faded, where its motion video shows $shown as the stage settles ($at)", async ({ lastS, at, snapped }) => {
    const { play, times } = mediaWithSeeks();
    const { present, steady, restore } = presentedFrames();
    try {
      stage();
      const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
      const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
      const cover = region.querySelector("video.cover-frame-video") as HTMLVideoElement;
      await passUntil(() => play.mock.contexts.includes(motion));
      present(motion, steady(0, 0, 17));
      await pass(50);
      fireEvent.keyDown(document.body, { key: " " });
      await pass(50);
      expect(region.dataset.playback).toBe("playing");
      present(motion, [[1000, 0.5]]);
      await passUntil(() => region.classList.contains("motion-shown"));
      if (at === "presented in the pass") present(motion, [[2000, 2.9], [2033, lastS]]);
      // Stopped while the motion plays on: a late pause lets it run past its 3 s window.
      times.set(motion, { presented: 2.8, "its current time": lastS, "presented in the pass": 2.983 }[at]!);
      fireEvent.keyDown(document.body, { key: " " });
      expect(region.dataset.playback).toBe("settling");
      if (at === "presented") present(motion, [[3000, 2.9], [3033, lastS]]);
      expect("pastWindow" in cover.dataset).toBe(snapped);
      await passUntil(() => region.dataset.playback === "cover");
      expect(region.dataset.playback).toBe("cover");
      expect("pastWindow" in cover.dataset).toBe(false);
      // At rest the key frame shows whatever the motion video under it presents.
      present(motion, [[5000, 3.3]]);
      expect("pastWindow" in cover.dataset).toBe(false);
    } finally {
      cleanup();
      restore();
    }
  });

  it("takes the start frame a player hands on again as it starts for no motion: the key frames give way at the frame after it", async () => {
    const { times } = mediaWithSeeks();
    // Frames handed on, as the web view counts them.
    const counts = new WeakMap<HTMLVideoElement, number>();
    const quality = vi.fn(function (this: HTMLVideoElement) {
      return { totalVideoFrames: counts.get(this) ?? 0, droppedVideoFrames: 0 } as VideoPlaybackQuality;
    });
    Object.defineProperty(HTMLVideoElement.prototype, "getVideoPlaybackQuality", { value: quality, configurable: true });
    try {
      stage();
      const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
      const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
      fireEvent.keyDown(document.body, { key: " " });
      await pass(100);
      // The start frame again, with the player's clock already running.
      times.set(motion, 0.02);
      counts.set(motion, 1);
      await pass(100);
      expect(region.dataset.playback).toBe("playing");
      expect(region.classList.contains("motion-shown")).toBe(false);
      times.set(motion, 0.06);
      counts.set(motion, 2);
      await passUntil(() => region.classList.contains("motion-shown"));
      expect(region.classList.contains("motion-shown")).toBe(true);
    } finally {
      delete (HTMLVideoElement.prototype as { getVideoPlaybackQuality?: unknown }).getVideoPlaybackQuality;
    }
  });

  it("warms a clip's player up again once the stage rests, where something else took the stage meanwhile, and holds the page's other movie decoding until the pass after it has ended", async () => {
    const { present, steady, restore, plays } = playersTold();
    try {
      const { rerender } = stage();
      const region = screen.getByRole("region", { name: "拼贴预览，按住空白处播放" });
      const motion = region.querySelector("video.motion-preview-video") as HTMLVideoElement;
      await passUntil(() => plays(motion) === 1);
      expect(warmUpHeld()).toBe(true);
      // A card dragged over the stage: the warm-up stops; let go, it plays again.
      rerender({ isSourceDragging: true });
      await pass(50);
      expect(warmUpHeld()).toBe(false);
      rerender({ isSourceDragging: false });
      await passUntil(() => plays(motion) === 2);
      expect(plays(motion)).toBe(2);
      expect(warmUpHeld()).toBe(true);
      // Space before it keeps pace: the pass waits for it, and the hold lasts through the pass.
      fireEvent.keyDown(document.body, { key: " " });
      present(motion, steady(0, 0, 17));
      await passUntil(() => region.classList.contains("motion-shown"));
      expect(region.dataset.playback).toBe("playing");
      expect(warmUpHeld()).toBe(true);
      // Editing stops the pass: the stage rests, and the other work goes on.
      rerender({ isTimelineEditing: true });
      await pass(50);
      rerender({ isTimelineEditing: false });
      await passUntil(() => !warmUpHeld());
      expect([region.dataset.playback, warmUpHeld()]).toEqual(["cover", false]);
    } finally {
      cleanup();
      restore();
    }
  });

  it("asks a playing video to pause by its presented frames, in time for it to end on its window's last frame", async () => {
    const players = playersThatPause();
    const { present, restore, pause, pausedAt } = players;
    try {
      const { region, motion } = await warmedStage(players);
      // Its frames say it shows 2.5 s of its 3 s window: it is asked to pause half a frame after
      // its frame 87 comes, 0.42 s from now, going on to its last, 89; again in a pass after
      // one whose video stopped short and was sought on to its last frame (that seek's frame is
      // not how far a pause lets a video go on).
      for (const round of ["first", "after an end seek"]) {
        fireEvent.keyDown(document.body, { key: " " });
        await passUntil(() => !motion.paused);
        expect(motion.paused, round).toBe(false);
        pause.mockClear();
        const presentedAt = performance.now();
        present(motion, [[presentedAt, 2.5]]);
        await passUntil(() => motion.paused);
        expect(pause.mock.contexts, round).toContain(motion);
        expect(pausedAt() - presentedAt, round).toBeGreaterThan(380);
        fireEvent(motion, new Event("seeking"));
        present(motion, [[performance.now(), 2.983]]);
        await passUntil(() => region.getAttribute("data-playback") === "cover");
      }
    } finally {
      cleanup();
      restore();
    }
  });

  // Last: the movies whose end seek overshot are known to the page from then on.
  it("leaves a video that stopped short where it stands in later passes, where a seek on to its window's last frame showed a frame past it", async () => {
    const players = playersThatPause();
    const { seeks, present, restore } = players;
    try {
      const { region, motion } = await warmedStage(players);
      const endSeeks = () => seeks.filter((s) => s.includes("motion-preview-video") && Number(s.split(" ").at(-1)) > 2.9).length;
      for (const [round, sought] of [["first", 1], ["after that seek showed frame 90", 0]] as const) {
        fireEvent.keyDown(document.body, { key: " " });
        await passUntil(() => !motion.paused);
        seeks.length = 0;
        present(motion, [[performance.now(), 2.5]]);
        await passUntil(() => motion.paused);
        // Its pause came early: it stands on frame 84 as the clock reaches the end.
        present(motion, [[performance.now(), 2.8]]);
        await passUntil(() => endSeeks() > 0 || region.getAttribute("data-playback") !== "playing");
        expect(endSeeks(), round).toBe(sought);
        if (sought) {
          fireEvent(motion, new Event("seeking"));
          fireEvent(motion, new Event("seeked"));
          present(motion, [[performance.now(), 3.0]]);
        }
        await passUntil(() => region.getAttribute("data-playback") === "cover");
      }
    } finally {
      cleanup();
      restore();
    }
  });
});

