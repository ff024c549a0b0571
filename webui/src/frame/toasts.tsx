// The frame's one line of feedback. A photo-import alert, while set, takes the place of the
// notice without clearing it; the notice comes back when the alert is closed.

import { useEffect, useMemo, useRef, useState } from "react";
import { CrossGlyph } from "../ui/glyphs";

export interface Notice {
  text: string;
  /** Distinguishes a notice from an earlier one with the same text. */
  serial: number;
}

export interface PhotoImportAlert {
  message: string;
  /** Whether the alert offers to open the system's privacy settings. */
  settings: boolean;
}

/** The folder-sync result ("3 段视频无法读取") shows at the top and clears itself. */
export function isFolderSyncNotice(text: string): boolean {
  return /\d+\s*段视频无法读取/.test(text);
}

export const folderSyncNoticeMs = 5000;

export function NoticeToast({ notice, onClose }: { notice: Notice; onClose(): void }) {
  const className = isFolderSyncNotice(notice.text) ? "toast folder-sync-toast" : "toast";
  return (
    <div className={className} role="status">
      <span className="toast-badge" aria-hidden="true">
        !
      </span>
      <span className="toast-text">{notice.text}</span>
      <button type="button" className="toast-close" aria-label="关闭通知" onClick={onClose}>
        <CrossGlyph size={14} />
      </button>
    </div>
  );
}

export function PhotoImportToast({
  alert,
  onOpenSettings,
  onClose,
}: {
  alert: PhotoImportAlert;
  onOpenSettings(): void;
  onClose(): void;
}) {
  return (
    <div className="toast photo-import-toast" role="alert">
      <span className="toast-badge" aria-hidden="true">
        !
      </span>
      <span className="toast-text">{alert.message}</span>
      {alert.settings && (
        <button type="button" className="toast-action" onClick={onOpenSettings}>
          打开隐私设置
        </button>
      )}
      <button type="button" className="toast-close" aria-label="关闭照片导入提示" onClick={onClose}>
        <CrossGlyph size={14} />
      </button>
    </div>
  );
}

/** What the frame offers the other parts of the page for their one line of feedback. */
export interface NoticeActions {
  /** Shows a notice, replacing the current one. */
  showNotice(text: string): void;
  clearNotice(): void;
  setPhotoImportAlert(alert: PhotoImportAlert): void;
  clearPhotoImportAlert(): void;
}

/** The notice and the photo-import alert, with the folder-sync notice's self-clearing. */
export function useNotices(): { notice: Notice | null; photoImportAlert: PhotoImportAlert | null; actions: NoticeActions } {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [photoImportAlert, setPhotoImportAlert] = useState<PhotoImportAlert | null>(null);
  const serial = useRef(0);

  const actions = useMemo<NoticeActions>(
    () => ({
      showNotice: (text) => setNotice({ text, serial: ++serial.current }),
      clearNotice: () => setNotice(null),
      setPhotoImportAlert: (alert) => setPhotoImportAlert(alert),
      clearPhotoImportAlert: () => setPhotoImportAlert(null),
    }),
    [],
  );

  // A folder-sync result clears itself unless another notice replaced it meanwhile.
  useEffect(() => {
    if (!notice || !isFolderSyncNotice(notice.text)) return;
    const shown = notice.serial;
    const timer = window.setTimeout(() => {
      setNotice((current) => (current && current.serial === shown ? null : current));
    }, folderSyncNoticeMs);
    return () => window.clearTimeout(timer);
  }, [notice]);

  return { notice, photoImportAlert, actions };
}

/** At most one toast: the photo-import alert while it is set, else the notice. */
export function Toasts({
  notice,
  photoImportAlert,
  actions,
  onOpenPhotoSettings,
}: {
  notice: Notice | null;
  photoImportAlert: PhotoImportAlert | null;
  actions: NoticeActions;
  onOpenPhotoSettings(): void;
}) {
  if (photoImportAlert) {
    return <PhotoImportToast alert={photoImportAlert} onOpenSettings={onOpenPhotoSettings} onClose={actions.clearPhotoImportAlert} />;
  }
  return notice ? <NoticeToast notice={notice} onClose={actions.clearNotice} /> : null;
}
