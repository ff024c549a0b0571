// `UpdateChecker`: asks the update sources for a newer release, downloads and prepares it
// through the media service (which fetches, verifies and stages it), falls back between the
// sources when a download fails, and hands the installation to the service.
//
// In desktop mode every network access is the service's; the page only decides which release
// to take and which source to trust. Browser mode (a development aid) fetches the metadata
// itself and simulates download and installation.

import { appVersion } from "../app-info";
import { isDesktopShell, quitApplication } from "../platform/shell";
import { removeKey, storageKeys, writeKey } from "../platform/storage";
import { wording } from "../platform/wording";
import { abortError, isAbortError, mediaService, type MediaServiceClient, type ProgressCallback } from "../service/media-service";
import { asUpdateSource, type PreparedUpdateResult, type UpdateMetadataResponse, type UpdateSource } from "../service/records";
import {
  UpdateCheckError,
  debugForceEnabled,
  githubReleaseToCandidate,
  httpStatusError,
  latestReleaseApiUrl,
  ownManifestCandidate,
  ownManifestUrl,
  releaseTagApiUrl,
  retryDelayMs,
  waitHint,
  type ReleaseCandidate,
} from "./update-sources";
import { compareVersions } from "./versions";

export type UpdateService = Pick<
  MediaServiceClient,
  "fetchUpdateMetadata" | "downloadAndPrepareUpdate" | "getStagedUpdate" | "installAndRelaunch" | "cancelActiveDownload" | "systemDiagnostics"
>;

export interface PreparedRelease {
  stagedAppPath: string;
  targetAppPath: string | undefined;
  release: ReleaseCandidate;
}

export interface UpdateCheckerOptions {
  fetcher?: typeof fetch;
  service?: UpdateService;
  desktop?: () => boolean;
  /** The running machine as `uname -m` names it; picks the release archive. */
  machine?: () => Promise<string>;
  quit?: () => Promise<void>;
}

const hex64 = /^[0-9a-f]{64}$/i;
const missingIntegrity = "更新候选缺少完整性校验信息，已停止安装";
const unreachableSource = "无法连接到更新源，请检查网络连接";
const forceExitDelayMs = 8000;

function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw abortError();
}

function errorMessage(error: unknown, fallback: string): string {
  return error instanceof Error ? error.message : fallback;
}

/**
 * A source that could not be reached at all (the service's request failed, or the browser's
 * fetch did) is a check failure of that source like a bad status, so its text joins the other
 * source's. An abort stays an abort.
 */
function asCheckError(error: unknown, source: UpdateSource): unknown {
  if (error instanceof UpdateCheckError || isAbortError(error) || !(error instanceof Error)) return error;
  return new UpdateCheckError(error.message, { source });
}

function errorCode(error: unknown): string | undefined {
  return error && typeof error === "object" && typeof (error as { code?: unknown }).code === "string" ? (error as { code: string }).code : undefined;
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * The machine from the service's system facts (`uname -m`), else from the web view's
 * platform text ("Linux x86_64"). Asked once per page.
 */
function defaultMachine(service: UpdateService, desktop: () => boolean): () => Promise<string> {
  let known: Promise<string> | undefined;
  const fromPlatform = () => {
    const platform = typeof navigator === "undefined" ? "" : navigator.platform;
    const word = /^Linux\s+(\S+)$/.exec(platform)?.[1];
    return word ?? "x86_64";
  };
  return () => {
    if (!known) {
      known = desktop()
        ? Promise.race([
            service.systemDiagnostics().then((info) => info.architecture || fromPlatform()),
            pause(3000).then(() => fromPlatform()),
          ]).catch(() => fromPlatform())
        : Promise.resolve(fromPlatform());
    }
    return known;
  };
}

export class UpdateChecker {
  fetcher: typeof fetch;
  ownRetryNotBefore: number | undefined;
  private readonly service: UpdateService;
  private readonly desktop: () => boolean;
  private readonly machine: () => Promise<string>;
  private readonly quit: () => Promise<void>;

  constructor(options: UpdateCheckerOptions = {}) {
    this.fetcher = options.fetcher ?? ((...args) => fetch(...args));
    this.service = options.service ?? mediaService;
    this.desktop = options.desktop ?? isDesktopShell;
    this.machine = options.machine ?? defaultMachine(this.service, this.desktop);
    this.quit = options.quit ?? quitApplication;
  }

  /** A newer release, or undefined when there is none. */
  async checkForUpdate(signal?: AbortSignal): Promise<ReleaseCandidate | undefined> {
    let ownError: unknown;
    let ownSkipped = false;
    if (this.ownRetryNotBefore !== undefined && this.ownRetryNotBefore > Date.now()) {
      ownSkipped = true;
    } else {
      try {
        const own = await this.fetchOwnCandidate(signal);
        this.ownRetryNotBefore = undefined;
        const comparison = compareVersions(own.version, appVersion);
        if (comparison === undefined) throw new UpdateCheckError("自有更新源返回了无效版本号", { source: "quillon" });
        if (comparison <= 0 && !debugForceEnabled()) return undefined;
        return own;
      } catch (error) {
        ownError = asCheckError(error, "quillon");
        if (error instanceof UpdateCheckError) {
          const delay = retryDelayMs(error.retryAfter, Date.now());
          if (delay !== undefined) this.ownRetryNotBefore = Date.now() + delay;
        }
      }
    }
    try {
      return await this.fetchGitHubLatest(signal);
    } catch (thrown) {
      const error = asCheckError(thrown, "github");
      if (!ownSkipped && error instanceof UpdateCheckError && ownError instanceof UpdateCheckError) {
        throw new UpdateCheckError(`${ownError.message}；备用源${error.message}`, {
          status: error.status ?? ownError.status,
          retryAfter: error.retryAfter ?? ownError.retryAfter,
          source: error.source === "unknown" ? undefined : error.source,
        });
      }
      throw thrown;
    }
  }

  /** Fetches one metadata document; a status outside 200..299 throws the status error. */
  private async fetchJson(source: UpdateSource, version: string | undefined, signal: AbortSignal | undefined): Promise<unknown> {
    let status: number;
    let body: string;
    if (this.desktop()) {
      const response: UpdateMetadataResponse = await this.service.fetchUpdateMetadata(source, version, signal);
      status = response.status;
      if (status < 200 || status > 299) throw httpStatusError(status, source, waitHint(response.retryAfter, response.rateLimitReset, Date.now()));
      body = response.body;
    } else {
      const url = source === "quillon" ? ownManifestUrl : version === undefined ? latestReleaseApiUrl : releaseTagApiUrl + version;
      const accept = source === "quillon" ? "application/json" : "application/vnd.github+json";
      let response: Response;
      try {
        response = await this.fetcher(url, { headers: { Accept: accept }, signal });
      } catch (error) {
        // The browser's own words (in English) go to the console; the person reads the kind.
        if (isAbortError(error) || signal?.aborted) throw error;
        console.warn("[UpdateChecker]", url, error);
        throw new UpdateCheckError(unreachableSource, { source });
      }
      status = response.status;
      if (!response.ok) {
        throw httpStatusError(status, source, waitHint(response.headers.get("retry-after"), response.headers.get("x-ratelimit-reset"), Date.now()));
      }
      body = await response.text();
    }
    try {
      return JSON.parse(body);
    } catch {
      throw new UpdateCheckError("更新源返回了无效 JSON", { status, source });
    }
  }

  private async fetchOwnCandidate(signal: AbortSignal | undefined): Promise<ReleaseCandidate> {
    const json = await this.fetchJson("quillon", undefined, signal);
    return ownManifestCandidate(json, await this.machine());
  }

  async fetchGitHubLatest(signal?: AbortSignal): Promise<ReleaseCandidate> {
    const json = await this.fetchJson("github", undefined, signal);
    const candidate = githubReleaseToCandidate(json, await this.machine());
    if (!candidate) throw new UpdateCheckError(wording.noGithubRelease, { source: "github" });
    return candidate;
  }

  async fetchGitHubForVersion(version: string, signal?: AbortSignal): Promise<ReleaseCandidate | undefined> {
    const wanted = version.trim().replace(/^[vV]/, "");
    const json = await this.fetchJson("github", wanted, signal);
    const candidate = githubReleaseToCandidate(json, await this.machine());
    return candidate && compareVersions(candidate.version, wanted) === 0 ? candidate : undefined;
  }

  /** A staged update the service found from an earlier run; a source it names that the page does not know is dropped. */
  async getStagedUpdate(): Promise<PreparedUpdateResult | undefined> {
    if (!this.desktop()) return undefined;
    const staged = await this.service.getStagedUpdate();
    if (!staged) return undefined;
    const { source, ...rest } = staged;
    const known = asUpdateSource(source);
    return known ? { ...rest, source: known } : rest;
  }

  private async download(candidate: ReleaseCandidate, onProgress: ProgressCallback, signal: AbortSignal | undefined): Promise<PreparedRelease> {
    const prepared = await this.service.downloadAndPrepareUpdate(
      candidate.dmgUrl,
      candidate.sha256,
      candidate.size,
      candidate.version,
      onProgress,
      signal,
      candidate,
    );
    return { stagedAppPath: prepared.stagedAppPath, targetAppPath: prepared.targetAppPath, release: candidate };
  }

  async downloadAndPrepare(candidate: ReleaseCandidate, onProgress: ProgressCallback, signal?: AbortSignal): Promise<PreparedRelease> {
    throwIfAborted(signal);
    if (!this.desktop()) {
      for (const p of [0, 0.2, 0.4, 0.6, 0.8, 1]) {
        throwIfAborted(signal);
        onProgress("downloading", p);
        await pause(100);
      }
      throwIfAborted(signal);
      onProgress("preparing", 1);
      return { stagedAppPath: "/tmp/MockTessel.app", targetAppPath: undefined, release: candidate };
    }
    if (!hex64.test(candidate.sha256) || !candidate.size) throw new Error(missingIntegrity);
    const filtered: ProgressCallback = (stage, fraction) => {
      if (stage === "downloading" || stage === "verifying" || stage === "preparing") onProgress(stage, fraction);
    };

    let first: unknown;
    try {
      return await this.download(candidate, filtered, signal);
    } catch (error) {
      first = error;
    }
    throwIfAborted(signal);
    if (candidate.source !== "quillon") throw first;

    const isMismatch = (error: unknown) => {
      const code = errorCode(error);
      return code === "UPDATE_SIZE_MISMATCH" || code === "UPDATE_SHA256_MISMATCH";
    };
    let mismatch = isMismatch(first);
    let target = candidate;
    let fresh: ReleaseCandidate | undefined;
    try {
      fresh = await this.fetchOwnCandidate(signal);
    } catch {
      throwIfAborted(signal);
    }
    if (fresh && (fresh.version !== candidate.version || fresh.sha256 !== candidate.sha256) && (compareVersions(fresh.version, appVersion) ?? 0) > 0) {
      target = fresh;
      try {
        return await this.download(fresh, filtered, signal);
      } catch (error) {
        throwIfAborted(signal);
        if (isMismatch(error)) mismatch = true;
      }
    }
    const firstMessage = errorMessage(first, "自有源下载失败");
    if (mismatch) throw new Error(`${firstMessage}；更新源正在同步或安装包校验失败`);

    throwIfAborted(signal);
    const copy = await this.fetchGitHubForVersion(target.version, signal);
    throwIfAborted(signal);
    if (!copy || !copy.sha256 || !copy.size || copy.version !== target.version || copy.size !== target.size || copy.sha256 !== target.sha256) {
      throw new Error(`${firstMessage}；GitHub 备用包与自有清单不匹配`);
    }
    return this.download(copy, filtered, signal);
  }

  /** Hands the staged update to the service's installer and quits; resolves once the quit was asked for. */
  async installAndRelaunch(stagedAppPath: string, targetAppPath: string | undefined): Promise<void> {
    if (!this.desktop()) {
      window.location.reload();
      return;
    }
    writeKey(storageKeys.postUpdateFeedbackPending, "1");
    try {
      await this.service.installAndRelaunch(stagedAppPath, targetAppPath);
    } catch (error) {
      removeKey(storageKeys.postUpdateFeedbackPending);
      throw error;
    }
    await this.quit();
    this.scheduleForceExit();
  }

  /**
   * Asks once more to quit if the program is still running 8 s later. The shell grants the
   * page no way to destroy its window, so there is no further step here: the service's
   * installer ends the program itself when it still runs 10 s after the installation began.
   */
  scheduleForceExit(): void {
    setTimeout(() => {
      this.quit().catch(() => {});
    }, forceExitDelayMs);
  }

  async cancelActiveDownload(): Promise<void> {
    if (this.desktop()) await this.service.cancelActiveDownload();
  }
}
