// `UpdateCoordinator`: the update state machine the capsule shows. It resumes an update that
// was downloaded before, runs a silent check at start and manual checks on request, downloads
// a found release at once, abandons a stalled download, and installs on the user's request.
//
// Everything runs on the page's event loop. Timers, service answers and user actions race only
// through callbacks, and every callback re-tests the state before it acts, so a late answer
// never overwrites a newer state.

import { appVersion } from "../app-info";
import { UpdateChecker } from "./update-checker";
import { UpdateCheckError, releasesPageUrl, retryDelayMs, type ReleaseCandidate } from "./update-sources";
import { compareVersions } from "./versions";

export interface UpdateFailure {
  message: string;
  fallbackUrl: string;
}

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "checkingSilently" }
  | { kind: "updateAvailable"; release: ReleaseCandidate }
  | { kind: "downloading"; progress: { release: ReleaseCandidate; fractionCompleted?: number } }
  | { kind: "preparing"; preparation: { release: ReleaseCandidate; fractionCompleted: number } }
  | { kind: "readyToInstall"; release: ReleaseCandidate; stagedAppPath: string; targetAppPath?: string }
  | { kind: "installing"; release: ReleaseCandidate }
  | { kind: "relaunching"; release: ReleaseCandidate }
  | { kind: "upToDate"; checkedAt: Date }
  | { kind: "failed"; failure: UpdateFailure };

export type UpdateListener = (state: UpdateState) => void;

export interface UpdateCoordinatorOptions {
  checkTimeoutMs: number;
  downloadStallTimeoutMs: number;
  downloadWatchdogTickMs: number;
}

export const defaultUpdateOptions: UpdateCoordinatorOptions = {
  checkTimeoutMs: 15_000,
  downloadStallTimeoutMs: 90_000,
  downloadWatchdogTickMs: 10_000,
};

const stallMessage = "下载停滞（长时间无进展），已自动取消，请重试";
const resumedNotes = "上次下载的更新已就绪，点击重启完成安装。";

export class UpdateCoordinator {
  private _state: UpdateState = { kind: "idle" };
  private _lastUpToDateNoticeAt: Date | undefined;
  private readonly listeners = new Set<UpdateListener>();
  readonly updater: UpdateChecker;
  readonly fallbackUrl: string;
  private hasStarted = false;
  private readonly now: () => Date;
  readonly options: UpdateCoordinatorOptions;
  private checkAbort: AbortController | undefined;
  private downloadWatchdog: ReturnType<typeof setInterval> | undefined;
  private downloadAbort: AbortController | undefined;
  private retryNotBefore: number | undefined;
  private lastDownloadProgressAt = 0;
  private downloadCancelRequested = false;

  constructor(
    updater: UpdateChecker = new UpdateChecker(),
    fallbackUrl: string = releasesPageUrl,
    now: () => Date = () => new Date(),
    options: Partial<UpdateCoordinatorOptions> = {},
  ) {
    this.updater = updater;
    this.fallbackUrl = fallbackUrl;
    this.now = now;
    this.options = { ...defaultUpdateOptions, ...options };
  }

  get state(): UpdateState {
    return this._state;
  }

  get lastUpToDateNoticeAt(): Date | undefined {
    return this._lastUpToDateNoticeAt;
  }

  get isActiveSession(): boolean {
    const kind = this._state.kind;
    return kind !== "idle" && kind !== "upToDate" && kind !== "failed";
  }

  subscribe(listener: UpdateListener): () => void {
    this.listeners.add(listener);
    listener(this._state);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private setState(state: UpdateState): void {
    this._state = state;
    for (const listener of [...this.listeners]) listener(state);
  }

  private applyFailure(message: string): void {
    this.setState({ kind: "failed", failure: { message, fallbackUrl: this.fallbackUrl } });
  }

  private get stillChecking(): boolean {
    return this._state.kind === "checking" || this._state.kind === "checkingSilently";
  }

  private get downloadRunning(): boolean {
    return this._state.kind === "downloading" || this._state.kind === "preparing";
  }

  /** Once per page: resume a staged update, else check silently. */
  async start(): Promise<void> {
    if (this.hasStarted) return;
    this.hasStarted = true;
    const resumed = await this.resumeStagedUpdateIfAvailable();
    if (!resumed && this._state.kind === "idle") await this.initiateCheck(false);
  }

  async resumeStagedUpdateIfAvailable(): Promise<boolean> {
    try {
      const staged = await this.updater.getStagedUpdate();
      if (!staged || !staged.version || this._state.kind !== "idle") return false;
      if ((compareVersions(staged.version, appVersion) ?? 0) <= 0) return false;
      const release: ReleaseCandidate = {
        version: staged.version,
        displayVersion: `v${staged.version}`,
        releaseNotes: staged.releaseNotes || resumedNotes,
        dmgUrl: staged.dmgUrl ?? "",
        sha256: staged.sha256 ?? "",
        size: staged.size ?? 0,
        htmlUrl: staged.htmlUrl || this.fallbackUrl,
        isCritical: staged.isCritical ?? false,
        publishedAt: staged.publishedAt,
        source: staged.source ?? "quillon",
      };
      if (this._state.kind !== "idle") return false;
      this.setState({ kind: "readyToInstall", release, stagedAppPath: staged.stagedAppPath, targetAppPath: staged.targetAppPath });
      return true;
    } catch {
      return false;
    }
  }

  /** The user's check; during a silent check it only makes that one visible. */
  async checkForUpdates(manual = true): Promise<void> {
    if (this._state.kind === "checkingSilently") {
      this.setState({ kind: "checking" });
      return;
    }
    if (this.isActiveSession) return;
    await this.initiateCheck(manual);
  }

  private timeoutMessage(): string {
    return `检查更新超时（${Math.round(this.options.checkTimeoutMs / 1000)} 秒），请检查网络后重试`;
  }

  private async initiateCheck(manual: boolean): Promise<void> {
    const nowMs = this.now().getTime();
    if (this.retryNotBefore !== undefined && this.retryNotBefore > nowMs) {
      if (manual) {
        const seconds = Math.max(1, Math.ceil((this.retryNotBefore - nowMs) / 1000));
        this.applyFailure(`更新源要求稍后重试（约 ${seconds} 秒后可重试）`);
      } else {
        this.setState({ kind: "idle" });
      }
      return;
    }
    this.retryNotBefore = undefined;
    this.setState({ kind: manual ? "checking" : "checkingSilently" });

    const controller = new AbortController();
    this.checkAbort = controller;
    const timeout = setTimeout(() => {
      controller.abort();
      if (!this.stillChecking) return;
      if (manual || this._state.kind === "checking") this.applyFailure(this.timeoutMessage());
      else this.setState({ kind: "idle" });
    }, this.options.checkTimeoutMs);

    try {
      const release = await this.updater.checkForUpdate(controller.signal);
      // A check that timed out, or that a newer one replaced, has nothing more to say.
      if (!this.stillChecking || this.checkAbort !== controller) return;
      this.retryNotBefore = undefined;
      if (release) {
        this.setState({ kind: "updateAvailable", release });
        void this.beginDownload(release);
      } else {
        const visible = this._state.kind === "checking";
        const checkedAt = this.now();
        this.setState({ kind: "upToDate", checkedAt });
        if (visible) {
          this._lastUpToDateNoticeAt = checkedAt;
          this.setState(this._state);
        }
      }
    } catch (error) {
      if (!this.stillChecking || this.checkAbort !== controller) return;
      if (error instanceof UpdateCheckError) {
        const delay = retryDelayMs(error.retryAfter, this.now().getTime());
        if (delay !== undefined) this.retryNotBefore = this.now().getTime() + delay;
      }
      const message = controller.signal.aborted ? this.timeoutMessage() : error instanceof Error && error.message ? error.message : "检查更新失败";
      if (manual || this._state.kind === "checking") this.applyFailure(message);
      else this.setState({ kind: "idle" });
    } finally {
      clearTimeout(timeout);
      if (this.checkAbort === controller) this.checkAbort = undefined;
    }
  }

  async beginDownload(release?: ReleaseCandidate): Promise<void> {
    const chosen = release ?? (this._state.kind === "updateAvailable" ? this._state.release : undefined);
    if (!chosen) return;
    this.downloadCancelRequested = false;
    const controller = new AbortController();
    this.downloadAbort = controller;
    this.lastDownloadProgressAt = Date.now();
    this.setState({ kind: "downloading", progress: { release: chosen } });
    this.startDownloadWatchdog();

    try {
      const prepared = await this.updater.downloadAndPrepare(
        chosen,
        (stage, fraction) => {
          this.lastDownloadProgressAt = Date.now();
          if (stage === "downloading" && this._state.kind === "downloading") {
            this.setState({ kind: "downloading", progress: { release: chosen, fractionCompleted: fraction } });
          } else if ((stage === "verifying" || stage === "preparing") && this.downloadRunning) {
            this.setState({ kind: "preparing", preparation: { release: chosen, fractionCompleted: fraction } });
          }
        },
        controller.signal,
      );
      this.stopDownloadWatchdog();
      if (this.downloadRunning) {
        this.setState({
          kind: "readyToInstall",
          release: prepared.release ?? chosen,
          stagedAppPath: prepared.stagedAppPath,
          targetAppPath: prepared.targetAppPath,
        });
      }
    } catch (error) {
      this.stopDownloadWatchdog();
      if (this.downloadCancelRequested) return;
      if (this.downloadRunning) this.applyFailure(error instanceof Error ? error.message : "下载或准备更新失败");
    } finally {
      if (this.downloadAbort === controller) this.downloadAbort = undefined;
    }
  }

  private startDownloadWatchdog(): void {
    this.stopDownloadWatchdog();
    this.downloadWatchdog = setInterval(() => {
      if (Date.now() - this.lastDownloadProgressAt < this.options.downloadStallTimeoutMs) return;
      this.stopDownloadWatchdog();
      if (!this.downloadRunning) return;
      this.downloadCancelRequested = true;
      this.downloadAbort?.abort();
      this.applyFailure(stallMessage);
      this.updater.cancelActiveDownload().catch(() => {});
    }, this.options.downloadWatchdogTickMs);
  }

  private stopDownloadWatchdog(): void {
    if (this.downloadWatchdog !== undefined) clearInterval(this.downloadWatchdog);
    this.downloadWatchdog = undefined;
  }

  cancelDownload(): void {
    if (!this.downloadRunning) return;
    this.downloadCancelRequested = true;
    this.downloadAbort?.abort();
    this.stopDownloadWatchdog();
    this.setState({ kind: "idle" });
    this.updater.cancelActiveDownload().catch(() => {});
  }

  async installAndRelaunch(): Promise<void> {
    const state = this._state;
    if (state.kind !== "readyToInstall") return;
    this.setState({ kind: "installing", release: state.release });
    try {
      await this.updater.installAndRelaunch(state.stagedAppPath, state.targetAppPath);
      this.setState({ kind: "relaunching", release: state.release });
    } catch (error) {
      this.applyFailure(error instanceof Error ? error.message : "安装更新失败");
    }
  }

  dismissFailure(): void {
    if (this._state.kind === "failed") this.setState({ kind: "idle" });
  }
}

export const updateCoordinator = new UpdateCoordinator();
