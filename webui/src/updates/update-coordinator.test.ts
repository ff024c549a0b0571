import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ScriptedService, type Request } from "../testing/scripted-service";
import { UpdateChecker } from "./update-checker";
import { UpdateCoordinator, type UpdateState } from "./update-coordinator";

const sha = "ab".repeat(32);
const sha2 = "cd".repeat(32);
const ownUrl = "https://download.orvane.com/Tessel-latest-linux-x86_64.tar.zst";
const manifest = (version: string, digest = sha, size = 2_000_000) =>
  JSON.stringify({ schemaVersion: 1, currentVersion: version, downloadUrl: ownUrl, sha256: digest, size });
const githubRelease = (version: string, digest = sha, size = 2_000_000) =>
  JSON.stringify({
    draft: false,
    prerelease: false,
    tag_name: `v${version}`,
    html_url: `https://github.com/orvane/tessel/releases/tag/v${version}`,
    assets: [
      {
        name: "Tessel-latest-linux-x86_64.tar.zst",
        browser_download_url: `https://github.com/orvane/tessel/releases/download/v${version}/Tessel-latest-linux-x86_64.tar.zst`,
        digest: `sha256:${digest}`,
        size,
      },
    ],
  });
const prepared = (version: string) => ({ stagedAppPath: "/u/staged/Tessel.app", targetAppPath: "/u/Tessel.app", version });

let service: ScriptedService;
let coordinator: UpdateCoordinator;
let states: UpdateState[];

async function settle() {
  for (let i = 0; i < 20; i += 1) await vi.advanceTimersByTimeAsync(0);
}

function make() {
  const checker = new UpdateChecker({ service: service.client, desktop: () => true, machine: async () => "x86_64" });
  coordinator = new UpdateCoordinator(checker);
  states = [];
  coordinator.subscribe((s) => states.push(s));
}

/** Scripts `fetchUpdateMetadata` per source: each answer is used once, in order. */
function metadata(answers: Record<"quillon" | "github", Array<object | ((r: Request) => void)>>) {
  service.on("fetchUpdateMetadata", (request, reply) => {
    const next = answers[request.payload.source as "quillon" | "github"].shift();
    if (typeof next === "function") next(request);
    else if (next) reply.result(next);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse("2026-12-14T12:00:00Z") });
  localStorage.clear();
  service = new ScriptedService();
  service.on("getStagedUpdate", (_r, reply) => reply.result(null));
  make();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__tesselBridge;
});

describe("checks", () => {
  it("ends up to date when the own manifest names the running version, without asking GitHub", async () => {
    metadata({ quillon: [{ status: 200, body: manifest("0.1.23") }], github: [] });
    void coordinator.start();
    await settle();
    expect(coordinator.state.kind).toBe("upToDate");
    expect(states.map((s) => s.kind)).toEqual(["idle", "checkingSilently", "upToDate"]);
    expect(coordinator.lastUpToDateNoticeAt).toBeUndefined();
    expect(service.requests.filter((r) => r.action === "fetchUpdateMetadata").map((r) => r.payload)).toEqual([{ source: "quillon" }]);

    metadata({ quillon: [{ status: 200, body: manifest("0.1.23") }], github: [] });
    void coordinator.checkForUpdates();
    await settle();
    expect(coordinator.state.kind).toBe("upToDate");
    expect(coordinator.lastUpToDateNoticeAt).toEqual(new Date("2026-12-14T12:00:00Z"));
  });

  it("a manual check during a silent one turns it visible instead of starting another", async () => {
    let answer: (() => void) | undefined;
    service.on("fetchUpdateMetadata", (request) => {
      answer = () => service.replyTo(request).result({ status: 200, body: manifest("0.1.23") });
    });
    void coordinator.start();
    await settle();
    expect(coordinator.state.kind).toBe("checkingSilently");
    void coordinator.checkForUpdates();
    expect(coordinator.state.kind).toBe("checking");
    answer?.();
    await settle();
    expect(service.actions().filter((a) => a === "fetchUpdateMetadata")).toHaveLength(1);
    expect(coordinator.state.kind).toBe("upToDate");
    expect(coordinator.lastUpToDateNoticeAt).toBeDefined();
  });

  it("is rate-limited: both sources' texts, then the wait text without asking again", async () => {
    metadata({
      quillon: [{ status: 429, body: "", retryAfter: 120 }],
      github: [{ status: 403, body: "", rateLimitReset: Date.parse("2026-12-14T12:01:00Z") / 1000 }],
    });
    void coordinator.checkForUpdates();
    await settle();
    expect(coordinator.state).toEqual({
      kind: "failed",
      failure: {
        message: "自有更新源请求受到限流（HTTP 429），请在 120 后重试；备用源GitHub请求受到限流（HTTP 403），请在 60 后重试",
        fallbackUrl: "https://github.com/orvane/tessel/releases/latest",
      },
    });
    const asked = service.requests.length;

    await vi.advanceTimersByTimeAsync(58_800);
    void coordinator.checkForUpdates();
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "更新源要求稍后重试（约 2 秒后可重试）" } });
    coordinator.dismissFailure();
    expect(coordinator.state.kind).toBe("idle");
    expect(service.requests.length).toBe(asked);

    // Past the wait, GitHub is asked again, but the own source still waits for its 120 s.
    await vi.advanceTimersByTimeAsync(1_200);
    metadata({ quillon: [], github: [{ status: 200, body: githubRelease("0.1.23") }] });
    void coordinator.checkForUpdates();
    await settle();
    expect(service.requests.slice(asked).map((r) => r.payload.source)).toEqual(["github"]);
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "GitHub 没有可用的本机架构正式版更新包" } });
  });

  it.each([
    {
      name: "GitHub has nothing newer",
      github: { status: 200, body: githubRelease("0.1.23") } as object | undefined,
      message: "更新源请求失败：无法连接到服务器；备用源GitHub 没有可用的本机架构正式版更新包",
    },
    {
      name: "GitHub cannot be reached either",
      github: undefined,
      message: "更新源请求失败：无法连接到服务器；备用源更新源请求失败：无法连接到服务器",
    },
  ])("an own source that cannot be reached joins its text with GitHub's ($name)", async ({ github, message }) => {
    const unreachable = (request: Request) =>
      service.replyTo(request).error("UPDATE_METADATA_FAILED", "更新源请求失败：无法连接到服务器", "请检查网络后重试；应用会在源恢复后再次检查");
    metadata({ quillon: [unreachable], github: [github ?? unreachable] });
    void coordinator.checkForUpdates();
    await settle();
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message } });

    // Silent, the same failure leaves no trace.
    coordinator.dismissFailure();
    make();
    metadata({ quillon: [unreachable], github: [github ?? unreachable] });
    void coordinator.start();
    await settle();
    expect(states.map((s) => s.kind)).toEqual(["idle", "checkingSilently", "idle"]);
  });

  it("in browser mode a manifest that cannot be fetched says so in Chinese and joins GitHub's text; the browser's words go to the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fetcher = vi.fn(async (url: string | URL | Request) => {
      if (String(url).includes("api.github.com")) return new Response(githubRelease("0.1.23"), { status: 200 });
      throw new TypeError("Failed to fetch");
    });
    coordinator = new UpdateCoordinator(new UpdateChecker({ fetcher: fetcher as typeof fetch, desktop: () => false, machine: async () => "x86_64" }));
    void coordinator.checkForUpdates();
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(2);
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "无法连接到更新源，请检查网络连接；备用源GitHub 没有可用的本机架构正式版更新包" } });
    expect(warn.mock.calls.some((call) => call.some((part) => String(part).includes("Failed to fetch")))).toBe(true);
    warn.mockRestore();
  });

  it("a silent check that fails leaves no trace; one that hangs times out to idle", async () => {
    metadata({ quillon: [{ status: 200, body: "not json" }], github: [() => {}] });
    void coordinator.start();
    await settle();
    expect(coordinator.state.kind).toBe("checkingSilently");
    await vi.advanceTimersByTimeAsync(15_000);
    await settle();
    expect(coordinator.state.kind).toBe("idle");
    // The time-out cancelled the hanging request in the service.
    expect(service.requests.filter((r) => r.action === "cancel")).toHaveLength(1);
  });

  it("a manual check that hangs fails with the time-out text", async () => {
    metadata({ quillon: [() => {}], github: [] });
    void coordinator.checkForUpdates();
    await vi.advanceTimersByTimeAsync(15_000);
    await settle();
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "检查更新超时（15 秒），请检查网络后重试" } });
  });
});

describe("downloads", () => {
  it("downloads a found release at once and shows its progress and preparation", async () => {
    metadata({ quillon: [{ status: 200, body: manifest("0.2.0") }], github: [] });
    let finish: (() => void) | undefined;
    service.on("downloadAndPrepareUpdate", (request, reply) => {
      expect(request.payload).toMatchObject({ dmgUrl: ownUrl, expectedSha256: sha, expectedSize: 2_000_000, expectedVersion: "0.2.0", expectedSource: "quillon" });
      reply.progress("downloading", 0);
      reply.progress("downloading", 0.5);
      reply.progress("verifying", 0);
      reply.progress("mounting", 0.3);
      finish = () => {
        reply.result(prepared("0.2.0"));
        reply.progress("downloading", 1);
      };
    });
    void coordinator.checkForUpdates();
    await settle();
    expect(states.map((s) => s.kind)).toEqual(["idle", "checking", "updateAvailable", "downloading", "downloading", "downloading", "preparing"]);
    expect(states[5]).toMatchObject({ progress: { fractionCompleted: 0.5 } });
    finish?.();
    await settle();
    expect(coordinator.state).toMatchObject({ kind: "readyToInstall", release: { version: "0.2.0" }, stagedAppPath: "/u/staged/Tessel.app", targetAppPath: "/u/Tessel.app" });
  });

  it("abandons a download that makes no progress for 90 s and cancels it in the service", async () => {
    metadata({ quillon: [{ status: 200, body: manifest("0.2.0") }], github: [] });
    service.on("downloadAndPrepareUpdate", (_r, reply) => reply.progress("downloading", 0.1));
    void coordinator.checkForUpdates();
    await settle();
    const download = service.requests.find((r) => r.action === "downloadAndPrepareUpdate");
    await vi.advanceTimersByTimeAsync(89_000);
    expect(coordinator.state.kind).toBe("downloading");
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "下载停滞（长时间无进展），已自动取消，请重试" } });
    // The abort and the coordinator both cancel the one download; nothing else is cancelled.
    expect(new Set(service.requests.filter((r) => r.action === "cancel").map((r) => r.payload.jobId))).toEqual(new Set([download?.requestId]));
  });

  it("cancelling while preparing goes back to idle without a failure", async () => {
    metadata({ quillon: [{ status: 200, body: manifest("0.2.0") }], github: [] });
    service.on("downloadAndPrepareUpdate", (_r, reply) => reply.progress("preparing", 0.4));
    void coordinator.checkForUpdates();
    await settle();
    expect(coordinator.state.kind).toBe("preparing");
    coordinator.cancelDownload();
    await settle();
    expect(coordinator.state.kind).toBe("idle");
    expect(service.actions()).toContain("cancel");
  });

  it("retries a mismatched own package with the re-read manifest's new one", async () => {
    metadata({ quillon: [{ status: 200, body: manifest("0.2.0") }, { status: 200, body: manifest("0.2.0", sha2) }], github: [] });
    const tries: string[] = [];
    service.on("downloadAndPrepareUpdate", (request, reply) => {
      tries.push(String(request.payload.expectedSha256));
      if (tries.length === 1) reply.error("UPDATE_SHA256_MISMATCH", "更新包校验失败（SHA256 不匹配，预期：a，实际：b）");
      else reply.result(prepared("0.2.0"));
    });
    void coordinator.checkForUpdates();
    await settle();
    expect(tries).toEqual([sha, sha2]);
    expect(coordinator.state).toMatchObject({ kind: "readyToInstall", release: { sha256: sha2 } });
  });

  it("a size mismatch with an unchanged manifest fails with the syncing text", async () => {
    metadata({ quillon: [{ status: 200, body: manifest("0.2.0") }, { status: 200, body: manifest("0.2.0") }], github: [] });
    service.on("downloadAndPrepareUpdate", (_r, reply) => reply.error("UPDATE_SIZE_MISMATCH", "更新包大小不匹配（预期：2000000，实际：5）"));
    void coordinator.checkForUpdates();
    await settle();
    expect(coordinator.state).toMatchObject({
      kind: "failed",
      failure: { message: "更新包大小不匹配（预期：2000000，实际：5）；更新源正在同步或安装包校验失败" },
    });
    expect(service.actions().filter((a) => a === "downloadAndPrepareUpdate")).toHaveLength(1);
  });

  it("falls back to the identical GitHub copy when the own download fails otherwise", async () => {
    metadata({
      quillon: [{ status: 200, body: manifest("0.2.0") }, { status: 503, body: "" }],
      github: [
        (r) => {
          expect(r.payload.version).toBe("0.2.0");
          service.replyTo(r).result({ status: 200, body: githubRelease("0.2.0") });
        },
      ],
    });
    const urls: string[] = [];
    service.on("downloadAndPrepareUpdate", (request, reply) => {
      urls.push(String(request.payload.dmgUrl));
      if (urls.length === 1) reply.error("UPDATE_DOWNLOAD_FAILED", "下载更新失败：HTTP 状态码 500");
      else reply.result(prepared("0.2.0"));
    });
    void coordinator.checkForUpdates();
    await settle();
    expect(urls).toEqual([ownUrl, "https://github.com/orvane/tessel/releases/download/v0.2.0/Tessel-latest-linux-x86_64.tar.zst"]);
    expect(coordinator.state).toMatchObject({ kind: "readyToInstall", release: { source: "github" } });
  });

  it("refuses a GitHub copy that differs from the own manifest", async () => {
    metadata({
      quillon: [{ status: 200, body: manifest("0.2.0") }, { status: 200, body: manifest("0.2.0") }],
      github: [{ status: 200, body: githubRelease("0.2.0", sha2) }],
    });
    service.on("downloadAndPrepareUpdate", (_r, reply) => reply.error("UPDATE_DOWNLOAD_FAILED", "下载更新失败：x"));
    void coordinator.checkForUpdates();
    await settle();
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "下载更新失败：x；GitHub 备用包与自有清单不匹配" } });
  });
});

describe("a staged update and its installation", () => {
  it("resumes a staged newer update and installs it: the service starts the installer and the page quits", async () => {
    service.on("getStagedUpdate", (_r, reply) => reply.result({ ...prepared("0.2.0"), source: "elsewhere" }));
    service.on("installAndRelaunch", (_r, reply) => reply.result(null));
    void coordinator.start();
    await settle();
    expect(coordinator.state).toMatchObject({
      kind: "readyToInstall",
      release: { version: "0.2.0", releaseNotes: "上次下载的更新已就绪，点击重启完成安装。", htmlUrl: "https://github.com/orvane/tessel/releases/latest" },
    });
    expect(service.actions()).toEqual(["getStagedUpdate"]);

    void coordinator.installAndRelaunch();
    await settle();
    expect(coordinator.state.kind).toBe("relaunching");
    expect(service.requests.at(-1)?.payload).toEqual({ stagedAppPath: "/u/staged/Tessel.app", targetAppPath: "/u/Tessel.app" });
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBe("1");
    const exits = () => service.bridge.calls.filter((c) => c.cmd === "exit_app").length;
    expect(exits()).toBe(1);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(exits()).toBe(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(exits()).toBe(2);
  });

  it("a staged update of the running version is not resumed; a silent check runs", async () => {
    service.on("getStagedUpdate", (_r, reply) => reply.result(prepared("0.1.23")));
    metadata({ quillon: [() => {}], github: [] });
    void coordinator.start();
    await settle();
    expect(coordinator.state.kind).toBe("checkingSilently");
  });

  it("an installation the service refuses keeps the program running and clears the feedback flag", async () => {
    service.on("getStagedUpdate", (_r, reply) => reply.result(prepared("0.2.0")));
    service.on("installAndRelaunch", (_r, reply) => reply.error("UPDATE_SIGNATURE_FAILED", "更新应用签名校验失败：x"));
    void coordinator.start();
    await settle();
    void coordinator.installAndRelaunch();
    await settle();
    expect(coordinator.state).toMatchObject({ kind: "failed", failure: { message: "更新应用签名校验失败：x" } });
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBeNull();
    expect(service.bridge.calls.filter((c) => c.cmd === "exit_app")).toHaveLength(0);
  });
});
