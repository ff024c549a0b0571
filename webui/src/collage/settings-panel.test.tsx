// The collage settings panel in the whole page: orientation and ratio choices, and the custom
// ratio with its fields, limits and the selected clip it follows. The title bar's summary and
// the custom row show the output size.
import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setUpPage, startPage, storedClip, storedLibrary, tearDownPage } from "../testing/page-harness";

beforeEach(() => {
  setUpPage();
});

afterEach(tearDownPage);

const group = (name: string) => screen.getByRole("group", { name });
const buttons = (name: string) => within(group(name)).getAllByRole("button");
const pressed = (name: string) =>
  buttons(name)
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.textContent);
const outputSize = () => /(\d+) × (\d+)$/.exec(document.querySelector(".project-summary")?.textContent ?? "")?.slice(1).join(" × ");
const click = (groupName: string, text: string) => fireEvent.click(within(group(groupName)).getByRole("button", { name: text }));

describe("the settings panel", () => {
  it("orientation picks the preset row and carries the preset over; each preset sizes the canvas", async () => {
    await startPage();
    expect(buttons("场景比例").map((b) => b.textContent)).toEqual(["9:16", "3:4", "1:1", "自定义"]);
    expect([pressed("画布方向"), pressed("场景比例"), outputSize()]).toEqual([["竖屏"], ["9:16"], "1080 × 1920"]);

    const steps: Array<[string, string, string[], string[], string]> = [
      // group, button, pressed orientation, pressed ratio, output size
      ["场景比例", "3:4", ["竖屏"], ["3:4"], "1080 × 1440"],
      ["画布方向", "横屏", ["横屏"], ["4:3"], "1440 × 1080"],
      ["场景比例", "16:9", ["横屏"], ["16:9"], "1920 × 1080"],
      ["场景比例", "1:1", ["横屏"], ["1:1"], "1080 × 1080"],
      ["画布方向", "竖屏", ["竖屏"], ["9:16"], "1080 × 1920"],
    ];
    for (const [groupName, text, orientation, ratio, size] of steps) {
      click(groupName, text);
      expect([pressed("画布方向"), pressed("场景比例"), outputSize()], `${groupName} ${text}`).toEqual([orientation, ratio, size]);
    }
    expect(buttons("场景比例").map((b) => b.textContent)).toEqual(["9:16", "3:4", "1:1", "自定义"]);
    click("画布方向", "横屏");
    expect(buttons("场景比例").map((b) => b.textContent)).toEqual(["16:9", "4:3", "1:1", "自定义"]);
  });

  it("自定义 takes the selected clip's ratio, clamps a typed 1:5 to 1:3 when left, swaps and resets", async () => {
    await startPage(storedLibrary([storedClip("tall", "/home/u/tall.mov", { width: 1170, height: 2532 })]));
    // Nothing selected: the custom ratio starts at 1:1, which shows 横屏, and 重置 is disabled.
    click("场景比例", "自定义");
    const width = () => (screen.getByRole("spinbutton", { name: "自定义比例宽度" }) as HTMLInputElement).value;
    const height = () => (screen.getByRole("spinbutton", { name: "自定义比例高度" }) as HTMLInputElement).value;
    const caption = () => document.querySelector(".custom-ratio-caption small")?.textContent;
    expect([width(), height(), pressed("画布方向")]).toEqual(["1", "1", ["横屏"]]);
    expect((screen.getByRole("button", { name: "重置" }) as HTMLButtonElement).disabled).toBe(true);
    // 竖屏 on a square exchanges the equal sides: 横屏 stays pressed, the row lists portrait presets.
    click("画布方向", "竖屏");
    expect([pressed("画布方向"), buttons("场景比例").map((b) => b.textContent)]).toEqual([["横屏"], ["9:16", "3:4", "1:1", "自定义"]]);

    // Selecting the 1170 × 2532 clip makes the ratio 195:422.
    const card = screen.getByRole("button", { name: "tall.mov，0:05.0" });
    fireEvent.keyDown(card, { key: "Enter" });
    expect([width(), height(), pressed("画布方向")]).toEqual(["195", "422", ["竖屏"]]);

    // Typed 1:5 is kept while typing (the canvas stays within 1:3) and becomes 1:3 when left.
    const widthField = screen.getByRole("spinbutton", { name: "自定义比例宽度" });
    const heightField = screen.getByRole("spinbutton", { name: "自定义比例高度" });
    fireEvent.change(widthField, { target: { value: "1" } });
    fireEvent.change(heightField, { target: { value: "5" } });
    expect([width(), height(), outputSize()]).toEqual(["1", "5", "1080 × 3240"]);
    fireEvent.blur(heightField);
    expect([width(), height()]).toEqual(["1", "3"]);
    expect(caption()).toBe("宽高 1:3 – 3:1 · 导出 1080 × 3240");
    expect(outputSize()).toBe("1080 × 3240");

    // Out-of-range and empty text: clamped to 1..16384, an empty field counts as 1.
    fireEvent.change(widthField, { target: { value: "99999" } });
    expect(width()).toBe("16384");
    fireEvent.change(widthField, { target: { value: "" } });
    expect(width()).toBe("1");

    fireEvent.change(widthField, { target: { value: "5" } });
    fireEvent.change(heightField, { target: { value: "7" } });
    fireEvent.blur(widthField);
    expect(caption()).toBe("宽高 1:3 – 3:1 · 导出 1080 × 1512");
    fireEvent.click(screen.getByRole("button", { name: "交换宽高" }));
    expect([width(), height(), pressed("画布方向"), caption()]).toEqual(["7", "5", ["横屏"], "宽高 1:3 – 3:1 · 导出 1512 × 1080"]);
    fireEvent.click(screen.getByRole("button", { name: "重置" }));
    expect([width(), height()]).toEqual(["195", "422"]);
  });
});
