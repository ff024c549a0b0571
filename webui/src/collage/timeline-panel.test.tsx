import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SlotClip } from "./editor-state";
import { TimelinePanel } from "./timeline-panel";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function slotClip(durationMs: number, startTimeMs = 0): SlotClip {
  return {
    id: "copy",
    sourceClipId: "lib",
    sourcePath: "/v/a.mov",
    name: "a.mov",
    codec: "h264",
    width: 1920,
    height: 1080,
    durationMs,
    targetSlotId: "full",
    startTimeMs,
    crop: { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 },
    audioEnabled: false,
    coverTimeMs: 1500,
  };
}

function panel(clip: SlotClip, duration: number) {
  const onChange = vi.fn();
  const onEditingChange = vi.fn();
  const view = render(<TimelinePanel clip={clip} outputDurationMs={duration} onChange={onChange} onEditingChange={onEditingChange} />);
  return { onChange, onEditingChange, view };
}

describe("TimelinePanel", () => {
  it("shows the tail fill of a short source", () => {
    panel(slotClip(2000), 3000);
    expect(screen.getByTitle("当前片段起止时间").textContent).toBe("0:00.0 — 0:02.0 · 末帧补齐 0:01.0");
    expect(screen.getByText("3.0 秒 · 补帧")).toBeTruthy();
    expect(screen.getByText("MOV · H264")).toBeTruthy();
  });

  it("lists a duration that is no preset first and sends a choice as a trailing change", () => {
    const { onChange } = panel(slotClip(10000, 500), 4200);
    const select = screen.getByRole("combobox", { name: "所有画格的 Live 时长" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["4.2 秒", "1.0 秒", "1.5 秒", "2.0 秒", "3.0 秒", "5.0 秒", "10.0 秒", "15.0 秒"]);
    fireEvent.change(select, { target: { value: "1000" } });
    expect(onChange).toHaveBeenCalledWith(500, 1000, "trailing");
  });

  it("steps the handles by keys with the landmark toast", () => {
    const { onChange } = panel(slotClip(10000, 2000), 3000);
    const trailing = screen.getByRole("slider", { name: "片段右侧手柄" });
    fireEvent.keyDown(trailing, { key: "ArrowRight", shiftKey: true });
    expect(onChange).toHaveBeenLastCalledWith(2000, 4000, "trailing");
    expect(document.querySelector(".timeline-duration-toast")?.textContent).toBe("Live 时长 3.9 秒");
    fireEvent.keyDown(trailing, { key: "End" });
    expect(onChange).toHaveBeenLastCalledWith(2000, 15000, "trailing");
    const leading = screen.getByRole("slider", { name: "片段左侧手柄" });
    fireEvent.keyDown(leading, { key: "ArrowLeft" });
    expect(onChange).toHaveBeenLastCalledWith(1900, 3100, "leading");
    fireEvent.keyDown(leading, { key: "Home" });
    expect(onChange).toHaveBeenLastCalledWith(0, 5000, "leading");
    fireEvent.keyDown(leading, { key: "x" });
    expect(onChange).toHaveBeenCalledTimes(4);
  });

  it("reports the end of editing when it goes away", () => {
    const { onEditingChange, view } = panel(slotClip(10000), 3000);
    view.unmount();
    expect(onEditingChange).toHaveBeenCalledWith(false);
  });

  it("zooms with Ctrl or ⌘ and the wheel, and leaves a plain wheel to the viewport", () => {
    panel(slotClip(10000), 3000);
    const viewport = document.querySelector(".timeline-viewport")!;
    const output = () => document.querySelector(".timeline-toolbar output")!.textContent;
    const wheel = (init: WheelEventInit) => {
      const event = new WheelEvent("wheel", { bubbles: true, cancelable: true, ...init });
      fireEvent(viewport, event);
      return event.defaultPrevented;
    };
    expect(wheel({ deltaY: -100 })).toBe(false);
    expect(output()).toBe("100%");
    expect(wheel({ deltaY: -100, ctrlKey: true })).toBe(true);
    expect(output()).toBe("108%");
    expect(wheel({ deltaY: -40, metaKey: true })).toBe(true);
    expect(output()).toBe("117%");
    for (let i = 0; i < 5; i += 1) wheel({ deltaY: 100, ctrlKey: true });
    expect(output()).toBe("100%");
    expect(screen.getByRole("button", { name: "缩小时间线" }).hasAttribute("disabled")).toBe(true);
  });

  // An 800 px viewport over a 10 s source: 1 px is 12.5 ms, the window 0–3 s spans 0–240 px.
  // jsdom has no PointerEvent; a mouse event of the same name carries what the panel reads.
  function pointerPanel(duration = 3000) {
    vi.useFakeTimers();
    const result = panel(slotClip(10000), duration);
    const viewport = document.querySelector(".timeline-viewport")!;
    Object.defineProperty(viewport, "clientWidth", { configurable: true, value: 800 });
    viewport.getBoundingClientRect = () => ({ left: 0, top: 0, right: 800, bottom: 94, width: 800, height: 94, x: 0, y: 0, toJSON: () => ({}) });
    const pointer = (target: Element, type: string, clientX: number) => fireEvent(target, new MouseEvent(type, { bubbles: true, button: 0, clientX }));
    const frame = () => act(() => void vi.advanceTimersToNextFrame());
    return { ...result, pointer, frame };
  }

  it("a press outside the window moves the start there at once; a plain click inside moves it to the clicked time", () => {
    const { onChange, pointer } = pointerPanel();
    const strip = document.querySelector(".filmstrip")!;
    pointer(strip, "pointerdown", 482);
    expect(onChange.mock.calls).toEqual([[6000, 3000, "move"]]);
    pointer(strip, "pointerup", 482);
    expect(onChange).toHaveBeenCalledTimes(1);
    const inside = document.querySelector(".selection-window")!;
    pointer(inside, "pointerdown", 98);
    expect(onChange).toHaveBeenCalledTimes(1);
    pointer(inside, "pointerup", 98);
    expect(onChange.mock.calls[1]).toEqual([1200, 3000, "move"]);
  });

  it("a handle drag sends the newest pointer position once per frame and the release's at once, nothing after", async () => {
    const { onChange, onEditingChange, pointer, frame } = pointerPanel();
    const handle = screen.getByRole("slider", { name: "片段右侧手柄" });
    pointer(handle, "pointerdown", 240);
    pointer(handle, "pointermove", 200);
    pointer(handle, "pointermove", 176);
    expect(onChange).not.toHaveBeenCalled();
    await frame();
    expect(onChange.mock.calls).toEqual([[0, 2200, "trailing"]]);
    pointer(handle, "pointermove", 168);
    pointer(handle, "pointerup", 160);
    expect(onChange.mock.calls).toEqual([
      [0, 2200, "trailing"],
      [0, 2000, "trailing"],
    ]);
    expect(onEditingChange).toHaveBeenLastCalledWith(false);
    await frame();
    await frame();
    expect(onChange).toHaveBeenCalledTimes(2);
  });

  it("ignores zoom requests while a drag runs", () => {
    panel(slotClip(10000), 3000);
    const viewport = document.querySelector(".timeline-viewport")!;
    Object.defineProperty(viewport, "clientWidth", { configurable: true, value: 800 });
    // jsdom has no PointerEvent; a mouse event of the same name carries what the panel reads.
    const pointer = (type: string) => fireEvent(document.querySelector(".selection-window")!, new MouseEvent(type, { bubbles: true, button: 0, clientX: 100 }));
    pointer("pointerdown");
    fireEvent(viewport, new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: -100, ctrlKey: true }));
    expect(document.querySelector(".timeline-toolbar output")!.textContent).toBe("100%");
    pointer("pointerup");
    fireEvent(viewport, new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: -100, ctrlKey: true }));
    expect(document.querySelector(".timeline-toolbar output")!.textContent).toBe("108%");
  });
});
