import { describe, expect, it } from "vitest";
import { previewOrder } from "./preview-refresh";
import type { MaterialLibrary } from "./material";

describe("start-up preview refresh", () => {
  it("asks for the cards in view first: the active project's, newest import first, then the rest", () => {
    const clip = (id: string, importedAtMs: number, sourcePath = `/v/${id}.mov`) => ({ id, sourcePath, importedAtMs });
    const library: MaterialLibrary = {
      clips: [clip("a", 1), clip("b", 2), clip("c", 3), clip("d", 4), clip("browser", 5, "")],
      projects: [
        { id: "direct-imports", name: "已导入", kind: "direct", clipIds: ["a", "c", "browser"] },
        { id: "f", name: "Trip", kind: "folder", clipIds: ["b", "d"], folderPath: "/v" },
      ],
      activeProjectId: "f",
    };
    expect(previewOrder(library).map((c) => c.id)).toEqual(["d", "b", "c", "a"]);
    expect(previewOrder({ ...library, activeProjectId: "direct-imports" }).map((c) => c.id)).toEqual(["c", "a", "d", "b"]);
  });
});
