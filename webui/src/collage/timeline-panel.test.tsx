import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SlotClip } from "./editor-state";
import { TimelinePanel } from "./timeline-panel";

afterEach(cleanup);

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
