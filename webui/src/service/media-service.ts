// The page's client of the media service `kestrel`.
//
// One instance, `mediaService`, lives as long as the page. It starts the service as a child of
// the shell at the first request, writes one JSON line per request to the child's standard
// input and routes the child's output lines back to the waiting caller by request id.
//
// Contract:
// - A request settles exactly once: with the payload of its "result" line, with a
//   `ServiceRequestError` for an "error" line, with an AbortError when the caller's signal
//   fires, or with "原生媒体服务已停止" when the service ends first. Progress lines with a stage
//   go to the caller's progress callback; every other line (no stage, unknown type, unknown or
//   settled request id, text that is not JSON) is ignored.
// - The client has no time-outs and never stops the service; callers that must not wait
//   forever add their own. After the service has ended, the next request starts a new one.
// - Everything runs on the page's event loop.

import { spawnChild, type ChildHandle, type SpawnChild } from "../platform/shell";
import type {
  ExportedPairResult,
  FileCreationTime,
  ImportedLivePhoto,
  PreparedUpdateResult,
  PreviewResult,
  ReleaseRecord,
  RenderProject,
  SavedAssetResult,
  SystemDiagnosticsInfo,
  UpdateMetadataResponse,
  UpdateSource,
  VideoInfo,
} from "./records";

export type ProgressCallback = (stage: string, progress: number) => void;

/** A failure the service reported: `message` and `recovery` are user texts, `code` a machine code. */
export class ServiceRequestError extends Error {
  readonly code: string | undefined;
  readonly recovery: string | undefined;

  constructor(message: string, code?: string, recovery?: string) {
    super(message);
    this.name = "ServiceRequestError";
    this.code = code;
    this.recovery = recovery;
  }
}

export const serviceStoppedMessage = "原生媒体服务已停止";
const missingErrorMessage = "操作失败";
const abortMessage = "请求已取消";

/** The error a caller sees when its own signal aborted the request. */
export function abortError(): DOMException {
  return new DOMException(abortMessage, "AbortError");
}

export function isAbortError(error: unknown): boolean {
  return error instanceof DOMException && error.name === "AbortError";
}

interface PendingEntry {
  resolve(value: unknown): void;
  reject(error: unknown): void;
  onProgress?: ProgressCallback;
  abortCleanup?: () => void;
}

interface RequestOptions {
  onProgress?: ProgressCallback;
  requestId?: string;
  signal?: AbortSignal;
}

function stringOrUndefined(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/**
 * One request as one line. The service splits its input on every Unicode line end,
 * and JSON.stringify leaves U+0085, U+2028 and U+2029 raw, so a path holding them
 * would cut the request in two: they are escaped here.
 */
export function encodeRequestLine(requestId: string, action: string, payload: unknown): string {
  return (
    JSON.stringify({ requestId, action, payload }).replace(
      /[\u0085\u2028\u2029]/g,
      (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"),
    ) + "\n"
  );
}

export class MediaServiceClient {
  child: ChildHandle | undefined;
  readonly pending = new Map<string, PendingEntry>();
  starting: Promise<void> | undefined;
  activeDownloadRequestId: string | undefined;

  private readonly spawn: SpawnChild;
  private readonly newId: () => string;

  constructor(spawn: SpawnChild = spawnChild, newId: () => string = () => crypto.randomUUID()) {
    this.spawn = spawn;
    this.newId = newId;
  }

  /** Makes sure the service runs; concurrent callers share one spawn. */
  async start(): Promise<void> {
    if (this.child) return;
    if (!this.starting) {
      this.starting = this.spawnService().finally(() => {
        this.starting = undefined;
      });
    }
    await this.starting;
  }

  private async spawnService(): Promise<void> {
    let handle: ChildHandle | undefined;
    handle = await this.spawn("kestrel", ["serve"], {
      onStdout: (line) => this.receive(line),
      onStderr: (line) => console.warn("[Kestrel]", line),
      onExit: () => this.childEnded(handle),
    });
    this.child = handle;
  }

  /** Sends one request; resolves with the payload of its "result" line. */
  async request<T = unknown>(action: string, payload: object = {}, options: RequestOptions = {}): Promise<T> {
    const { onProgress, signal } = options;
    const requestId = options.requestId ?? this.newId();
    await this.start();
    if (signal?.aborted) throw abortError();

    return new Promise<T>((resolve, reject) => {
      const entry: PendingEntry = { resolve: resolve as (value: unknown) => void, reject, onProgress };
      if (signal) {
        const onAbort = () => this.abort(requestId);
        signal.addEventListener("abort", onAbort, { once: true });
        entry.abortCleanup = () => signal.removeEventListener("abort", onAbort);
      }
      this.pending.set(requestId, entry);

      const line = encodeRequestLine(requestId, action, payload);
      const child = this.child;
      const written = child ? child.write(line) : Promise.reject(new Error(serviceStoppedMessage));
      written.catch((error: unknown) => {
        // Only this request fails; a settlement that got here first stands.
        if (this.pending.get(requestId) !== entry) return;
        this.pending.delete(requestId);
        entry.abortCleanup?.();
        reject(error);
      });
    });
  }

  /** Handles one line of the service's standard output. */
  receive(line: string): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    const m = message as Record<string, unknown>;
    if (typeof m.requestId !== "string") return;
    const entry = this.pending.get(m.requestId);
    if (!entry) return;

    switch (m.type) {
      case "progress": {
        // A progress line without a stage carries nothing to show and never ends a request.
        if (typeof m.stage !== "string" || m.stage === "") return;
        entry.onProgress?.(m.stage, typeof m.progress === "number" ? m.progress : 0);
        return;
      }
      case "result":
        this.settle(m.requestId, entry);
        entry.resolve(m.payload);
        return;
      case "error": {
        const error = m.error && typeof m.error === "object" ? (m.error as Record<string, unknown>) : {};
        this.settle(m.requestId, entry);
        entry.reject(
          new ServiceRequestError(
            stringOrUndefined(error.message) || missingErrorMessage,
            stringOrUndefined(error.code),
            stringOrUndefined(error.recovery),
          ),
        );
        return;
      }
      default:
        return;
    }
  }

  private settle(requestId: string, entry: PendingEntry): void {
    this.pending.delete(requestId);
    entry.abortCleanup?.();
  }

  private abort(requestId: string): void {
    const entry = this.pending.get(requestId);
    if (!entry) return;
    this.settle(requestId, entry);
    entry.reject(abortError());
    this.cancel(requestId).catch(() => {});
  }

  private childEnded(handle: ChildHandle | undefined): void {
    if (handle && this.child && this.child !== handle) return;
    this.child = undefined;
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      entry.abortCleanup?.();
      entry.reject(new Error(serviceStoppedMessage));
    }
  }

  // ---- request builders ------------------------------------------------------------------

  healthCheck(): Promise<string> {
    return this.request("ping");
  }

  inspect(path: string): Promise<VideoInfo> {
    return this.request("inspect", { path });
  }

  preparePreview(path: string): Promise<PreviewResult> {
    return this.request("preparePreview", { path });
  }

  pairLivePhotos(paths: string[]): Promise<ImportedLivePhoto[]> {
    return this.request("pairLivePhotos", { paths });
  }

  /** The request id is the service's job id for this import, so an abort cancels it there. */
  importLivePhotosFromLibrary(signal?: AbortSignal): Promise<ImportedLivePhoto[]> {
    return this.request("importLivePhotosFromLibrary", {}, { signal });
  }

  scanFolder(path: string): Promise<string[]> {
    return this.request("scanFolder", { path });
  }

  fileCreationTime(path: string): Promise<FileCreationTime> {
    return this.request("fileCreationTime", { path });
  }

  renderAndSave(project: RenderProject, onProgress?: ProgressCallback): Promise<SavedAssetResult> {
    return this.request("renderAndSave", { project }, { onProgress });
  }

  renderAndExport(
    project: RenderProject,
    directoryPath: string,
    onProgress?: ProgressCallback,
  ): Promise<ExportedPairResult> {
    return this.request("renderAndExport", { project, directoryPath }, { onProgress });
  }

  cancel(jobId: string): Promise<null> {
    return this.request("cancel", { jobId });
  }

  openPhotos(): Promise<null> {
    return this.request("openPhotos");
  }

  openPhotoPrivacySettings(): Promise<null> {
    return this.request("openPhotoPrivacySettings");
  }

  resetPhotoAuthorization(jobId: string): Promise<null> {
    return this.request("resetPhotoAuthorization", { jobId });
  }

  copyRepairCommands(): Promise<null> {
    return this.request("copyRepairCommands");
  }

  revealInFinder(path: string): Promise<null> {
    return this.request("revealInFinder", { path });
  }

  systemDiagnostics(): Promise<SystemDiagnosticsInfo> {
    return this.request("systemDiagnostics");
  }

  copyDiagnosticText(text: string): Promise<null> {
    return this.request("copyDiagnosticText", { text });
  }

  /** `version` is left out of the line when undefined; an abort cancels the fetch in the service. */
  fetchUpdateMetadata(source: UpdateSource, version: string | undefined, signal?: AbortSignal): Promise<UpdateMetadataResponse> {
    const requestId = this.newId();
    return this.request("fetchUpdateMetadata", { source, version }, { requestId, signal });
  }

  async downloadAndPrepareUpdate(
    dmgUrl: string,
    sha256: string | undefined,
    size: number | undefined,
    version: string | undefined,
    onProgress: ProgressCallback | undefined,
    signal: AbortSignal | undefined,
    release: ReleaseRecord,
  ): Promise<PreparedUpdateResult> {
    const requestId = this.newId();
    this.activeDownloadRequestId = requestId;
    try {
      return await this.request<PreparedUpdateResult>(
        "downloadAndPrepareUpdate",
        {
          dmgUrl,
          expectedSha256: sha256,
          expectedSize: size,
          expectedVersion: version,
          expectedSource: release.source,
          releaseNotes: release.releaseNotes,
          htmlUrl: release.htmlUrl,
          publishedAt: release.publishedAt,
          isCritical: release.isCritical,
        },
        { requestId, onProgress, signal },
      );
    } finally {
      if (this.activeDownloadRequestId === requestId) this.activeDownloadRequestId = undefined;
    }
  }

  getStagedUpdate(): Promise<PreparedUpdateResult | null> {
    return this.request("getStagedUpdate");
  }

  installAndRelaunch(stagedAppPath: string, targetAppPath: string | undefined): Promise<null> {
    return this.request("installAndRelaunch", { stagedAppPath, targetAppPath });
  }

  /** Cancels the running update download, if any; never fails. */
  async cancelActiveDownload(): Promise<void> {
    const jobId = this.activeDownloadRequestId;
    if (jobId === undefined) return;
    try {
      await this.cancel(jobId);
    } catch {
      // the download ends on its own or with the service
    }
  }
}

export const mediaService = new MediaServiceClient();
