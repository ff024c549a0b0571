// The export: the dialog that picks quality and destination, the run that builds the render
// project and sends it, and the status dialog that follows it to a result or an error,
// including the recovery of a refused photo-library permission.

import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import type { NoticeActions } from "../frame/toasts";
import { compositesOnProcessor, openDialog } from "../platform/shell";
import { readPhotosDenyCount, writePhotosDenyCount } from "../platform/storage";
import { wording } from "../platform/wording";
import type { ProgressCallback } from "../service/media-service";
import type { ExportedPairResult, RenderProject, SavedAssetResult } from "../service/records";
import { CheckGlyph, CrossGlyph, FolderGlyph, InfoGlyph, PhotosGlyph } from "../ui/glyphs";
import { currentTemplate, isExportReady, sizeSources, type EditorState } from "./editor-state";
import { useFocusTrap } from "./focus-trap";
import { renderProjectFor } from "./render-project";
import { countsAsRefusal, errorView, idleExportStatus, stageLabel, type ErrorAction, type ExportDestination, type ExportStatus } from "./export-status";
import { cropUpscaleRisk, outputCanvasSize, sourceQualityLabel, type ExportQuality } from "./templates";

/** The requests the export makes; the media service client is one. */
export interface ExportService {
  renderAndSave(project: RenderProject, onProgress?: ProgressCallback): Promise<SavedAssetResult>;
  renderAndExport(project: RenderProject, directoryPath: string, onProgress?: ProgressCallback): Promise<ExportedPairResult>;
  cancel(jobId: string): Promise<unknown>;
  resetPhotoAuthorization(jobId: string): Promise<unknown>;
  copyRepairCommands(): Promise<unknown>;
  openPhotos(): Promise<unknown>;
  revealInFinder(path: string): Promise<unknown>;
}

export const folderPickerTitle = "选择 Live Photo 配对文件的保存位置";
export const browserExportNotice = wording.exportNeedsDesktop;

interface FailureLike {
  message?: string;
  code?: string;
  recovery?: string;
}

function asFailure(error: unknown): FailureLike {
  if (error && typeof error === "object") {
    const e = error as FailureLike;
    return { message: typeof e.message === "string" ? e.message : String(error), code: e.code, recovery: e.recovery };
  }
  return { message: String(error) };
}

function notReadyNotice(state: EditorState): string {
  return `请把素材拖入“${currentTemplate(state).name}”的每个画面格`;
}

async function pickFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title: folderPickerTitle });
  return chosen?.[0] ?? null;
}

export interface ExportFlowProps {
  desktop: boolean;
  current: () => EditorState;
  state: EditorState;
  service: ExportService;
  notices: Pick<NoticeActions, "showNotice">;
  /** Sets the editor's export quality: the stage and the title bar follow it after the dialog. */
  onQualityChange(quality: ExportQuality): void;
  /** The folder picker; the shell's by default. */
  chooseFolder?: () => Promise<string | null>;
}

export interface ExportFlow {
  openExport(): void;
  /** The export dialog or the status dialog shows. */
  open: boolean;
  element: ReactNode;
}

export function useExportFlow({ desktop, current, state, service, notices, onQualityChange, chooseFolder: openPicker = pickFolder }: ExportFlowProps): ExportFlow {
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogDestination, setDialogDestination] = useState<ExportDestination>("photos");
  const [status, setStatusValue] = useState<ExportStatus>(idleExportStatus);
  // Browser mode keeps away from stored keys; it never exports.
  const [denyCount, setDenyCount] = useState(() => (desktop ? readPhotosDenyCount() : 0));
  const statusRef = useRef(status);
  const destination = useRef<ExportDestination>("photos");
  const exportFolder = useRef<string | null>(null);
  const generation = useRef(0);
  const resetJob = useRef<string | null>(null);
  const denyRef = useRef(denyCount);
  // The picker does not block the page: a second click while it is open would start a second
  // picker and a second export into the folder, so that click counts as no folder chosen.
  const picking = useRef(false);
  const chooseFolder = useCallback(async () => {
    if (picking.current) return null;
    picking.current = true;
    try {
      return await openPicker();
    } finally {
      picking.current = false;
    }
  }, [openPicker]);

  const setStatus = useCallback((change: (s: ExportStatus) => ExportStatus) => {
    statusRef.current = change(statusRef.current);
    setStatusValue(statusRef.current);
  }, []);

  const storeDenyCount = useCallback((count: number) => {
    denyRef.current = count;
    writePhotosDenyCount(count);
    setDenyCount(count);
  }, []);

  const runExport = useCallback(
    async (target: ExportDestination = destination.current, folder: string | null = exportFolder.current) => {
      const editor = current();
      if (!isExportReady(editor, desktop)) {
        notices.showNotice(desktop ? notReadyNotice(editor) : browserExportNotice);
        return;
      }
      if (target === "folder" && !folder) {
        folder = await chooseFolder();
        if (!folder) return;
        exportFolder.current = folder;
      }
      let project: RenderProject;
      try {
        project = renderProjectFor(editor, editor.settings.quality);
      } catch (error) {
        notices.showNotice(asFailure(error).message ?? "");
        return;
      }
      const run = ++generation.current;
      const live = () => generation.current === run;
      setStatus(() => ({ visible: true, state: "running", stage: "inspecting", progress: 0, jobId: project.id }));
      const onProgress: ProgressCallback = (stage, progress) => {
        if (live()) setStatus((s) => ({ ...s, stage, progress }));
      };
      try {
        if (target === "photos") {
          const result = await service.renderAndSave(project, onProgress);
          storeDenyCount(0);
          const outputPath = typeof result?.photoPath === "string" && result.photoPath ? result.photoPath : undefined;
          if (live()) setStatus((s) => ({ ...s, state: "success", stage: "completed", progress: 1, outputPath }));
        } else {
          const result = await service.renderAndExport(project, folder!, onProgress);
          if (live()) setStatus((s) => ({ ...s, state: "success", stage: "completed", progress: 1, outputPath: result.photoPath }));
        }
      } catch (error) {
        const failure = asFailure(error);
        if (countsAsRefusal(target, failure.code)) storeDenyCount(denyRef.current + 1);
        if (live()) setStatus((s) => ({ ...s, state: "error", message: failure.message, recovery: failure.recovery, errorCode: failure.code }));
      }
    },
    [current, desktop, notices, chooseFolder, service, setStatus, storeDenyCount],
  );

  const forgetReset = useCallback(() => {
    const job = resetJob.current;
    resetJob.current = null;
    if (job) service.cancel(job).catch(() => {});
  }, [service]);

  const cancel = useCallback(() => {
    generation.current += 1;
    forgetReset();
    const jobId = statusRef.current.jobId;
    if (jobId) service.cancel(jobId).catch(() => {});
    setStatus(() => idleExportStatus);
  }, [forgetReset, service, setStatus]);

  const close = useCallback(() => {
    generation.current += 1;
    forgetReset();
    setStatus(() => idleExportStatus);
  }, [forgetReset, setStatus]);

  const resetAndSave = useCallback(async () => {
    const g = ++generation.current;
    const jobId = globalThis.crypto.randomUUID();
    resetJob.current = jobId;
    setStatus((s) => ({ ...s, visible: true, state: "running", stage: "resettingPhotoPermission", progress: 0.05 }));
    if (desktop) {
      try {
        await service.resetPhotoAuthorization(jobId);
      } catch (error) {
        if (resetJob.current === jobId) resetJob.current = null;
        if (generation.current === g) {
          const failure = asFailure(error);
          setStatus((s) => ({ ...s, state: "error", message: failure.message, recovery: failure.recovery, errorCode: failure.code }));
        }
        return;
      }
      if (resetJob.current === jobId) resetJob.current = null;
    }
    if (generation.current === g) await runExport();
  }, [desktop, service, setStatus, runExport]);

  const switchToFolder = useCallback(async () => {
    let folder = exportFolder.current;
    if (!folder) {
      folder = await chooseFolder();
      if (!folder) return;
      exportFolder.current = folder;
    }
    destination.current = "folder";
    setStatus(() => idleExportStatus);
    await runExport("folder", folder);
  }, [chooseFolder, runExport, setStatus]);

  const openExport = useCallback(() => {
    const editor = current();
    if (!isExportReady(editor, desktop)) {
      notices.showNotice(desktop ? notReadyNotice(editor) : browserExportNotice);
      return;
    }
    onQualityChange("best");
    setDialogDestination("photos");
    setDialogOpen(true);
  }, [current, desktop, notices, onQualityChange]);

  const exportFromDialog = useCallback(async () => {
    if (dialogDestination === "folder") {
      const folder = await chooseFolder();
      if (!folder) return;
      exportFolder.current = folder;
      setDialogOpen(false);
      destination.current = "folder";
      await runExport("folder", folder);
    } else {
      setDialogOpen(false);
      destination.current = "photos";
      await runExport("photos", null);
    }
  }, [dialogDestination, chooseFolder, runExport]);

  const actions: DialogActions = {
    reset: () => void resetAndSave(),
    folder: () => void switchToFolder(),
    retry: () => void runExport(),
    close,
  };

  const element = (
    <>
      {dialogOpen && (
        <ExportDialog
          state={state}
          quality={state.settings.quality}
          destination={dialogDestination}
          onQuality={onQualityChange}
          onDestination={setDialogDestination}
          onClose={() => setDialogOpen(false)}
          onExport={() => void exportFromDialog()}
        />
      )}
      {status.visible && (
        <ExportStatusDialog
          status={status}
          denyCount={denyCount}
          destination={destination.current}
          actions={actions}
          onCancel={cancel}
          onCopyRepairCommands={() => service.copyRepairCommands()}
          onOpenPhotos={() => service.openPhotos()}
          onReveal={() => (status.outputPath ? service.revealInFinder(status.outputPath) : Promise.resolve())}
        />
      )}
    </>
  );
  return { openExport, element, open: dialogOpen || status.visible };
}

// ---- the export dialog ---------------------------------------------------------------------

interface ExportDialogProps {
  state: EditorState;
  quality: ExportQuality;
  destination: ExportDestination;
  onQuality(quality: ExportQuality): void;
  onDestination(destination: ExportDestination): void;
  onClose(): void;
  onExport(): void;
}

function ExportDialog({ state, quality, destination, onQuality, onDestination, onClose, onExport }: ExportDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [infoOpen, setInfoOpen] = useState(false);
  const anchorRef = useRef<HTMLSpanElement>(null);
  const helpRef = useRef<HTMLButtonElement>(null);
  useFocusTrap(ref, true, onClose);

  useEffect(() => {
    if (!infoOpen) return;
    const onDown = (event: PointerEvent) => {
      if (!anchorRef.current?.contains(event.target as Node)) setInfoOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [infoOpen]);

  const { aspectRatio, customRatio } = state.settings;
  const sources = sizeSources(state);
  const balanced = outputCanvasSize({ aspectRatio, customRatio, quality: "balanced", sources });
  const best = outputCanvasSize({ aspectRatio, customRatio, quality: "best", sources });
  const chosen = quality === "best" ? best : balanced;
  const grade = sourceQualityLabel(sources.map((s) => ({ width: s.width, height: s.height }))).replace(/ 素材$/, "");
  const sameSizes = balanced.width === best.width && balanced.height === best.height;

  return (
    <div className="overlay destination-overlay" role="dialog" aria-modal="true" aria-labelledby="export-destination-title" ref={ref}>
      <div className="destination-card">
        <button type="button" className="overlay-close" aria-label="关闭" onClick={onClose}>
          <CrossGlyph />
        </button>
        <div className="export-dialog-heading">
          <h2 id="export-destination-title">导出 Live Photo</h2>
          <span
            className="export-info-anchor"
            ref={anchorRef}
            onKeyDown={(event) => {
              if (event.key === "Escape" && infoOpen) {
                event.stopPropagation();
                event.preventDefault();
                setInfoOpen(false);
                helpRef.current?.focus();
              }
            }}
          >
            <button
              type="button"
              ref={helpRef}
              className="context-help-button"
              aria-label="导出说明"
              aria-expanded={infoOpen}
              aria-controls="export-info-popover"
              onClick={() => setInfoOpen((open) => !open)}
            >
              <InfoGlyph />
            </button>
            {infoOpen && (
              <div id="export-info-popover" className="export-info-popover" role="note">
                <strong>输出尺寸</strong>
                <p>素材等级按所用素材的最低原始短边标注。实际输出还受模板和裁剪影响；均衡采用 720 或 1080 短边，最优按素材计算，长边最多 3840 像素。</p>
                {sameSizes && <p>当前素材下，两档输出尺寸相同。</p>}
                <strong>保存与同步</strong>
                <p>{wording.exportSyncInfo}</p>
              </div>
            )}
          </span>
        </div>
        <p className="export-local-note">仅在本机处理</p>
        <section className="export-quality-picker" aria-label="导出质量">
          <header>
            <span>画质</span>
            <span>素材：{grade}</span>
          </header>
          <div>
            <button type="button" aria-pressed={quality === "balanced"} className={quality === "balanced" ? "selected" : undefined} onClick={() => onQuality("balanced")}>
              <span>均衡</span>
              <small>{`${balanced.width} × ${balanced.height}`}</small>
            </button>
            <button type="button" aria-pressed={quality === "best"} className={quality === "best" ? "selected" : undefined} onClick={() => onQuality("best")}>
              <span>
                最优 <em>默认</em>
              </span>
              <small>{`${best.width} × ${best.height}`}</small>
            </button>
          </div>
          {cropUpscaleRisk(chosen, sources) && <p className="export-quality-note warning">部分画面会放大，细节可能稍软。</p>}
        </section>
        <h3 className="destination-title">保存到</h3>
        <div className="destination-choices" role="radiogroup" aria-label="导出目标">
          {(
            [
              ["photos", <PhotosGlyph key="i" />, "照片", "Live Photo"],
              ["folder", <FolderGlyph key="i" />, "文件夹", "JPG + MOV"],
            ] as const
          ).map(([value, icon, title, detail]) => (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={destination === value}
              className={destination === value ? "selected" : undefined}
              onClick={() => onDestination(value)}
            >
              {icon}
              <strong>{title}</strong>
              <span>{detail}</span>
              <span className="destination-mark" aria-hidden="true">
                {destination === value && <CheckGlyph size={12} />}
              </span>
            </button>
          ))}
        </div>
        <footer className="destination-footer">
          <button type="button" className="primary-button destination-export" onClick={onExport}>
            {destination === "photos" ? "导出到“照片”" : "导出到文件夹"}
          </button>
        </footer>
      </div>
    </div>
  );
}

// ---- the status dialog ---------------------------------------------------------------------

/** The error views' actions but the copy, whose failure the dialog itself shows. */
type DialogActions = Record<Exclude<ErrorAction, "copy">, () => void>;

interface ExportStatusDialogProps {
  status: ExportStatus;
  denyCount: number;
  destination: ExportDestination;
  actions: DialogActions;
  onCancel(): void;
  onCopyRepairCommands(): Promise<unknown>;
  onOpenPhotos(): Promise<unknown>;
  onReveal(): Promise<unknown>;
}

/** The folder and the file name of a saved file's path. */
export function savedLocation(path: string): { folder: string; name: string } {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return { folder: "", name: path };
  return { folder: cut === 0 ? "/" : path.slice(0, cut), name: path.slice(cut + 1) };
}

const photosUnavailable = "无法打开“照片”";
const repairCopyFailed = "未能复制修复命令";
const revealUnavailable = wording.revealFailed;

/** Where the result went: the folder and the photo's file name (the movie shares its name). */
function SavedLocation({ path }: { path: string }) {
  const { folder, name } = savedLocation(path);
  return (
    <dl className="export-result-location">
      <dt>位置</dt>
      <dd title={folder}>{folder}</dd>
      <dt>文件</dt>
      <dd title={name}>{name}</dd>
    </dl>
  );
}

const actionLabels: Record<ErrorAction, string> = {
  reset: "重新授权并保存",
  folder: "改存到文件夹",
  copy: "复制修复命令",
  retry: "重新尝试",
  close: "返回编辑",
};

function ActionButton({ action, className, onClick }: { action: ErrorAction; className: string; onClick(): void }) {
  return (
    <button type="button" className={className} onClick={onClick}>
      {action === "folder" && className !== "text-button" && <FolderGlyph />}
      {actionLabels[action]}
    </button>
  );
}

/** Where the web view composites on the processor, how long one step of the running export's view lasts. */
export const processorStepMs = 500;

/**
 * Where the web view composites on the processor, every change in the running export's view
 * composites the whole window behind the dialog (some 90 ms of processor on llvmpipe, taken from
 * the render it shows). There the orbit and the progress move together, a step every
 * `processorStepMs` (the orbit a quarter turn, the progress to the newest report), so a second
 * costs two composites however often the service reports. Returns the step count, or null
 * elsewhere: the orbit then turns by its own animation and the progress shows at once.
 */
function useProcessorSteps(running: boolean): number | null {
  const stepped = running && compositesOnProcessor();
  const [step, setStep] = useState(0);
  useEffect(() => {
    if (!stepped) return;
    const timer = setInterval(() => setStep((n) => n + 1), processorStepMs);
    return () => clearInterval(timer);
  }, [stepped]);
  return stepped ? step : null;
}

function ExportStatusDialog({ status, denyCount, destination, actions: given, onCancel, onCopyRepairCommands, onOpenPhotos, onReveal }: ExportStatusDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  // A failed "打开“照片”", "在文件管理器中显示" (no application opens folders here) or
  // "复制修复命令" (no clipboard tool, no display) says so instead of doing nothing.
  const [openFailure, setOpenFailure] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const sayFailure = (open: () => Promise<unknown>, fallback: string) => () => {
    setOpenFailure(null);
    open().catch((error: unknown) => {
      const failure = asFailure(error);
      const text = [failure.message || fallback, failure.recovery].filter(Boolean).join(" ");
      if (mounted.current) setOpenFailure(text);
    });
  };
  const openPhotos = sayFailure(onOpenPhotos, photosUnavailable);
  const reveal = sayFailure(onReveal, revealUnavailable);
  const actions: Record<ErrorAction, () => void> = { ...given, copy: sayFailure(onCopyRepairCommands, repairCopyFailed) };
  const running = status.state === "running";
  const errorShown = status.state === "error" ? errorView(status, denyCount, destination) : null;
  // A failure said in one view is not carried into the next (a retry's running view, its result).
  const shownView = errorShown ? `error ${errorShown.kind}` : status.state;
  useEffect(() => setOpenFailure(null), [shownView]);
  useFocusTrap(ref, true, running ? null : actions.close, shownView);
  const step = useProcessorSteps(running);
  // The progress and its stage's name as of the current step (the newest report at the step's
  // start): a stage's name never shows beside the percent of the stage before.
  const atStep = useRef({ step, progress: status.progress, stage: status.stage });
  if (step === null || atStep.current.step !== step || status.progress < atStep.current.progress) atStep.current = { step, progress: status.progress, stage: status.stage };
  const progress = atStep.current.progress;
  const label = stageLabel(atStep.current.stage);
  const percent = Math.round(progress * 100);
  // Stepped, the fill moves by whole percents, as the number beside it does.
  const fill = step === null ? progress * 100 : percent;
  const photos = destination === "photos";

  let body: ReactNode;
  if (running) {
    const text =
      status.stage === "requestingPhotoPermission"
        ? wording.permissionRequestRunning
        : status.stage === "resettingPhotoPermission"
          ? wording.permissionResetRunning
          : "仅在本机处理，原始视频不会被修改。";
    body = (
      <>
        <div className="processing-orbit" aria-hidden="true" style={step === null ? undefined : ({ "--orbit-step": step % 4 } as CSSProperties)} />
        <h2 id="export-status-title">正在导出</h2>
        <p>{text}</p>
        <div className="export-progress-label">
          <span>{label}</span>
          <strong>{`${percent}%`}</strong>
        </div>
        <div className="export-progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <span style={{ width: `${fill}%` }} />
        </div>
        <button type="button" className="secondary-button" onClick={onCancel}>
          {status.stage === "resettingPhotoPermission" ? "取消恢复" : "取消生成"}
        </button>
      </>
    );
  } else if (status.state === "success") {
    body = (
      <>
        <div className="export-success-heading">
          <span className="result-icon success">
            <CheckGlyph />
          </span>
          <h2 id="export-status-title">{photos ? "已保存到照片" : "配对文件已保存"}</h2>
        </div>
        <p>{photos ? wording.savedToPhotos : wording.folderExportSaved}</p>
        {status.outputPath && <SavedLocation path={status.outputPath} />}
        <div className="export-success-actions">
          <button type="button" className="secondary-button" onClick={actions.close}>
            继续编辑
          </button>
          {photos ? (
            <button type="button" className="primary-button" onClick={openPhotos}>
              <PhotosGlyph />
              打开“照片”
            </button>
          ) : (
            <button type="button" className="primary-button" onClick={reveal}>
              <FolderGlyph />
              {wording.revealExportInFileManager}
            </button>
          )}
        </div>
        {/* Under the buttons it answers, where the location's tooltips (which GTK shows under
            the pointer) never lie over it. */}
        {openFailure && (
          <p className="export-action-error" role="alert">
            {openFailure}
          </p>
        )}
      </>
    );
  } else {
    const view = errorShown!;
    const permission = view.kind !== "failure";
    body = (
      <>
        <span className={permission ? "result-icon permission" : "result-icon error"}>{permission ? <PhotosGlyph /> : "!"}</span>
        <h2 id="export-status-title">{view.heading}</h2>
        {view.message !== undefined && <p className="export-error-message">{view.message}</p>}
        <p>{view.text}</p>
        <ActionButton action={view.primary} className="primary-button wide" onClick={actions[view.primary]} />
        {view.secondary && <ActionButton action={view.secondary} className="secondary-button wide" onClick={actions[view.secondary]} />}
        <ActionButton action={view.tertiary} className="text-button" onClick={actions[view.tertiary]} />
        {openFailure && (
          <p className="export-action-error" role="alert">
            {openFailure}
          </p>
        )}
      </>
    );
  }

  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="export-status-title" ref={ref}>
      <div className={status.state === "success" ? "export-card export-card-success" : "export-card"}>
        {!running && (
          <button type="button" className="overlay-close" aria-label="关闭" onClick={actions.close}>
            <CrossGlyph />
          </button>
        )}
        {body}
      </div>
    </div>
  );
}
