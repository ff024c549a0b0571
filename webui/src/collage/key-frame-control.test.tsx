import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SlotClip } from "./editor-state";
import { filmRendererSource } from "./film-props/film-prop-model";
import type { FilmObjectRenderer } from "./film-props/filmObjectRenderer";
import { KeyFrameControl } from "./key-frame-control";

// The props' renderer: by default it cannot be made (no WebGL here), so both props fall back.
const creation = { next: (): Promise<FilmObjectRenderer> => Promise.reject(new Error("no WebGL")) };
filmRendererSource.load = async () => ({ createFilmObjectRenderer: () => creation.next() });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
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
});
