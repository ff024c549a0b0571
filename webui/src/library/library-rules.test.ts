import { describe, expect, it } from "vitest";
import type { MaterialClip, MaterialProject } from "./material";
import { baseNameKey, cardTooltips, diffFolder, folderProjectName, importFailureNotice, rescanNotice, sortClips } from "./library-rules";

const clip = (id: string, extra: Partial<MaterialClip> = {}): MaterialClip => ({ id, sourcePath: `/f/${id}.mov`, name: `${id}.mov`, ...extra });
const project = (id: string, clipIds: string[], extra: Partial<MaterialProject> = {}): MaterialProject => ({ id, name: id, kind: "folder", clipIds, ...extra });

describe("diffFolder", () => {
  const clips = [clip("a"), clip("b"), clip("c"), clip("d", { sourcePath: "/other/d.mov" })];
  const folder = project("f", ["a", "b", "c"], { folderPath: "/f" });
  const direct = project("direct-imports", ["b"], { kind: "direct" });

  it.each([
    {
      name: "nothing changed",
      scanned: ["/f/a.mov", "/f/b.mov", "/f/c.mov"],
      expected: { toAdd: [], missingClipIds: [], removeClipIds: [] },
    },
    {
      name: "two files added, one removed",
      scanned: ["/f/a.mov", "/f/x.MP4", "/f/c.mov", "/f/y.m4v", "/f/x.MP4", "/f/notes.txt"],
      expected: { toAdd: ["/f/x.MP4", "/f/y.m4v"], missingClipIds: ["b"], removeClipIds: [] },
    },
    {
      name: "a vanished file no other project holds",
      scanned: ["/f/b.mov"],
      expected: { toAdd: [], missingClipIds: ["a", "c"], removeClipIds: ["a", "c"] },
    },
    {
      name: "a file the library has through another project is not added again",
      scanned: ["/f/a.mov", "/f/b.mov", "/f/c.mov", "/other/d.mov"],
      expected: { toAdd: [], missingClipIds: [], removeClipIds: [] },
    },
  ])("$name", ({ scanned, expected }) => {
    expect(diffFolder(scanned, clips, folder, [direct, folder])).toEqual(expected);
  });

  it("ignores ids without a clip and clips without a path", () => {
    const withGaps = project("f", ["a", "ghost", "e"]);
    expect(diffFolder([], [clip("a"), clip("e", { sourcePath: "" })], withGaps, [withGaps]).missingClipIds).toEqual(["a"]);
  });
});

describe("sortClips", () => {
  const clips = [
    clip("10", { name: "10.mov", importedAtMs: 100, createdAtMs: 5, durationMs: 3000 }),
    clip("2", { name: "2.mov", importedAtMs: 200, createdAtMs: null, durationMs: 3000 }),
    clip("b", { name: "B.mov", importedAtMs: 300, durationMs: 9000 }),
    clip("a", { name: "a.mov", importedAtMs: 300, createdAtMs: 50, durationMs: 1000 }),
  ];
  const ids = (list: MaterialClip[]) => list.map((c) => c.id);

  it.each([
    ["name", "asc", ["2", "10", "a", "b"]],
    ["name", "desc", ["b", "a", "10", "2"]],
    ["createdAt", "desc", ["a", "10", "b", "2"]],
    ["createdAt", "asc", ["10", "a", "b", "2"]],
    ["duration", "asc", ["a", "2", "10", "b"]],
    ["duration", "desc", ["b", "2", "10", "a"]],
    ["importedAt", "desc", ["a", "b", "2", "10"]],
    ["importedAt", "asc", ["10", "2", "b", "a"]],
  ] as const)("%s %s", (key, direction, expected) => {
    expect(ids(sortClips(clips, key, direction))).toEqual(expected);
  });

  it("keeps equal names in the later-position-first order both ways", () => {
    const twins = [clip("x", { name: "same.mov" }), clip("y", { name: "SAME.mov" })];
    expect(ids(sortClips(twins, "name", "asc"))).toEqual(["y", "x"]);
    expect(ids(sortClips(twins, "name", "desc"))).toEqual(["y", "x"]);
  });
});

describe("names and notices", () => {
  it.each([
    ["/a/IMG_1.HEIC", "img_1"],
    ["/a/.hidden", ".hidden"],
    ["/a/noext", "noext"],
    ["/a/x.tar.gz", "x.tar"],
  ])("base name of %s", (path, key) => expect(baseNameKey(path)).toBe(key));

  it.each([
    ["/home/u/Trips/", "Trips"],
    ["/", "视频文件夹"],
    ["/home/u/旅行", "旅行"],
  ])("folder project name of %s", (path, name) => expect(folderProjectName(path)).toBe(name));

  const refused = (name: string, message: string) => ({ name, message });
  it.each([
    {
      name: "a reason that names its file stands as it is; another says whose it is",
      added: 3,
      failures: [refused("x.mov", "x.mov 只有 0:01.0，至少需要 0:02.5"), refused("fake.mov", "暂不支持这个视频格式")],
      text: "已添加 3 段视频；2 段未添加：x.mov 只有 0:01.0，至少需要 0:02.5；fake.mov：暂不支持这个视频格式",
    },
    {
      name: "one reason of several files names them all once",
      added: 3,
      failures: [refused("a.mov", "同一错误"), refused("b.mov", "同一错误")],
      text: "已添加 3 段视频；2 段未添加：a.mov、b.mov：同一错误",
    },
    {
      name: "many files of one reason are cut after three",
      added: 0,
      failures: ["a", "b", "c", "d", "e"].map((n) => refused(`${n}.mov`, "暂不支持这个视频格式")),
      text: "a.mov、b.mov、c.mov 等 5 个文件：暂不支持这个视频格式",
    },
    {
      name: "reasons past the second are counted",
      added: 0,
      failures: [refused("1.mov", "一"), refused("2.mov", "二"), refused("3.mov", "三"), refused("4.mov", "三")],
      text: "1.mov：一；2.mov：二；另有 2 段未添加",
    },
    {
      name: "one reason that names each file: two of them stand, the rest are counted without a reason of their own",
      added: 1,
      failures: ["a", "b", "c", "d"].map((n) => refused(`${n}.mov`, `无法读取 ${n}.mov`)),
      text: "已添加 1 段视频；4 段未添加：无法读取 a.mov；无法读取 b.mov；另有 2 段未添加",
    },
    { name: "nothing refused", added: 2, failures: [], text: undefined },
  ])("import notice: $name", ({ added, failures, text }) => expect(importFailureNotice(added, failures)).toBe(text));

  it.each([
    [2, 1, [], false, "新增 2 段视频，移除 1 段已不在文件夹中的视频"],
    [0, 0, [], false, "文件夹内容已是最新"],
    [0, 0, [], true, undefined],
    [0, 0, ["1 段视频无法读取"], true, "1 段视频无法读取"],
  ] as const)("rescan %d/%d", (added, removed, messages, silent, text) =>
    expect(rescanNotice(added, removed, messages, silent)).toBe(text));
});

describe("cardTooltips", () => {
  it.each([
    { name: "a unique name is the tooltip alone", paths: ["/m/a.mov", "/m/b.mov"], expected: ["a.mov", "b.mov"] },
    { name: "the same name in two folders adds each folder", paths: ["/m/IMG_1.MOV", "/n/IMG_1.MOV", "/m/c.mov"], expected: ["IMG_1.MOV\n/m", "IMG_1.MOV\n/n", "c.mov"] },
    { name: "a file in the root folder", paths: ["/x.mov", "/m/x.mov"], expected: ["x.mov\n/", "x.mov\n/m"] },
    { name: "browser-mode clips have no folder", paths: ["", ""], expected: ["x.mov", "x.mov"] },
  ])("$name", ({ paths, expected }) => {
    const clips = paths.map((p, i) => clip(String(i), { sourcePath: p, name: p ? p.slice(p.lastIndexOf("/") + 1) : "x.mov" }));
    expect(clips.map((c) => cardTooltips(clips).get(c.id))).toEqual(expected);
  });
});
