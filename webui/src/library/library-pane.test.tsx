// The library pane as a person uses it, in the whole page with a scripted service: the Photos
// import and its time limit, the context menu and reveal, the creation-time order, the import
// status strip, the folder-tab rescan spacing and the pane's notices.
import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { advance, setUpPage, startPage, storedClip, tearDownPage, videoInfo, type Answer, type PageHarness, type Request } from "../testing/page-harness";

let page: PageHarness;
const written = (action: string) => page.written(action);
const reply = (request: Request, answer: Answer) => page.reply(request, answer);
const video = (path: string, durationMs = 5000) => videoInfo(path, durationMs);
const clip = storedClip;

function importButtons(): HTMLButtonElement[] {
  return ["添加素材", "从照片添加", "导入文件夹"].map((name) => screen.getByRole("button", { name }) as HTMLButtonElement);
}

beforeEach(() => {
  page = setUpPage();
});

afterEach(tearDownPage);

describe("the Photos import", () => {
  const pair = (n: number) => ({
    video: video(`/run/import/IMG_${n}.MOV`, 1500),
    livePhoto: { photoPath: `/run/import/IMG_${n}.HEIC`, contentIdentifier: `CID-${n}`, width: 3024, height: 4032, motionWidth: 1080, motionHeight: 1440 },
  });

  it("waits two minutes with the status strip and its cancel, then alerts without a settings button", async () => {
    await startPage();
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(0);
    expect(written("importLivePhotosFromLibrary")).toHaveLength(1);

    const strip = document.querySelector(".material-import-status") as HTMLElement;
    expect(strip.classList.contains("is-busy")).toBe(true);
    expect(within(strip).getByRole("status").textContent).toBe("等待照片选择或读取图片文件夹…");
    expect(strip.title).toBe("正在等待照片选择或从图片文件夹读取原片（最长 2 分钟）");
    const bar = within(strip).getByRole("progressbar", { name: "素材导入进度" });
    expect(bar.getAttribute("aria-valuetext")).toBe("等待照片选择或读取图片文件夹…");
    expect(within(strip).getByRole("button", { name: "取消" })).toBeTruthy();
    expect(importButtons().every((b) => b.disabled)).toBe(true);

    await advance(119_999);
    expect(screen.queryByRole("alert")).toBeNull();
    await advance(1);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("照片导入等待超过 2 分钟。请检查照片选择器和图片文件夹后重试，或使用文件配对导入。");
    expect(within(alert).queryByRole("button", { name: "打开隐私设置" })).toBeNull();
    // The time-out cancels the request in the service; the strip goes and the buttons come back.
    expect(written("cancel").map((r) => r.payload.jobId)).toEqual([written("importLivePhotosFromLibrary")[0].requestId]);
    expect(document.querySelector(".material-import-status")).toBeNull();
    expect(importButtons().every((b) => !b.disabled)).toBe(true);

    // The service's late empty answer changes nothing.
    reply(page.held.find((r) => r.action === "importLivePhotosFromLibrary")!, { result: [] });
    await advance(0);
    expect(screen.getByRole("alert").textContent).toContain("照片导入等待超过 2 分钟");
  });

  it("取消 ends it at once without an alert", async () => {
    await startPage();
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(1000);
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await advance(0);
    expect(written("cancel")).toHaveLength(1);
    expect(document.querySelector(".material-import-status")).toBeNull();
    expect(importButtons().every((b) => !b.disabled)).toBe(true);
    await advance(130_000);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    {
      code: "PHOTO_READ_DENIED",
      message: "没有照片读取权限",
      recovery: "请在 Tessel 的照片权限设置中允许读取照片，或使用文件配对导入",
      settings: true,
    },
    {
      code: "PHOTO_IMPORT_TIMEOUT",
      message: "照片导入等待超过 2 分钟",
      recovery: "请检查照片选择器和图片文件夹后重试，或使用文件配对导入",
      settings: false,
    },
  ])("a service error $code shows its message and recovery, with the settings button: $settings", async ({ code, message, recovery, settings }) => {
    page.answers.importLivePhotosFromLibrary = () => ({ error: { code, message, recovery } });
    page.answers.openPhotoPrivacySettings = () => ({ error: { code: "SETTINGS_UNAVAILABLE", message: "无法打开照片权限设置" } });
    await startPage();
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(0);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain(`${message} ${recovery}`);
    const button = within(alert).queryByRole("button", { name: "打开隐私设置" });
    expect(button !== null).toBe(settings);
    if (button) {
      fireEvent.click(button);
      await advance(0);
      expect(written("openPhotoPrivacySettings")).toHaveLength(1);
      // When Tessel's permission settings cannot open, the alert says so, without the button.
      expect(screen.getByRole("alert").textContent).toContain("无法打开 Tessel 的照片权限设置，请稍后重试");
      expect(within(screen.getByRole("alert")).queryByRole("button", { name: "打开隐私设置" })).toBeNull();
    }
    expect(screen.queryAllByRole("button", { name: /^IMG_|clip/ })).toHaveLength(0);
  });

  it("the alert goes once the permission window has opened from it; one shown meanwhile stays", async () => {
    const denied = { code: "PHOTO_READ_DENIED", message: "没有照片读取权限", recovery: "请在 Tessel 的照片权限设置中允许读取照片，或使用文件配对导入" };
    page.answers.importLivePhotosFromLibrary = () => ({ error: denied });
    // The window's opening is held until the test answers it.
    const opened = () => {
      const request = page.held.filter((r) => r.action === "openPhotoPrivacySettings").pop()!;
      page.reply(request, { result: null });
    };
    await startPage();
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(0);
    fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "打开隐私设置" }));
    await advance(0);
    // Until the window is open the alert stays; then it goes.
    expect(screen.getByRole("alert").textContent).toContain("没有照片读取权限");
    opened();
    await advance(0);
    expect(screen.queryByRole("alert")).toBeNull();

    // A newer alert that came while the window was opening is not the one acted on: it stays.
    page.answers.importLivePhotosFromLibrary = () => ({ error: { ...denied, message: "无法确认照片读取权限", code: "PHOTO_READ_UNAVAILABLE" } });
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(0);
    page.answers.importLivePhotosFromLibrary = () => ({ error: denied });
    fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "打开隐私设置" }));
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(0);
    opened();
    await advance(0);
    expect(screen.getByRole("alert").textContent).toContain("没有照片读取权限");
  });

  it("brings the chosen pairs in as Live Photo clips without inspecting them", async () => {
    page.answers.importLivePhotosFromLibrary = () => ({ result: [pair(1), pair(2)] });
    await startPage();
    fireEvent.click(screen.getByRole("button", { name: "从照片添加" }));
    await advance(0);
    await advance(10);
    expect(written("inspect")).toHaveLength(0);
    expect(written("preparePreview").map((r) => r.payload.path)).toEqual(["/run/import/IMG_1.MOV", "/run/import/IMG_2.MOV"]);
    const cards = document.querySelectorAll(".clip-card");
    expect([...cards].map((c) => c.getAttribute("aria-label"))).toEqual(["IMG_2.MOV，0:01.5", "IMG_1.MOV，0:01.5"]);
    expect([...cards].every((c) => c.querySelector(".live-badge")?.textContent === "LIVE")).toBe(true);
    const stored = JSON.parse(localStorage.getItem("tessel.project-media.v2")!);
    expect(stored.clips.map((c: { kind: string; livePhoto: { contentIdentifier: string } }) => [c.kind, c.livePhoto.contentIdentifier])).toEqual([
      ["livePhoto", "CID-1"],
      ["livePhoto", "CID-2"],
    ]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the library's cards", () => {
  const library = {
    clips: [clip("a", "/home/u/Movies/a.mov", { createdAtMs: null }), clip("b", "/home/u/Movies/b.mov"), clip("c", "/home/u/Movies/c.mov")],
    projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: ["a", "b", "c"] }],
    activeProjectId: "direct-imports",
  };

  it("context menu: opens inside the window, reveals the file or shows why not, closes on Escape and scroll, and removes the clip", async () => {
    let reveal: Answer = { result: null };
    page.answers.revealInFinder = () => reveal;
    await startPage(library);
    const card = screen.getByRole("button", { name: "b.mov，0:05.0" });

    // Near the bottom-right corner the menu keeps 8 px inside the window.
    fireEvent.contextMenu(card, { clientX: window.innerWidth - 5, clientY: window.innerHeight - 5 });
    let menu = document.querySelector(".material-context-menu") as HTMLElement;
    expect([menu.style.left, menu.style.top]).toEqual([`${window.innerWidth - 178}px`, `${window.innerHeight - 93}px`]);
    expect([...menu.querySelectorAll(".context-menu-item")].map((i) => i.textContent)).toEqual(["在文件管理器中的位置", "从素材库移除"]);
    fireEvent.click(within(menu).getByText("在文件管理器中的位置"));
    await advance(0);
    expect(document.querySelector(".material-context-menu")).toBeNull();
    expect(written("revealInFinder").map((r) => r.payload)).toEqual([{ path: "/home/u/Movies/b.mov" }]);
    expect(document.querySelector(".toast")).toBeNull();

    // A failed reveal shows the service's message.
    reveal = { error: { code: "FILE_NOT_FOUND", message: "找不到这个文件" } };
    fireEvent.contextMenu(card, { clientX: 20, clientY: 30 });
    fireEvent.click(screen.getByText("在文件管理器中的位置"));
    await advance(0);
    expect(document.querySelector(".toast")?.textContent).toContain("找不到这个文件");

    // Escape and a scroll close it; 从素材库移除 removes the clip everywhere.
    fireEvent.contextMenu(card, { clientX: 20, clientY: 30 });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.querySelector(".material-context-menu")).toBeNull();
    fireEvent.contextMenu(card, { clientX: 20, clientY: 30 });
    fireEvent.scroll(document.querySelector(".clip-list")!);
    expect(document.querySelector(".material-context-menu")).toBeNull();
    fireEvent.contextMenu(card, { clientX: 20, clientY: 30 });
    menu = document.querySelector(".material-context-menu") as HTMLElement;
    fireEvent.click(within(menu).getByText("从素材库移除"));
    await advance(0);
    expect(screen.queryByRole("button", { name: "b.mov，0:05.0" })).toBeNull();
    expect(JSON.parse(localStorage.getItem("tessel.project-media.v2")!).clips.map((c: { id: string }) => c.id)).toEqual(["a", "c"]);
  });

  it("sorting by 创建时间 asks the creation time of clips that never had one, once, and orders by it", async () => {
    const times: Record<string, number | null> = { "/home/u/Movies/b.mov": 2_000, "/home/u/Movies/c.mov": 1_000 };
    page.answers.fileCreationTime = (r) => ({ result: times[String(r.payload.path)] });
    await startPage(library);
    expect(written("fileCreationTime")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "素材排序" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: /创建时间/ }));
    await advance(0);
    // a's null is an answer already: only b and c are asked.
    expect(written("fileCreationTime").map((r) => r.payload.path)).toEqual(["/home/u/Movies/b.mov", "/home/u/Movies/c.mov"]);
    const names = () => [...document.querySelectorAll(".clip-card .clip-name")].map((n) => n.textContent);
    expect(names()).toEqual(["b.mov", "c.mov", "a.mov"]);
    fireEvent.click(screen.getByRole("button", { name: "素材排序" }));
    fireEvent.click(screen.getByRole("button", { name: "升序" }));
    expect(names()).toEqual(["c.mov", "b.mov", "a.mov"]);
    const stored = JSON.parse(localStorage.getItem("tessel.project-media.v2")!);
    expect(stored.clips.map((c: { createdAtMs: unknown }) => c.createdAtMs)).toEqual([null, 2_000, 1_000]);

    // Switching the order away and back asks nothing more.
    fireEvent.click(screen.getByRole("menuitemradio", { name: /名称/ }));
    fireEvent.click(screen.getByRole("button", { name: "素材排序" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: /创建时间/ }));
    await advance(0);
    expect(written("fileCreationTime")).toHaveLength(2);
  });
});

describe("a double-click on a ×", () => {
  // Nine clips, the newest first: a removal closes the list up under the pointer.
  const nine = "abcdefghi".split("").map((id, i) => clip(id, `/home/u/Movies/${id}.mov`, { importedAtMs: 9000 - i * 1000 }));
  const names = () => [...document.querySelectorAll(".clip-card .clip-name")].map((n) => n.textContent);
  const removeButton = (name: string) => screen.getByRole("button", { name: `移除 ${name}` });

  it("removes one clip: its second click lands on the next card's × and removes nothing; Enter's click (detail 0) still removes", async () => {
    await startPage({
      clips: nine,
      projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: nine.map((c) => c.id) }],
      activeProjectId: "direct-imports",
    });
    expect(names()).toEqual(["a.mov", "b.mov", "c.mov", "d.mov", "e.mov", "f.mov", "g.mov", "h.mov", "i.mov"]);
    // f.mov placed in the cell and zoomed in: what a wrong removal would throw away.
    fireEvent.keyDown(screen.getByRole("button", { name: "f.mov，0:05.0" }), { key: "Enter" });
    fireEvent.keyDown(screen.getByRole("button", { name: "主画面，空画格" }), { key: "Enter" });
    await advance(0);
    const cell = screen.getByRole("button", { name: "主画面，已放入 f.mov" });
    fireEvent.keyDown(cell, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "放大画面" }));
    expect(document.querySelector(".zoom-value")?.textContent).toBe("110%");

    // The double-click's first click removes e.mov; the second lands on f.mov's ×, now where
    // e.mov's was.
    fireEvent.click(removeButton("e.mov"), { detail: 1 });
    await advance(0);
    fireEvent.click(removeButton("f.mov"), { detail: 2 });
    await advance(0);
    expect(names()).toEqual(["a.mov", "b.mov", "c.mov", "d.mov", "f.mov", "g.mov", "h.mov", "i.mov"]);
    expect(JSON.parse(localStorage.getItem("tessel.project-media.v2")!).clips).toHaveLength(8);
    expect(cell.getAttribute("aria-label")).toBe("主画面，已放入 f.mov");
    expect(document.querySelector(".zoom-value")?.textContent).toBe("110%");

    // Enter or Space on a focused × gives a click of detail 0: a removal.
    fireEvent.click(removeButton("g.mov"), { detail: 0 });
    await advance(0);
    expect(names()).toEqual(["a.mov", "b.mov", "c.mov", "d.mov", "f.mov", "h.mov", "i.mov"]);
  });

  it("closes one project tab: the second click on the next tab's × closes nothing", async () => {
    await startPage({
      clips: nine.slice(0, 2),
      projects: [
        { id: "direct-imports", name: "已导入", kind: "direct", clipIds: [] },
        { id: "trip", name: "Trip", kind: "folder", folderPath: "/home/u/Trip", clipIds: ["a"] },
        { id: "park", name: "Park", kind: "folder", folderPath: "/home/u/Park", clipIds: ["b"] },
      ],
      activeProjectId: "direct-imports",
    });
    const tabs = () => screen.getAllByRole("tab").map((t) => t.querySelector(".media-project-name")?.textContent);
    fireEvent.click(screen.getByRole("button", { name: "关闭项目 Trip" }), { detail: 1 });
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "关闭项目 Park" }), { detail: 2 });
    await advance(0);
    expect(tabs()).toEqual(["已导入", "Park"]);
    fireEvent.click(screen.getByRole("button", { name: "关闭项目 Park" }), { detail: 0 });
    await advance(0);
    expect(tabs()).toEqual(["已导入"]);
  });
});

describe("folder projects", () => {
  const library = {
    clips: [clip("a", "/home/u/Trip/a.mov")],
    projects: [
      { id: "direct-imports", name: "已导入", kind: "direct", clipIds: [] },
      { id: "trip", name: "Trip", kind: "folder", folderPath: "/home/u/Trip", clipIds: ["a"] },
    ],
    activeProjectId: "direct-imports",
  };

  it("switching to a folder tab rescans it unless its last rescan started less than 3000 ms ago", async () => {
    page.answers.scanFolder = () => ({ result: ["/home/u/Trip/a.mov"] });
    await startPage(library);
    const scans = () => written("scanFolder").length;
    await advance(0);
    const afterStart = scans(); // the start-up pass over every folder project
    expect(afterStart).toBe(1);

    fireEvent.click(screen.getByRole("tab", { name: /Trip/ }));
    await advance(0);
    expect(scans()).toBe(afterStart); // started just now by the start-up pass
    fireEvent.click(screen.getByRole("tab", { name: /已导入/ }));
    await advance(2999);
    fireEvent.click(screen.getByRole("tab", { name: /Trip/ }));
    await advance(0);
    expect(scans()).toBe(afterStart);

    fireEvent.click(screen.getByRole("tab", { name: /已导入/ }));
    await advance(1);
    fireEvent.click(screen.getByRole("tab", { name: /Trip/ }));
    await advance(0);
    expect(scans()).toBe(afterStart + 1);
    expect(written("scanFolder").at(-1)?.payload).toEqual({ path: "/home/u/Trip" });
    // A silent rescan with no change says nothing.
    expect(document.querySelector(".toast")).toBeNull();
  });

  it("a chosen tab is brought fully into the strip, and its cards start at the top", async () => {
    page.answers.scanFolder = () => ({ result: ["/home/u/Trip/a.mov"] });
    await startPage(library);
    const strip = screen.getByRole("tablist", { name: "素材项目" });
    const list = document.querySelector(".clip-list") as HTMLElement;
    // The strip shows 0..200 of its width; the Trip tab lies beyond it, the first tab within.
    strip.getBoundingClientRect = () => new DOMRect(0, 0, 200, 30);
    const tabOf = (name: RegExp) => screen.getByRole("tab", { name }).parentElement as HTMLElement;
    tabOf(/Trip/).getBoundingClientRect = () => new DOMRect(260 - strip.scrollLeft, 0, 120, 30);
    tabOf(/已导入/).getBoundingClientRect = () => new DOMRect(10 - strip.scrollLeft, 0, 90, 30);
    list.scrollTop = 240;

    fireEvent.click(screen.getByRole("tab", { name: /Trip/ }));
    await advance(0);
    expect(strip.scrollLeft).toBe(260);
    expect(list.scrollTop).toBe(0);

    // A tab chosen while fully in view leaves the strip where it is.
    strip.scrollLeft = 0;
    list.scrollTop = 240;
    fireEvent.click(screen.getByRole("tab", { name: /已导入/ }));
    await advance(0);
    expect(strip.scrollLeft).toBe(0);
    expect(list.scrollTop).toBe(0);
  });

  it("a mouse wheel over a strip too narrow for its tabs moves it a tab at a time, and fades the cut edges", async () => {
    await startPage({
      ...library,
      projects: [...library.projects, { id: "movies", name: "Movies", kind: "folder", folderPath: "/home/u/Movies", clipIds: [] }],
    });
    const strip = screen.getByRole("tablist", { name: "素材项目" });
    // 200 px of a 381 px strip: 已导入 at 0, Trip at 106, Movies at 281 (as at the window's minimum width).
    strip.getBoundingClientRect = () => new DOMRect(0, 0, 200, 30);
    Object.defineProperty(strip, "clientWidth", { value: 200 });
    Object.defineProperty(strip, "scrollWidth", { value: 381 });
    const tabs = [0, 106, 281];
    const widths = [100, 169, 100];
    screen.getAllByRole("tab").forEach((tab, i) => {
      tab.parentElement!.getBoundingClientRect = () => new DOMRect(tabs[i] - strip.scrollLeft, 0, widths[i], 30);
    });
    const fades = () => [strip.style.getPropertyValue("--tab-fade-start"), strip.style.getPropertyValue("--tab-fade-end")];
    strip.scrollLeft = 0;
    fireEvent.scroll(strip);
    expect(fades()).toEqual(["0px", "28px"]);

    // [deltaY, deltaX, the strip's position after, whether the page kept the wheel]
    const steps: [number, number, number, boolean][] = [
      [100, 0, 106, true], // a notch down: the next tab's start
      [53, 0, 181, true], // the last tab ends at the strip's end
      [100, 0, 181, false], // at the end the wheel is left to the page
      [-100, 0, 106, true],
      [-10, 0, 106, true], // a touchpad's small steps add up to one move
      [-10, 0, 106, true],
      [-10, 0, 106, true],
      [-10, 0, 0, true],
      [-100, 0, 0, false],
      [20, 80, 0, false], // a sideways wheel scrolls the strip itself
    ];
    for (const [deltaY, deltaX, after, kept] of steps) {
      const notKept = fireEvent.wheel(strip, { deltaY, deltaX });
      expect([strip.scrollLeft, !notKept]).toEqual([after, kept]);
    }
    // Where a touchpad left it: both edges cut a tab.
    strip.scrollLeft = 50;
    fireEvent.scroll(strip);
    expect(fades()).toEqual(["28px", "28px"]);
  });

  it("a folder rescan shows the scanning strip, then the counts while importing", async () => {
    page.answers.scanFolder = () => "hold";
    page.answers.inspect = () => "hold";
    await startPage(library);
    await advance(0);
    const strip = () => document.querySelector(".material-import-status") as HTMLElement | null;
    expect(within(strip()!).getByRole("status").textContent).toBe("正在扫描文件夹…");
    expect(strip()!.classList.contains("is-busy")).toBe(true);
    expect(within(strip()!).queryByRole("button", { name: "取消" })).toBeNull();

    reply(page.held.shift()!, { result: ["/home/u/Trip/a.mov", "/home/u/Trip/b.mov", "/home/u/Trip/c.mov"] });
    await advance(0);
    const bar = within(strip()!).getByRole("progressbar");
    expect([bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuemax"), bar.getAttribute("aria-valuetext")]).toEqual(["0", "2", "正在导入 0 / 2"]);
    expect(importButtons().every((b) => b.disabled)).toBe(true);
    reply(page.held.shift()!, { result: video("/home/u/Trip/b.mov") });
    await advance(0);
    expect(within(strip()!).getByRole("status").textContent).toBe("正在导入 1 / 2");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("50%");
    reply(page.held.shift()!, { result: video("/home/u/Trip/c.mov") });
    await advance(0);
    expect(strip()).toBeNull();
    expect(importButtons().every((b) => !b.disabled)).toBe(true);
  });
});

describe("the pane's notices", () => {
  it.each([
    {
      name: "a pairing the service refuses imports nothing of the selection",
      dialog: ["/home/u/IMG_1.HEIC", "/home/u/IMG_1.MOV", "/home/u/plain.mp4"],
      button: "添加素材",
      setup: () => {
        page.answers.pairLivePhotos = () => ({ error: { code: "INVALID_LIVE_PHOTO", message: "照片和视频不是同一个 Live Photo", recovery: "请选择同一张 Live Photo 的照片和 MOV" } });
      },
      notice: "照片和视频不是同一个 Live Photo 请选择同一张 Live Photo 的照片和 MOV",
    },
    {
      name: "an empty folder says so and adds no tab",
      dialog: ["/home/u/Empty"],
      button: "导入文件夹",
      setup: () => {
        page.answers.scanFolder = () => ({ result: [] });
      },
      notice: "这个文件夹中没有 MOV、MP4 或 M4V 视频",
    },
  ])("$name", async ({ dialog, button, setup, notice }) => {
    setup();
    page.bridge.handlers.set("dialog-open", () => dialog);
    await startPage();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await advance(0);
    await advance(0);
    expect(document.querySelector(".toast")?.textContent).toContain(notice);
    expect(written("inspect")).toHaveLength(0);
    expect(document.querySelectorAll(".clip-card")).toHaveLength(0);
    expect(screen.getAllByRole("tab")).toHaveLength(1);
    expect(document.querySelector(".material-import-status")).toBeNull();
  });
});
