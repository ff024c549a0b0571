// `UpdateCapsule`: the title bar's pill that mirrors the update coordinator's state one to one
// and offers the actions that state allows (check, download, cancel, restart, retry, dismiss).
// It holds no update state of its own beyond the 3 s "已是最新版本" notice.

import { useEffect, useState } from "react";
import { appVersion } from "../app-info";
import { CheckGlyph, CrossGlyph, PowerGlyph, RefreshGlyph } from "../ui/glyphs";
import type { UpdateCoordinator, UpdateState } from "./update-coordinator";
import "./update-capsule.css";

const noticeMs = 3000;

function Spinner() {
  return <span className="update-spinner" aria-hidden="true" />;
}

function percent(fraction: number | undefined): number {
  return Math.round((fraction ?? 0) * 100);
}

function ProgressBar({ value }: { value: number }) {
  return (
    <span className="update-progress-bar" aria-hidden="true">
      <span className="update-progress-fill" style={{ width: `${value}%` }} />
    </span>
  );
}

function DismissButton({ label, onClick }: { label: string; onClick(): void }) {
  return (
    <button type="button" className="update-dismiss-btn" aria-label={label} title={label} onClick={onClick}>
      <CrossGlyph size={10} />
    </button>
  );
}

export function UpdateCapsule({ coordinator }: { coordinator: UpdateCoordinator }) {
  const [state, setState] = useState<UpdateState>(coordinator.state);
  const [noticeAt, setNoticeAt] = useState(coordinator.lastUpToDateNoticeAt);
  const [showUpToDate, setShowUpToDate] = useState(false);

  useEffect(
    () =>
      coordinator.subscribe((next) => {
        setState(next);
        setNoticeAt(coordinator.lastUpToDateNoticeAt);
      }),
    [coordinator],
  );

  // Each new notice date shows the notice for 3 s; a newer one restarts the timer.
  useEffect(() => {
    if (noticeAt === undefined) return;
    setShowUpToDate(true);
    const timer = window.setTimeout(() => setShowUpToDate(false), noticeMs);
    return () => window.clearTimeout(timer);
  }, [noticeAt]);

  switch (state.kind) {
    case "idle":
    case "checkingSilently":
    case "upToDate":
      if (showUpToDate) {
        return (
          <div className="update-capsule up-to-date" role="status" aria-label="已是最新版本">
            <CheckGlyph size={14} />
            <span>已是最新版本</span>
          </div>
        );
      }
      return (
        <button
          type="button"
          className="update-capsule current-version"
          title={`Tessel v${appVersion}，点击检查更新`}
          aria-label={`Tessel v${appVersion}，检查更新`}
          onClick={() => void coordinator.checkForUpdates(true)}
        >
          v{appVersion}
        </button>
      );
    case "checking":
      return (
        <div className="update-capsule checking" role="status" aria-label="正在检查更新">
          <Spinner />
          <span>检查中...</span>
        </div>
      );
    case "updateAvailable": {
      const v = state.release.version;
      return (
        <div className="update-capsule update-available" role="region" aria-label={`发现新版本 v${v}`}>
          <button type="button" className="update-action-btn" title={`发现 Tessel v${v}，点击下载更新`} onClick={() => void coordinator.beginDownload(state.release)}>
            <RefreshGlyph size={14} />
            <span>更新</span>
            <span className="update-version-tag">v{v}</span>
          </button>
        </div>
      );
    }
    case "downloading": {
      const v = state.progress.release.version;
      const known = state.progress.fractionCompleted !== undefined;
      const p = percent(state.progress.fractionCompleted);
      return (
        <div
          className="update-capsule downloading"
          role="progressbar"
          aria-label={`正在下载 Tessel v${v}`}
          aria-valuenow={known ? p : 0}
          aria-valuemin={0}
          aria-valuemax={100}
          title={`正在下载 Tessel v${v}...`}
        >
          {known ? (
            <>
              <ProgressBar value={p} />
              <span className="update-progress-text">{p}%</span>
            </>
          ) : (
            <>
              <Spinner />
              <span>下载中...</span>
            </>
          )}
          <DismissButton label="取消更新下载" onClick={() => coordinator.cancelDownload()} />
        </div>
      );
    }
    case "preparing":
      return (
        <div className="update-capsule preparing" role="status" aria-label="正在准备更新">
          <ProgressBar value={percent(state.preparation.fractionCompleted)} />
          <span>准备中...</span>
          <DismissButton label="取消更新准备" onClick={() => coordinator.cancelDownload()} />
        </div>
      );
    case "readyToInstall": {
      const v = state.release.version;
      return (
        <div className="update-capsule ready-to-install" role="region" aria-label={`新版本 v${v} 已准备就绪`}>
          <button
            type="button"
            className="update-action-btn prominent"
            title={`Tessel v${v} 已准备就绪，点击立即重启并更新到最新版本`}
            onClick={() => void coordinator.installAndRelaunch()}
          >
            <PowerGlyph size={14} />
            <span>重启</span>
            <span className="update-version-tag">v{v}</span>
          </button>
        </div>
      );
    }
    case "installing":
    case "relaunching":
      return (
        <div className="update-capsule installing" role="status" aria-label="正在重启更新">
          <Spinner />
          <span>正在重启...</span>
        </div>
      );
    case "failed": {
      const message = state.failure.message;
      return (
        <div className="update-capsule failed" role="alert" title={message}>
          <button type="button" className="update-action-btn" title={`更新失败：${message}。点击重试`} onClick={() => void coordinator.checkForUpdates(true)}>
            <RefreshGlyph size={14} />
            <span>重试</span>
          </button>
          <DismissButton label="关闭更新错误提示" onClick={() => coordinator.dismissFailure()} />
        </div>
      );
    }
  }
}
