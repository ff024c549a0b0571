import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SlotClip } from "./editor-state";
import type { SampleOptions } from "./frame-sampler";
import { TimelinePanel } from "./timeline-panel";

// The thumbnails' sampler: a run hands on its first `drawn` frames (of a 6 s video), naming the
// URL and the second, then waits until it is cancelled.
const thumbnails = vi.hoisted(() => ({ drawn: 0 }));
vi.mock("./frame-sampler", async (original) => {
  const actual = await original<typeof import("./frame-sampler")>();
  return {
    ...actual,
    sampleFramesRetrying: async (url: string, options: SampleOptions) => {
      const times = options.times(6);
      for (const [i, t] of times.slice(0, thumbnails.drawn).entries()) options.onFrame?.(i, `${url}@${t.toFixed(2)}`);
      await new Promise((resolve) => options.signal.addEventListener("abort", resolve));
      throw new actual.FrameSampleError();
    },
  };
});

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

  it("shows the thumbnails as they are drawn, with placeholders for the rest", async () => {
    thumbnails.drawn = 3;
    panel({ ...slotClip(6900), previewUrl: "http://x/t.mp4" }, 3000);
    const cells = () => [...document.querySelectorAll(".filmstrip-frames > *")].map((cell) => cell.getAttribute("src") ?? "-");
    await vi.waitFor(() => expect(cells()).toEqual(["0.01", "0.30", "0.60"].map((t) => `http://x/t.mp4@${t}`).concat(Array(21).fill("-"))));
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

  // A panel whose changes come back as its props, as in the editor. The viewport is 800 px over
  // a 10 s source: while a drag runs the strip spans 10 + 14 s over 1920 px, 80 px a second.
  function LivePanel({ initialMs }: { initialMs: number }) {
    const [value, setValue] = useState({ start: 0, duration: initialMs });
    return <TimelinePanel clip={slotClip(10000, value.start)} outputDurationMs={value.duration} onChange={(start, duration) => setValue({ start, duration })} onEditingChange={() => {}} />;
  }
  type Step = ["key", string, boolean?] | ["drag", ...number[]] | ["choose", number];
  it.each([
    { name: "a key's toast goes when the next key moves the duration on", fromMs: 3800, steps: [["key", "ArrowRight"]], shown: "Live 时长 3.9 秒", then: [["key", "ArrowRight"]], after: "" },
    { name: "a step across the landmark keeps its toast with the duration it set", fromMs: 3000, steps: [["key", "ArrowRight", true]], shown: "Live 时长 3.9 秒", then: [], after: "Live 时长 3.9 秒" },
    { name: "a choice in the select takes a key's toast away", fromMs: 3800, steps: [["key", "ArrowRight"]], shown: "Live 时长 3.9 秒", then: [["choose", 5000]], after: "" },
    // Handle at 3.8 s = 304 px; 312 px is 3.9 s, 320 px is 4.0 s.
    { name: "a drag's toast stays while the drag runs and goes when it ends past the landmark", fromMs: 3800, steps: [["drag", 312, 320]], shown: "Live 时长 3.9 秒", then: [["drag"]], after: "" },
    { name: "a drag that ends on the landmark keeps its toast", fromMs: 3800, steps: [["drag", 312]], shown: "Live 时长 3.9 秒", then: [["drag"]], after: "Live 时长 3.9 秒" },
    { name: "a drag pushed past the longest keeps the limit's toast", fromMs: 14000, steps: [["drag", 1300]], shown: "Live 时长最长 15 秒", then: [["drag"]], after: "Live 时长最长 15 秒" },
  ] as { name: string; fromMs: number; steps: Step[]; shown: string; then: Step[]; after: string }[])("the landmark toast: $name", async ({ fromMs, steps, shown, then, after }) => {
    vi.useFakeTimers();
    render(<LivePanel initialMs={fromMs} />);
    const viewport = document.querySelector(".timeline-viewport")!;
    Object.defineProperty(viewport, "clientWidth", { configurable: true, value: 800 });
    viewport.getBoundingClientRect = () => ({ left: 0, top: 0, right: 800, bottom: 94, width: 800, height: 94, x: 0, y: 0, toJSON: () => ({}) });
    const handle = () => screen.getByRole("slider", { name: "片段右侧手柄" });
    const pointer = (type: string, clientX: number) => fireEvent(handle(), new MouseEvent(type, { bubbles: true, button: 0, clientX }));
    const toastText = () => document.querySelector(".timeline-duration-toast")!.textContent;
    let lastX = 0;
    const run = async (step: Step) => {
      if (step[0] === "key") fireEvent.keyDown(handle(), { key: step[1], shiftKey: step[2] ?? false });
      else if (step[0] === "choose") fireEvent.change(screen.getByRole("combobox", { name: "所有画格的 Live 时长" }), { target: { value: String(step[1]) } });
      else if (step.length === 1) pointer("pointerup", lastX);
      else {
        // The handle as laid out at the drag's start: its time over the drag's scale.
        lastX = (fromMs / 1000) * 80;
        pointer("pointerdown", lastX);
        for (const x of step.slice(1) as number[]) {
          lastX = x;
          pointer("pointermove", x);
          await act(() => void vi.advanceTimersToNextFrame());
        }
      }
    };
    for (const step of steps) await run(step);
    expect(toastText()).toBe(shown);
    for (const step of then) await run(step);
    expect(toastText()).toBe(after);
    // Any toast still shown goes after its time.
    await act(() => void vi.advanceTimersByTime(1800));
    expect(toastText()).toBe("");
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
