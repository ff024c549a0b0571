import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { assignClip, initialEditorState, type EditorState } from "../collage/editor-state";
import type { NoticeActions } from "../frame/toasts";
import type { Store } from "../platform/committed-state";
import { ServiceRequestError, type MediaServiceClient } from "../service/media-service";
import type { VideoInfo } from "../service/records";
import { FakeBridge } from "../testing/fake-bridge";
import { LibraryOperations, type ImportProgress } from "./library-operations";
import { emptyLibrary, type MaterialLibrary, type MaterialProject } from "./material";

function committed<T>(value: T): Store<T> {
  let current = value;
  return {
    current: () => current,
    commit(change) {
      current = change(current);
      return current;
    },
  };
}

interface Harness {
  ops: LibraryOperations;
  library: Store<MaterialLibrary>;
  editor: Store<EditorState>;
  notices: string[];
  progress: Array<ImportProgress | null>;
  service: Record<string, ReturnType<typeof vi.fn>>;
  inFlight: { now: number; max: number };
}

function videoInfo(path: string, durationMs = 5000): VideoInfo {
  return { path, durationMs, width: 1920, height: 1080, codec: "avc1" };
}

function harness(files: Record<string, number | Error> = {}, scans: Record<string, string[] | Error> = {}): Harness {
  const notices: string[] = [];
  const progress: Array<ImportProgress | null> = [];
  const inFlight = { now: 0, max: 0 };
  const service = {
    inspect: vi.fn(async (path: string) => {
      inFlight.now += 1;
      inFlight.max = Math.max(inFlight.max, inFlight.now);
      await new Promise((r) => setTimeout(r, 1));
      inFlight.now -= 1;
      const entry = files[path];
      if (entry instanceof Error) throw entry;
      return videoInfo(path, entry ?? 5000);
    }),
    preparePreview: vi.fn(async (path: string) => ({ path, transcoded: false })),
    scanFolder: vi.fn(async (path: string) => {
      const entry = scans[path];
      if (entry instanceof Error) throw entry;
      return entry ?? [];
    }),
    pairLivePhotos: vi.fn(async () => []),
    revealInFinder: vi.fn(async () => null),
  };
  const library = committed(emptyLibrary());
  const editor = committed(initialEditorState());
  const noticeActions: NoticeActions = {
    showNotice: (text) => notices.push(text),
    clearNotice: () => {},
    setPhotoImportAlert: () => {},
    clearPhotoImportAlert: () => {},
  };
  let id = 0;
  const ops = new LibraryOperations({
    desktop: true,
    service: service as unknown as MediaServiceClient,
    library,
    editor,
    notices: noticeActions,
    setProgress: (p) => progress.push(p),
    setSyncing: () => {},
    newId: () => `id-${++id}`,
    now: () => 1_000_000,
  });
  return { ops, library, editor, notices, progress, service, inFlight };
}

beforeEach(() => {
  window.__tesselBridge = new FakeBridge();
});
afterEach(() => {
  delete window.__tesselBridge;
});

const folder = (id: string, path: string, clipIds: string[] = []): MaterialProject => ({ id, name: "F", kind: "folder", folderPath: path, clipIds });

describe("importPaths", () => {
  it("imports new videos, pairs covers by base name, and reports failures folded", async () => {
    const h = harness({
      "/v/short.mov": 1000,
      "/v/bad.mp4": new ServiceRequestError("无法读取一段视频", "VIDEO_READ_FAILED", "请替换对应素材"),
      "/v/bad2.mov": new ServiceRequestError("无法读取一段视频", "VIDEO_READ_FAILED", "请替换对应素材"),
    });
    const result = await h.ops.importPaths(["/v/A.mov", "/v/b.MP4", "/v/short.mov", "/v/bad.mp4", "/v/bad2.mov", "/v/a.HEIC", "/v/A.mov"]);
    expect(result).toMatchObject({ added: 2, failed: 3 });
    const clips = h.library.current().clips;
    expect(clips.map((c) => c.name)).toEqual(["A.mov", "b.MP4"]);
    expect(clips.map((c) => c.importedAtMs)).toEqual([1_000_000, 1_000_001]);
    expect(clips[0].coverPhotoPath).toBe("/v/a.HEIC");
    expect(clips[0].previewUrl).toBe("http://127.0.0.1:4321/tok/v/A.mov");
    expect(h.notices.at(-1)).toBe("已添加 2 段视频；3 段未添加：short.mov 只有 0:01.0，至少需要 0:02.5；bad.mp4、bad2.mov：无法读取一段视频");
    expect(h.library.current().projects[0].clipIds).toEqual(clips.map((c) => c.id));
    expect(h.editor.current().selectedSourceId).toBe(clips[0].id);
    expect(h.progress.at(-1)).toBeNull();
  });

  it("keeps at most four inspections in flight", async () => {
    const h = harness();
    await h.ops.importPaths(Array.from({ length: 12 }, (_, i) => `/v/${i}.mov`));
    expect(h.library.current().clips).toHaveLength(12);
    expect(h.inFlight.max).toBe(4);
  });

  it("starts no request for a known path and selects the clip", async () => {
    const h = harness();
    await h.ops.importPaths(["/v/a.mov"]);
    h.service.inspect.mockClear();
    await h.ops.importPaths(["/v/a.mov"]);
    expect(h.service.inspect).not.toHaveBeenCalled();
    expect(h.library.current().clips).toHaveLength(1);
  });

  it("gives one clip for two imports of one path at once", async () => {
    const h = harness();
    await Promise.all([h.ops.importPaths(["/v/a.mov"]), h.ops.importPaths(["/v/a.mov"])]);
    const clips = h.library.current().clips;
    expect(clips).toHaveLength(1);
    expect(h.library.current().projects[0].clipIds).toEqual([clips[0].id]);
  });

  it("keeps a re-imported clip's cover unless the import brings a new one, and updates its slots", async () => {
    const h = harness();
    await h.ops.importPaths(["/v/a.mov", "/v/a.jpg"]);
    const first = h.library.current().clips[0];
    h.editor.commit((s) => assignClip(s, "full", first, () => "slot-1"));
    const pair = {
      video: videoInfo("/v/a.mov", 1500),
      livePhoto: { photoPath: "/v/a.heic", contentIdentifier: "X", width: 1, height: 1, motionWidth: 1, motionHeight: 1 },
    };
    await h.ops.importPaths(["/v/a.mov"], undefined, { livePhotos: new Map([["/v/a.mov", pair]]) });
    const [again] = h.library.current().clips;
    expect(again.id).toBe(first.id);
    expect(again.kind).toBe("livePhoto");
    expect(again.coverPhotoPath).toBe("/v/a.jpg");
    expect(h.editor.current().slotAssignments.full.kind).toBe("livePhoto");
    await h.ops.importPaths(["/v/a.mov"]);
    expect(h.library.current().clips[0].kind).toBe("livePhoto");
  });

  it("makes a picture alone the cover of the selected filled slot", async () => {
    const h = harness();
    await h.ops.importPaths(["/p/x.png"]);
    expect(h.notices.at(-1)).toBe("请选择 MOV、MP4 或 M4V 视频");
    await h.ops.importPaths(["/v/a.mov"]);
    h.editor.commit((s) => assignClip(s, "full", h.library.current().clips[0], () => "slot-1"));
    await h.ops.importPaths(["/p/x.png", "/p/y.png"]);
    expect(h.notices.at(-1)).toBe("已将所选图片设为当前画格封面");
    expect(h.editor.current().slotAssignments.full.coverPhotoPath).toBe("/p/x.png");
  });

  it("ends with the service's stop message when the service dies mid-import", async () => {
    const h = harness({ "/v/b.mov": new Error("原生媒体服务已停止"), "/v/c.mov": new Error("原生媒体服务已停止") });
    await h.ops.importPaths(["/v/a.mov", "/v/b.mov", "/v/c.mov"]);
    expect(h.library.current().clips.map((c) => c.name)).toEqual(["a.mov"]);
    expect(h.notices.at(-1)).toBe("已添加 1 段视频；2 段未添加：b.mov、c.mov：原生媒体服务已停止");
  });
});

describe("rescanFolderProjects", () => {
  async function linked(scans: Record<string, string[] | Error>) {
    const h = harness({}, scans);
    const project = folder("f1", "/f");
    await h.ops.importPaths(["/f/1.mov", "/f/2.mov", "/f/3.mov"], project);
    h.editor.commit((s) => assignClip(s, "full", h.library.current().clips[1], () => "slot-1"));
    return h;
  }

  it("adds new files and removes vanished ones with one notice", async () => {
    const h = await linked({ "/f": ["/f/1.mov", "/f/3.mov", "/f/4.mov", "/f/5.mov"] });
    await h.ops.rescanFolderProjects(h.library.current().projects, false);
    const project = h.library.current().projects.find((p) => p.id === "f1")!;
    expect(project.clipIds.map((id) => h.library.current().clips.find((c) => c.id === id)?.name)).toEqual(["1.mov", "3.mov", "4.mov", "5.mov"]);
    expect(h.notices.at(-1)).toBe("新增 2 段视频，移除 1 段已不在文件夹中的视频");
    expect(h.editor.current().slotAssignments.full).toBeUndefined();
    expect(h.library.current().activeProjectId).toBe("f1");
  });

  it.each([
    ["a failing scan", new ServiceRequestError("无法读取这个文件夹", "SOURCE_FOLDER_UNAVAILABLE", "请重新选择包含视频的文件夹")],
    ["an empty scan", [] as string[]],
  ])("keeps clips and slots after %s", async (_name, scan) => {
    const h = await linked({ "/f": scan });
    const before = h.library.current();
    await h.ops.rescanFolderProjects(before.projects, false);
    expect(h.library.current().clips).toEqual(before.clips);
    expect(h.library.current().projects).toEqual(before.projects);
    expect(h.editor.current().slotAssignments.full).toBeDefined();
    expect(h.notices.at(-1)).toBe("无法读取这个文件夹");
    h.notices.length = 0;
    await h.ops.rescanFolderProjects(before.projects, true);
    expect(h.notices).toEqual([]);
  });

  it("says the folder is up to date only when asked", async () => {
    const h = await linked({ "/f": ["/f/1.mov", "/f/2.mov", "/f/3.mov"] });
    h.notices.length = 0;
    await h.ops.rescanFolderProjects(h.library.current().projects, true);
    expect(h.notices).toEqual([]);
    await h.ops.rescanFolderProjects(h.library.current().projects, false);
    expect(h.notices).toEqual(["文件夹内容已是最新"]);
  });
});

describe("removing", () => {
  it("closing the default project drops its orphans and their slots, keeping clips other tabs hold", async () => {
    const h = harness();
    await h.ops.importPaths(["/v/a.mov", "/v/b.mov"]);
    const [a, b] = h.library.current().clips;
    await h.ops.importPaths(["/v/b.mov"], folder("f1", "/v"), { activate: false });
    h.editor.commit((s) => assignClip(s, "full", a, () => "slot-1"));
    h.ops.closeProject("direct-imports");
    const lib = h.library.current();
    expect(lib.clips.map((c) => c.id)).toEqual([b.id]);
    expect(lib.projects.map((p) => [p.id, p.clipIds])).toEqual([["direct-imports", []], ["f1", [b.id]]]);
    expect(h.editor.current().slotAssignments.full).toBeUndefined();
  });

  it("removing a clip takes it out of every project and slot", async () => {
    const h = harness();
    await h.ops.importPaths(["/v/a.mov"]);
    const [a] = h.library.current().clips;
    await h.ops.importPaths(["/v/a.mov"], folder("f1", "/v"), { activate: false });
    h.editor.commit((s) => assignClip(s, "full", a, () => "slot-1"));
    h.ops.removeClip(a.id);
    expect(h.library.current().clips).toEqual([]);
    expect(h.library.current().projects.every((p) => p.clipIds.length === 0)).toBe(true);
    expect(h.editor.current().selectedSourceId).toBeNull();
    expect(h.editor.current().slotAssignments).toEqual({});
  });
});
