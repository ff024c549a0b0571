import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../testing/fake-bridge";
import { encodeLibrary, loadLibrary, saveLibrary } from "./library-document";

const v2 = "tessel.project-media.v2";
const v1 = "tessel.project-media.v1";

beforeEach(() => {
  localStorage.clear();
  window.__tesselBridge = new FakeBridge();
});

afterEach(() => {
  delete window.__tesselBridge;
  vi.restoreAllMocks();
});

const clip = (id: string, extra: Record<string, unknown> = {}) => ({ id, sourcePath: `/home/u/${id}.mov`, ...extra });
const defaultProject = { id: "direct-imports", name: "已导入", kind: "direct", clipIds: [] as string[] };

describe("loadLibrary", () => {
  it.each([
    {
      name: "nothing stored",
      stored: {},
      expected: { clipIds: [], projects: [defaultProject], active: "direct-imports" },
    },
    {
      name: "an older document without projects",
      stored: { [v1]: JSON.stringify({ clips: [clip("a"), clip("b")] }) },
      expected: { clipIds: ["a", "b"], projects: [{ ...defaultProject, clipIds: ["a", "b"] }], active: "direct-imports" },
    },
    {
      name: "the current document ahead of an older one",
      stored: {
        [v1]: JSON.stringify({ clips: [clip("old")] }),
        [v2]: JSON.stringify({ clips: [clip("new")], projects: [{ ...defaultProject, clipIds: ["new"] }], activeProjectId: "direct-imports" }),
      },
      expected: { clipIds: ["new"], projects: [{ ...defaultProject, clipIds: ["new"] }], active: "direct-imports" },
    },
    {
      name: "a clip without a source path, dropped from every project",
      stored: {
        [v2]: JSON.stringify({
          clips: [clip("a"), { id: "b", sourcePath: "" }, { id: "c" }],
          projects: [
            { ...defaultProject, clipIds: ["a", "b"] },
            { id: "f", name: "Trips", kind: "folder", folderPath: "/home/u/Trips", clipIds: ["c", "a", "zz"] },
          ],
          activeProjectId: "f",
        }),
      },
      expected: {
        clipIds: ["a"],
        projects: [
          { ...defaultProject, clipIds: ["a"] },
          { id: "f", name: "Trips", kind: "folder", folderPath: "/home/u/Trips", clipIds: ["a"] },
        ],
        active: "f",
      },
    },
    {
      name: "an active project id that names no project",
      stored: { [v2]: JSON.stringify({ clips: [], projects: [defaultProject], activeProjectId: "gone" }) },
      expected: { clipIds: [], projects: [defaultProject], active: "direct-imports" },
    },
    {
      name: "projects without the default project",
      stored: {
        [v2]: JSON.stringify({
          clips: [clip("a")],
          projects: [{ id: "f", name: "F", kind: "folder", clipIds: ["a"] }],
          activeProjectId: "f",
        }),
      },
      expected: {
        clipIds: ["a"],
        projects: [defaultProject, { id: "f", name: "F", kind: "folder", clipIds: ["a"] }],
        active: "f",
      },
    },
    { name: "text that is not JSON", stored: { [v2]: "{not json" }, expected: { clipIds: [], projects: [defaultProject], active: "direct-imports" } },
    {
      name: "a project whose clip ids are not a list",
      stored: { [v2]: JSON.stringify({ clips: [clip("a")], projects: [{ ...defaultProject, clipIds: "a" }] }) },
      expected: { clipIds: [], projects: [defaultProject], active: "direct-imports" },
    },
    { name: "a document that is null", stored: { [v2]: "null" }, expected: { clipIds: [], projects: [defaultProject], active: "direct-imports" } },
  ])("restores $name", ({ stored, expected }) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    const library = loadLibrary();
    expect(library.clips.map((c) => c.id)).toEqual(expected.clipIds);
    expect(library.projects).toEqual(expected.projects);
    expect(library.activeProjectId).toBe(expected.active);
  });

  it("gives each clip the URL of its preview, or of its source, and keeps unknown keys", () => {
    localStorage.setItem(
      v2,
      JSON.stringify({
        clips: [
          clip("a", { previewPath: "/home/u/.cache/p/a b.mov", futureField: { x: 1 } }),
          clip("b", { previewPath: "" }),
        ],
      }),
    );
    const [a, b] = loadLibrary().clips;
    expect(a.previewUrl).toBe("http://127.0.0.1:4321/tok/home/u/.cache/p/a%20b.mov");
    expect(a.futureField).toEqual({ x: 1 });
    expect(b.previewUrl).toBe("http://127.0.0.1:4321/tok/home/u/b.mov");
  });

  it("gives the empty library when storage refuses to be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(loadLibrary().projects).toEqual([defaultProject]);
  });
});

describe("saving the library", () => {
  it("stores clips with a path, without their runtime URL, and only ids of stored clips", () => {
    const text = encodeLibrary({
      clips: [
        { id: "a", sourcePath: "/a.mov", previewUrl: "http://x/a.mov", kind: "video", extra: 5 },
        { id: "browser", sourcePath: "", previewUrl: "blob:1" },
      ],
      projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: ["a", "browser"] }],
      activeProjectId: "direct-imports",
    });
    expect(text).toBe(
      '{"clips":[{"id":"a","sourcePath":"/a.mov","kind":"video","extra":5}],' +
        '"projects":[{"id":"direct-imports","name":"已导入","kind":"direct","clipIds":["a"]}],' +
        '"activeProjectId":"direct-imports"}',
    );
  });

  it("round-trips a document through load and save unchanged", () => {
    const document = {
      clips: [clip("a", { previewPath: "/p/a.mov", kind: "livePhoto", livePhoto: { photoPath: "/a.heic" } })],
      projects: [{ ...defaultProject, clipIds: ["a"] }, { id: "f", name: "F", kind: "folder", folderPath: "/f", clipIds: ["a"], extra: true }],
      activeProjectId: "f",
    };
    localStorage.setItem(v2, JSON.stringify(document));
    saveLibrary(loadLibrary());
    expect(JSON.parse(localStorage.getItem(v2)!)).toEqual(document);
  });

  it("keeps going when the storage refuses the write", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(saveLibrary(loadLibrary())).toBe(false);
  });
});
