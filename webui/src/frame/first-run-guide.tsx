// The first-run guide: a modal dialog that points a new user at the two ways to bring in
// material. Closing it in any way is final (the frame stores that); Escape closes it and Tab
// stays inside it.

import { useEffect, useRef, type KeyboardEvent } from "react";
import { wording } from "../platform/wording";
import { CrossGlyph, FolderGlyph, LiveGlyph, PlusGlyph } from "../ui/glyphs";

export interface FirstRunGuideProps {
  onClose(): void;
  onAddFiles(): void;
  onLinkFolder(): void;
}

export function FirstRunGuide({ onClose, onAddFiles, onLinkFolder }: FirstRunGuideProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    primary.current?.focus();
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== "Tab" || !dialog.current) return;
    const buttons = [...dialog.current.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
    if (buttons.length === 0) return;
    const first = buttons[0];
    const last = buttons[buttons.length - 1];
    if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    }
  };

  return (
    <div className="first-run-overlay">
      <div
        ref={dialog}
        className="first-run-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="first-run-title"
        aria-describedby="first-run-description"
        onKeyDown={onKeyDown}
      >
        <button type="button" className="first-run-close" aria-label="关闭引导" onClick={onClose}>
          <CrossGlyph />
        </button>
        <div className="first-run-mark" aria-hidden="true">
          <LiveGlyph size={26} />
        </div>
        <p className="first-run-caption">欢迎使用 Tessel</p>
        <h2 id="first-run-title">导入素材，开始拼贴</h2>
        <p id="first-run-description">{wording.firstRunDescription}</p>
        <div className="first-run-actions">
          <button ref={primary} type="button" className="first-run-primary" onClick={onAddFiles}>
            <PlusGlyph size={20} />
            <span className="first-run-action-text">
              <strong>添加素材</strong>
              <small>选择视频或 Live Photo 配对文件</small>
            </span>
          </button>
          <button type="button" className="first-run-secondary" onClick={onLinkFolder}>
            <FolderGlyph size={20} />
            <span className="first-run-action-text">
              <strong>导入文件夹</strong>
              <small>按文件夹创建素材项目</small>
            </span>
          </button>
        </div>
        <p className="first-run-footnote">只引用原文件，不复制、不上传、不修改</p>
      </div>
    </div>
  );
}
