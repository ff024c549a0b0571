import { act, cleanup, render } from "@testing-library/react";
import { unzipSync, zipSync } from "three/addons/libs/fflate.module.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FilmPropModel, type FilmRendererModule } from "./film-prop-model";
import { patchUsdaInterpolation, type FilmObjectRenderer } from "./filmObjectRenderer";

describe("patchUsdaInterpolation", () => {
  const encode = (text: string) => new TextEncoder().encode(text);
  const decode = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
  const nl = (token: string) => ` (\n${" ".repeat(16)}interpolation = "${token}"\n${" ".repeat(12)})`;

  it.each([
    ["an indented normal array", `        normal3f[] normals = [(0, 1, 0), (1, 0, 0)] (interpolation = "faceVarying")`, `        normal3f[] normals = [(0, 1, 0), (1, 0, 0)]${nl("faceVarying")}`],
    ["a namespaced primvar", `texCoord2f[] primvars:st = [(0, 0)]  ( interpolation = "vertex" )`, `texCoord2f[] primvars:st = [(0, 0)]${nl("vertex")}`],
    ["already on lines of its own", `normal3f[] normals = [(0, 1, 0)] (\n    interpolation = "faceVarying"\n)`, null],
    ["not an array", `float3 size = (1, 2, 3) (interpolation = "constant")`, null],
    ["other metadata", `int[] ids = [1, 2] (elementSize = 2)`, null],
    ["no metadata", `point3f[] points = [(0, 0, 0)]`, null],
  ])("%s", (_name, line, expected) => {
    const layer = `#usda 1.0\ndef Mesh "M"\n{\n${line}\n}\n`;
    const zip = zipSync({ "m.usda": [encode(layer), { level: 0 }], "notes.txt": [encode(line), { level: 0 }] }, { level: 0 });
    const patched = patchUsdaInterpolation(zip);
    if (expected === null) {
      expect(patched).toBe(zip);
      return;
    }
    const entries = unzipSync(patched);
    expect(decode(entries["m.usda"])).toBe(`#usda 1.0\ndef Mesh "M"\n{\n${expected}\n}\n`);
    // Only USDA layers change.
    expect(decode(entries["notes.txt"])).toBe(line);
    // Zipped again without compression.
    const view = new DataView(patched.buffer, patched.byteOffset, patched.byteLength);
    let at = 0;
    let count = 0;
    while (view.getUint32(at, true) === 0x04034b50) {
      expect(view.getUint16(at + 8, true)).toBe(0);
      at += 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true) + view.getUint32(at + 18, true);
      count += 1;
    }
    expect(count).toBe(2);
  });
});

// ---- the host --------------------------------------------------------------------------------

interface Creation {
  kind: string;
  signal: AbortSignal;
  resolve: (renderer: FilmObjectRenderer) => void;
  reject: (error: unknown) => void;
}

function fakeRenderer() {
  return { render: vi.fn(), dispose: vi.fn() };
}

function fakeModule() {
  const creations: Creation[] = [];
  let finishLoad: (() => void) | null = null;
  let loads = 0;
  const module: FilmRendererModule = {
    createFilmObjectRenderer: (_canvas, kind, signal) =>
      new Promise<FilmObjectRenderer>((resolve, reject) => {
        creations.push({ kind, signal, resolve, reject });
      }),
  };
  return {
    creations,
    get loads() {
      return loads;
    },
    // The module arrives at once, or when `arrive` is called.
    load(hold = false) {
      return () => {
        loads += 1;
        return hold ? new Promise<FilmRendererModule>((resolve) => (finishLoad = () => resolve(module))) : Promise.resolve(module);
      };
    },
    arrive() {
      finishLoad?.();
    },
  };
}

const flush = () => act(async () => {});
const statusOf = (container: HTMLElement) => container.querySelector(".film-object-model")?.getAttribute("data-model-status");

describe("FilmPropModel", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("shows the model once the renderer is made, draws on pose changes and frees it when removed", async () => {
    const fake = fakeModule();
    const onReady = vi.fn();
    const { container, rerender, unmount } = render(<FilmPropModel kind="loupe" onReady={onReady} loadRenderer={fake.load()} />);
    expect(statusOf(container)).toBe("loading");
    expect(container.querySelector(".film-object-fallback.loupe")).toBeTruthy();
    await flush();
    expect(fake.creations.map((c) => c.kind)).toEqual(["loupe"]);
    const renderer = fakeRenderer();
    await act(async () => fake.creations[0].resolve(renderer));
    expect(statusOf(container)).toBe("ready");
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".film-object-fallback")).toBeNull();
    expect((container.querySelector("canvas") as HTMLCanvasElement).style.opacity).toBe("1");
    expect(renderer.render).toHaveBeenLastCalledWith({ reveal: 0, turn: 0, tiltX: 0, tiltY: 0 });
    rerender(<FilmPropModel kind="loupe" onReady={onReady} loadRenderer={fake.load()} reveal={1} tiltX={-0.025} tiltY={0.025} />);
    expect(renderer.render).toHaveBeenLastCalledWith({ reveal: 1, turn: 0, tiltX: -0.025, tiltY: 0.025 });
    // The timer was cleared: nothing changes after 10 s.
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(statusOf(container)).toBe("ready");
    unmount();
    expect(renderer.dispose).toHaveBeenCalledTimes(1);
    expect(fake.creations[0].signal.aborted).toBe(true);
  });

  it("falls back after 10 s, aborts the load, and a late renderer changes nothing but is freed", async () => {
    const fake = fakeModule();
    const onReady = vi.fn();
    const { container } = render(<FilmPropModel kind="cartridge" onReady={onReady} loadRenderer={fake.load()} />);
    await flush();
    await act(async () => vi.advanceTimersByTime(9_999));
    expect(statusOf(container)).toBe("loading");
    expect(onReady).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(statusOf(container)).toBe("fallback");
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".film-object-fallback.cartridge")?.textContent).toBe("Tessel400");
    expect(fake.creations[0].signal.aborted).toBe(true);
    const late = fakeRenderer();
    await act(async () => fake.creations[0].resolve(late));
    expect(late.dispose).toHaveBeenCalledTimes(1);
    expect(late.render).not.toHaveBeenCalled();
    expect(statusOf(container)).toBe("fallback");
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it("falls back at once when the renderer cannot be made (no WebGL)", async () => {
    const fake = fakeModule();
    const onReady = vi.fn();
    const { container } = render(<FilmPropModel kind="loupe" onReady={onReady} loadRenderer={fake.load()} />);
    await flush();
    await act(async () => fake.creations[0].reject(new Error("Error creating WebGL context.")));
    expect(statusOf(container)).toBe("fallback");
    expect(onReady).toHaveBeenCalledTimes(1);
    // Falling back on failure does not abort, but the timer is gone.
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it("a failed module load falls back too", async () => {
    const onReady = vi.fn();
    const { container } = render(<FilmPropModel kind="cartridge" onReady={onReady} loadRenderer={() => Promise.reject(new Error("chunk"))} />);
    await flush();
    expect(statusOf(container)).toBe("fallback");
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it("a lost context falls back; before the renderer is made, the renderer still turns it ready", async () => {
    const fake = fakeModule();
    const onReady = vi.fn();
    const { container } = render(<FilmPropModel kind="loupe" onReady={onReady} loadRenderer={fake.load()} />);
    await flush();
    const canvas = container.querySelector("canvas")!;
    const lost = new Event("webglcontextlost", { cancelable: true });
    act(() => void canvas.dispatchEvent(lost));
    expect(lost.defaultPrevented).toBe(true);
    expect(statusOf(container)).toBe("fallback");
    expect(fake.creations[0].signal.aborted).toBe(false);
    const renderer = fakeRenderer();
    await act(async () => fake.creations[0].resolve(renderer));
    expect(statusOf(container)).toBe("ready");
    expect(onReady).toHaveBeenCalledTimes(2);

    // After ready: back to the flat drawing, the canvas transparent.
    act(() => void canvas.dispatchEvent(new Event("webglcontextlost", { cancelable: true })));
    expect(statusOf(container)).toBe("fallback");
    expect(canvas.style.opacity).toBe("0");
    expect(container.querySelector(".film-object-fallback.loupe")).toBeTruthy();
    expect(onReady).toHaveBeenCalledTimes(3);
  });

  it("removed while the module loads: no renderer is made; removed while it is made: it is freed", async () => {
    const fake = fakeModule();
    const first = render(<FilmPropModel kind="loupe" onReady={() => {}} loadRenderer={fake.load(true)} />);
    await flush();
    first.unmount();
    await act(async () => fake.arrive());
    expect(fake.loads).toBe(1);
    expect(fake.creations).toHaveLength(0);

    const onReady = vi.fn();
    const second = render(<FilmPropModel kind="cartridge" onReady={onReady} loadRenderer={fake.load()} />);
    await flush();
    second.unmount();
    expect(fake.creations[0].signal.aborted).toBe(true);
    const late = fakeRenderer();
    await act(async () => fake.creations[0].resolve(late));
    expect(late.dispose).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(onReady).not.toHaveBeenCalled();
  });
});
