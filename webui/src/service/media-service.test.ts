import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { spawnChild } from "../platform/shell";
import { FakeBridge, settle } from "../testing/fake-bridge";
import { MediaServiceClient, ServiceRequestError, isAbortError } from "./media-service";

let bridge: FakeBridge;
let client: MediaServiceClient;

beforeEach(() => {
  bridge = new FakeBridge();
  window.__tesselBridge = bridge;
  client = new MediaServiceClient(spawnChild);
});

afterEach(() => {
  delete window.__tesselBridge;
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

/** Starts a request and waits until its line has reached the fake service. */
async function sent<T>(promise: Promise<T>): Promise<{ promise: Promise<T>; requestId: string }> {
  promise.catch(() => {}); // observed by the test later
  await settle(); // the line is written
  await settle(); // the bridge has handed over the child's early events
  const last = bridge.child.written[bridge.child.written.length - 1];
  return { promise, requestId: last.requestId };
}

describe("start and request lines", () => {
  it("shares one spawn between requests made before the service runs and writes both lines after it", async () => {
    const ping = client.healthCheck();
    const scan = client.scanFolder("/home/u/Movies");
    await settle();

    expect(bridge.calls.filter((c) => c.cmd === "spawn")).toEqual([
      { cmd: "spawn", args: { program: "kestrel", args: ["serve"] } },
    ]);
    const [first, second] = bridge.child.written;
    expect(first).toMatchObject({ action: "ping", payload: {} });
    expect(second).toMatchObject({ action: "scanFolder", payload: { path: "/home/u/Movies" } });
    expect(first.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(first.requestId).not.toBe(second.requestId);
    // Keys in protocol order, one line per request.
    expect(bridge.child.rawWrites[0]).toBe(`{"requestId":"${first.requestId}","action":"ping","payload":{}}\n`);

    bridge.stdout({ requestId: second.requestId, type: "result", payload: ["/home/u/Movies/a.mov"] });
    bridge.stdout({ requestId: first.requestId, type: "result", payload: "pong" });
    await expect(ping).resolves.toBe("pong");
    await expect(scan).resolves.toEqual(["/home/u/Movies/a.mov"]);
  });

  it("escapes Unicode line separators so a path holding them stays one request line", async () => {
    void client.inspect("/home/u/a\u2028b\u2029c\u0085d.mov");
    await settle();
    const raw = bridge.child.rawWrites[0];
    expect(raw).not.toMatch(/[\u0085\u2028\u2029]/);
    expect(raw).toContain("a\\u2028b\\u2029c\\u0085d");
    expect(raw.split("\n")).toHaveLength(2);
    expect(bridge.child.written[0].payload).toEqual({ path: "/home/u/a\u2028b\u2029c\u0085d.mov" });
  });

  it("leaves undefined payload keys out of the line", async () => {
    void client.fetchUpdateMetadata("quillon", undefined);
    await settle();
    expect(bridge.child.written[0].payload).toEqual({ source: "quillon" });
    expect(bridge.child.rawWrites[0]).not.toContain("version");
  });

  it("fills the download envelope from the release record", async () => {
    void client.downloadAndPrepareUpdate("https://dl.example/T.dmg", "ab".repeat(32), 1234, "0.2.0", undefined, undefined, {
      source: "github",
      releaseNotes: "notes",
      htmlUrl: "https://example/r",
      publishedAt: "2026-01-01T00:00:00Z",
      isCritical: false,
    });
    await settle();
    expect(bridge.child.written[0]).toMatchObject({
      action: "downloadAndPrepareUpdate",
      payload: {
        dmgUrl: "https://dl.example/T.dmg",
        expectedSha256: "ab".repeat(32),
        expectedSize: 1234,
        expectedVersion: "0.2.0",
        expectedSource: "github",
        releaseNotes: "notes",
        htmlUrl: "https://example/r",
        publishedAt: "2026-01-01T00:00:00Z",
        isCritical: false,
      },
    });
  });

  it("fails the request with the shell's error when the spawn fails, and spawns afresh next time", async () => {
    bridge.failNextSpawn = new Error("refused");
    await expect(client.healthCheck()).rejects.toThrow("refused");
    expect(client.starting).toBeUndefined();

    const ping = client.healthCheck();
    await settle();
    bridge.stdout({ requestId: bridge.child.written[0].requestId, type: "result", payload: "pong" });
    await expect(ping).resolves.toBe("pong");
    expect(bridge.calls.filter((c) => c.cmd === "spawn")).toHaveLength(2);
  });

  it("fails only the request whose write fails", async () => {
    const { promise: first, requestId } = await sent(client.healthCheck());
    bridge.failWrites = new Error("broken pipe");
    await expect(client.scanFolder("/x")).rejects.toThrow("broken pipe");
    expect(client.pending.size).toBe(1);
    bridge.failWrites = undefined;
    bridge.stdout({ requestId, type: "result", payload: "pong" });
    await expect(first).resolves.toBe("pong");
  });

  it("logs the service's standard-error lines as warnings", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await sent(client.healthCheck());
    bridge.stderr("[Kestrel] something odd");
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[Kestrel]", "[Kestrel] something odd");
  });

  it("keeps output the service writes before the spawn has answered", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // The shell may deliver the first stderr line before the page has the pid.
    const spawn = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      const result = await spawn(cmd, args);
      if (cmd === "spawn") bridge.stderr("Tessel helper bundle is missing.", (result as { pid: number }).pid);
      return result;
    };
    await sent(client.healthCheck());
    expect(warn).toHaveBeenCalledWith("[Kestrel]", "Tessel helper bundle is missing.");
  });
});

describe("routing the service's lines", () => {
  it("reports progress with a stage, treats a missing fraction as 0 and resolves only on the result", async () => {
    const progress: Array<[string, number]> = [];
    const { promise, requestId } = await sent(
      client.request("renderAndExport", { project: {}, directoryPath: "/out" }, { onProgress: (s, p) => progress.push([s, p]) }),
    );
    let settled = false;
    promise.then(() => (settled = true), () => (settled = true));

    bridge.stdout({ requestId, type: "progress", stage: "inspecting", progress: 0.03 });
    bridge.stdout({ requestId, type: "progress", stage: "rendering" });
    bridge.stdout({ requestId, type: "progress", progress: 0.5 }); // no stage: ignored
    bridge.stdout({ requestId, type: "progress", stage: "", progress: 0.6 }); // empty stage: ignored
    bridge.stdout({ requestId, type: "heartbeat", payload: 1 }); // unknown type: ignored
    bridge.stdout({ requestId: "someone-else", type: "result", payload: 1 }); // unknown id: ignored
    bridge.stdout("not json at all");
    bridge.stdout("null");
    await settle();
    expect(settled).toBe(false);
    expect(client.pending.has(requestId)).toBe(true);
    expect(progress).toEqual([
      ["inspecting", 0.03],
      ["rendering", 0],
    ]);

    const result = { directoryPath: "/out", photoPath: "/out/a.jpg", videoPath: "/out/a.mov" };
    bridge.stdout({ requestId, type: "result", payload: result });
    await expect(promise).resolves.toEqual(result);

    // Late lines for a finished request change nothing.
    bridge.stdout({ requestId, type: "progress", stage: "completed", progress: 1 });
    bridge.stdout({ requestId, type: "error", error: { code: "X", message: "y", recovery: "z" } });
    expect(progress).toHaveLength(2);
    expect(client.pending.size).toBe(0);
  });

  it("resolves a result without a value with null", async () => {
    const { promise, requestId } = await sent(client.openPhotos());
    bridge.stdout({ requestId, type: "result", payload: null });
    await expect(promise).resolves.toBeNull();
  });

  it.each([
    {
      name: "a full error",
      error: { code: "VIDEO_TOO_SHORT", message: "所选片段不足 1 秒", recovery: "请替换对应素材" },
      expected: { message: "所选片段不足 1 秒", code: "VIDEO_TOO_SHORT", recovery: "请替换对应素材" },
    },
    {
      name: "an error without a message",
      error: { code: "UNEXPECTED_ERROR" },
      expected: { message: "操作失败", code: "UNEXPECTED_ERROR", recovery: undefined },
    },
    { name: "an error line without an error", error: undefined, expected: { message: "操作失败", code: undefined, recovery: undefined } },
  ])("rejects with code, message and recovery for $name", async ({ error, expected }) => {
    const { promise, requestId } = await sent(client.inspect("/v.mov"));
    bridge.stdout({ requestId, type: "error", error });
    const failure = await promise.catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ServiceRequestError);
    expect(failure).toBeInstanceOf(Error);
    const { message, code, recovery } = failure as ServiceRequestError;
    expect({ message, code, recovery }).toEqual(expected);
  });
});

describe("the service ending", () => {
  it("fails every pending request and starts a new service at the next request", async () => {
    const requests = [client.healthCheck(), client.scanFolder("/a"), client.renderAndSave({} as never)];
    for (const r of requests) r.catch(() => {});
    await settle();
    const firstPid = bridge.child.pid;

    bridge.exit(null);
    for (const r of requests) await expect(r).rejects.toThrow("原生媒体服务已停止");
    expect(client.pending.size).toBe(0);
    expect(client.child).toBeUndefined();

    const { promise, requestId } = await sent(client.healthCheck());
    expect(bridge.child.pid).not.toBe(firstPid);
    bridge.stdout({ requestId, type: "result", payload: "pong" });
    await expect(promise).resolves.toBe("pong");
  });

  it("ignores another child's exit", async () => {
    const { promise, requestId } = await sent(client.healthCheck());
    bridge.exit(1, bridge.child.pid + 77);
    bridge.stdout({ requestId, type: "result", payload: "pong" });
    await expect(promise).resolves.toBe("pong");
  });

  it("notices a service that ends before the spawn has answered", async () => {
    const spawn = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      const result = await spawn(cmd, args);
      if (cmd === "spawn") bridge.exit(1, (result as { pid: number }).pid);
      return result;
    };
    const first = client.healthCheck();
    await expect(first).rejects.toThrow("原生媒体服务已停止");
    expect(client.child).toBeUndefined();
  });
});

describe("abort and cancel", () => {
  it("fails at once with AbortError and writes nothing when the signal is already aborted", async () => {
    const controller = new AbortController();
    controller.abort();
    const failure = await client.importLivePhotosFromLibrary(controller.signal).catch((e: unknown) => e);
    expect(isAbortError(failure)).toBe(true);
    expect((failure as DOMException).message).toBe("请求已取消");
    expect(bridge.child.written).toEqual([]);
  });

  it("rejects an aborted import at once, cancels its job and ignores the late result", async () => {
    const controller = new AbortController();
    const { promise, requestId } = await sent(client.importLivePhotosFromLibrary(controller.signal));

    controller.abort();
    const failure = await promise.catch((e: unknown) => e);
    expect(isAbortError(failure)).toBe(true);
    await settle();
    const cancel = bridge.child.written[1];
    expect(cancel).toMatchObject({ action: "cancel", payload: { jobId: requestId } });

    bridge.stdout({ requestId, type: "result", payload: [] });
    bridge.stdout({ requestId: cancel.requestId, type: "result", payload: null });
    await settle();
    expect(client.pending.size).toBe(0);
  });

  it("removes its abort listener once the request has settled", async () => {
    const controller = new AbortController();
    const { promise, requestId } = await sent(client.fetchUpdateMetadata("github", "1.2.3", controller.signal));
    bridge.stdout({ requestId, type: "result", payload: { status: 200, body: "{}" } });
    await promise;
    controller.abort();
    await settle();
    expect(bridge.child.written.map((r) => r.action)).toEqual(["fetchUpdateMetadata"]);
  });

  it("uses the fetch's request id as the job id the service cancels", async () => {
    const controller = new AbortController();
    const { promise, requestId } = await sent(client.fetchUpdateMetadata("github", undefined, controller.signal));
    controller.abort();
    await expect(promise).rejects.toMatchObject({ name: "AbortError" });
    await settle();
    expect(bridge.child.written[1].payload).toEqual({ jobId: requestId });
  });

  it("cancelActiveDownload sends nothing without a download and cancels the running one without failing", async () => {
    await client.cancelActiveDownload();
    expect(bridge.children).toHaveLength(0);

    const download = client.downloadAndPrepareUpdate("https://x/T.dmg", undefined, undefined, undefined, undefined, undefined, {
      source: "quillon",
    });
    download.catch(() => {});
    await settle();
    const downloadId = bridge.child.written[0].requestId;
    expect(client.activeDownloadRequestId).toBe(downloadId);

    bridge.onRequest = (_child, request) => {
      if (request.action === "cancel") {
        queueMicrotask(() =>
          bridge.stdout({ requestId: request.requestId, type: "error", error: { code: "X", message: "refused" } }),
        );
      }
    };
    await expect(client.cancelActiveDownload()).resolves.toBeUndefined();
    expect(bridge.child.written[1]).toMatchObject({ action: "cancel", payload: { jobId: downloadId } });

    bridge.stdout({
      requestId: downloadId,
      type: "error",
      error: { code: "UPDATE_CANCELLED", message: "更新下载已取消", recovery: "可随时重新检查更新" },
    });
    await expect(download).rejects.toMatchObject({ code: "UPDATE_CANCELLED" });
    expect(client.activeDownloadRequestId).toBeUndefined();
  });

  it("keeps a newer download's id when an older download settles", async () => {
    const release = { source: "quillon" as const };
    const older = client.downloadAndPrepareUpdate("https://x/1.dmg", undefined, undefined, undefined, undefined, undefined, release);
    await settle();
    const olderId = bridge.child.written[0].requestId;
    const newer = client.downloadAndPrepareUpdate("https://x/2.dmg", undefined, undefined, undefined, undefined, undefined, release);
    newer.catch(() => {});
    await settle();
    const newerId = bridge.child.written[1].requestId;

    bridge.stdout({ requestId: olderId, type: "result", payload: { stagedAppPath: "/s" } });
    await older;
    expect(client.activeDownloadRequestId).toBe(newerId);
  });
});
