import { describe, expect, it } from "vitest";
import { cascade, pageRules, rulesOf, unsteppedWhereOnProcessor } from "./page-style-rules";

// Where the web view composites on the processor, an endless animation that is not in steps
// composites the whole window with every display frame for as long as it runs.
describe("endless animations where the web view composites on the processor", () => {
  it.each<[string, string, string[]]>([
    ["a smooth endless turn", ".spin { animation: turn 1s linear infinite; }", [".spin"]],
    ["the same, stilled there", ".spin { animation: turn 1s linear infinite; } .composited-on-processor .spin { animation: none; }", []],
    ["the same, in steps there", ".spin { animation: turn 1s linear infinite; } .composited-on-processor .spin { animation: turn 1s steps(10) infinite; }", []],
    ["in steps everywhere", ".spin { animation: turn 0.8s steps(8) infinite reverse; }", []],
    ["stilled only for one of two selectors", ".a, .b::after { animation: glow 2s ease-in-out infinite alternate; } .composited-on-processor .a { animation: none; }", [".b::after"]],
    ["stilled only with reduced motion", ".spin { animation: turn 1s linear infinite; } @media (prefers-reduced-motion: reduce) { .spin { animation: none; } }", [".spin"]],
    ["a one-off fade", ".toast { animation: fade 0.2s ease-out; }", []],
    ["endless by its longhand", ".spin { animation: turn 1s linear; animation-iteration-count: infinite; }", [".spin"]],
  ])("%s", (_, css, flagged) => {
    expect(unsteppedWhereOnProcessor(rulesOf([{ file: "case.css", text: css }]))).toEqual(flagged);
  });

  it("none runs un-stepped in the page's style sheets", () => {
    const rules = pageRules();
    // The sheets are read at all: the import sweep is among their endless animations.
    expect(rules.some((r) => r.selector.includes("import-track::after"))).toBe(true);
    expect(unsteppedWhereOnProcessor(rules)).toEqual([]);
  });

  it("a drop target's mark stands still there, lit, and pulses elsewhere", () => {
    const rules = pageRules();
    const cell = document.createElement("div");
    cell.className = "collage-slot drop-target";
    document.body.appendChild(cell);
    const still = cascade(rules, cell, { onProcessor: true, pseudo: "::after" });
    expect(still.animation.name).toBe("none");
    expect(still.get("box-shadow")).toMatch(/inset .*#f4b94244/);
    expect(cascade(rules, cell, { pseudo: "::after" }).animation).toMatchObject({ name: "drop-pulse", iterations: "infinite" });
    cell.remove();
  });
});
