import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { compareVersions, isPrerelease } from "./versions";

// The media service's tests read the same table, so both sides agree on every case.
const sharedTable = path.resolve(process.cwd(), "../service/update/version-cases.json");
const shared = JSON.parse(readFileSync(sharedTable, "utf8")) as Array<{ candidate: string; reference: string; newer: boolean | null }>;

describe("version comparison", () => {
  it("answers every case of the table shared with the service", () => {
    expect(shared.length).toBeGreaterThan(20);
    for (const c of shared) {
      const comparison = compareVersions(c.candidate, c.reference);
      const newer = comparison === undefined ? null : comparison > 0;
      expect(newer, `${JSON.stringify(c.candidate)} vs ${JSON.stringify(c.reference)}`).toBe(c.newer);
    }
  });

  it.each([
    ["0.1.24-beta", "0.1.23", 1],
    ["1.0.0-beta", "1.0.0", -1],
    ["1.0.0-alpha.1", "1.0.0-alpha.beta", -1],
    ["1.0.0-2", "1.0.0-10", -1],
    ["v1.2", "1.2.0", 0],
    ["1.2.3+build5", "1.2.3", 0],
    ["1.2.x", "1.2.0", undefined],
  ])("%s against %s gives %s", (a, b, expected) => {
    const c = compareVersions(a, b);
    expect(c === undefined ? undefined : Math.sign(c)).toBe(expected);
  });

  it("tells pre-release tags apart", () => {
    expect(isPrerelease("v0.2.0-rc.1")).toBe(true);
    expect(isPrerelease("v0.2.0")).toBe(false);
    expect(isPrerelease("v0.2.x")).toBe(false);
  });
});
