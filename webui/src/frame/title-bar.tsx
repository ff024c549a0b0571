// The page's own 52 px title bar: the window's drag region, the application menu, the project
// summary and the main actions. The bar moves and maximises the window only in desktop mode;
// its buttons, links, fields, menu items and dialogs never start a drag.

import { useEffect, useRef, type MouseEvent, type ReactNode } from "react";
import { appVersion, repositoryUrl } from "../app-info";
import { currentWindow, openUrl } from "../platform/shell";
import tesselIcon from "../assets/tessel-icon.svg";
import { ChevronDownGlyph, InfoGlyph, LetterGlyph, LiveGlyph, RefreshGlyph, RepositoryGlyph, ResetGlyph } from "../ui/glyphs";

/** The collage's readiness as the title bar shows it. */
export interface TitleBarStatus {
  ready: boolean;
  summary: string;
  canReset: boolean;
}

export interface TitleBarProps {
  status: TitleBarStatus;
  menuOpen: boolean;
  onMenuOpenChange(open: boolean): void;
  onAbout(): void;
  onCheckForUpdates(): void;
  onFeedback(): void;
  onReset(): void;
  onExport(): void;
  /** The update capsule, when there is one. */
  updateCapsule?: ReactNode;
  /** The menu's "反馈与支持" (opens the popover; the button toggles it). */
  onFeedbackMenu?(): void;
  /** The feedback popover beside the button, while it is open. */
  feedbackPopover?: ReactNode;
  feedbackExpanded?: boolean;
}

const noDragSelector = 'button, a, input, select, textarea, [role="menuitem"], [role="menu"], [role="dialog"]';

function startsOnControl(event: MouseEvent): boolean {
  return event.target instanceof Element && event.target.closest(noDragSelector) !== null;
}

export function TitleBar(props: TitleBarProps) {
  const { status } = props;

  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0 || event.detail > 1 || startsOnControl(event)) return;
    currentWindow()
      ?.startDragging()
      .catch(() => {});
  };
  const onDoubleClick = (event: MouseEvent<HTMLElement>) => {
    if (event.target instanceof Element && event.target.closest("button")) return;
    currentWindow()
      ?.toggleMaximize()
      .catch(() => {});
  };

  const statusWord = status.ready ? "可导出" : "待填充";
  const exportTitle = status.ready ? "生成 Live Photo" : "请先填充所有画格";

  return (
    <header className="titlebar" data-drag-region="" onMouseDown={onMouseDown} onDoubleClick={onDoubleClick}>
      <BrandMenu {...props} />
      <div className="project-meta" title={`${statusWord} · ${status.summary}`}>
        <span className={status.ready ? "status-dot active" : "status-dot"} aria-hidden="true" />
        <span className="status-word">{statusWord}</span>
        <span className="project-summary">{status.summary}</span>
      </div>
      <div className="titlebar-actions">
        <div className="update-slot">{props.updateCapsule}</div>
        <div className="feedback-menu-anchor">
          <button
            type="button"
            className="titlebar-button feedback-button"
            aria-label="反馈与支持"
            // No tooltip while the popover is open: it would cover the popover's copy button.
            title={props.feedbackExpanded ? undefined : "反馈与支持"}
            aria-expanded={props.feedbackExpanded ?? false}
            aria-controls="feedback-popover"
            onClick={props.onFeedback}
          >
            <LetterGlyph />
            <span>反馈</span>
          </button>
          {props.feedbackPopover}
        </div>
        <button
          type="button"
          className="titlebar-button reset-button"
          title="重置拼贴（保留素材）"
          aria-label="重置拼贴，保留素材"
          disabled={!status.canReset}
          onClick={props.onReset}
        >
          <ResetGlyph />
          <span>重置</span>
        </button>
        <button
          type="button"
          className="titlebar-icon-button live-export-button"
          aria-label="生成 Live Photo"
          title={exportTitle}
          disabled={!status.ready}
          onClick={props.onExport}
        >
          <LiveGlyph />
          <span>导出</span>
        </button>
      </div>
    </header>
  );
}

function BrandMenu({ menuOpen, onMenuOpenChange, onAbout, onCheckForUpdates, onFeedback, onFeedbackMenu }: TitleBarProps) {
  const anchor = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onPointerDown = (event: PointerEvent) => {
      if (anchor.current && event.target instanceof Node && !anchor.current.contains(event.target)) onMenuOpenChange(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onMenuOpenChange(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [menuOpen, onMenuOpenChange]);

  const choose = (action: () => void) => () => {
    onMenuOpenChange(false);
    action();
  };

  return (
    <div className="brand-menu" ref={anchor}>
      <button
        type="button"
        className="brand-menu-button"
        // No tooltip while the menu is open: it would lie over the first item and take its click.
        title={menuOpen ? undefined : "展开 Tessel 应用菜单"}
        aria-expanded={menuOpen}
        aria-controls="app-menu-popover"
        onClick={() => onMenuOpenChange(!menuOpen)}
      >
        <img className="brand-icon" src={tesselIcon} alt="" width={22} height={22} draggable={false} />
        <strong className="brand-name">Tessel</strong>
        <ChevronDownGlyph className={menuOpen ? "brand-chevron open" : "brand-chevron"} size={14} />
      </button>
      {menuOpen && (
        <div id="app-menu-popover" className="app-menu-popover" role="menu" aria-label="Tessel 应用程序菜单">
          <button type="button" role="menuitem" className="app-menu-item" onClick={choose(onAbout)}>
            <InfoGlyph />
            <span>关于 Tessel</span>
          </button>
          <button type="button" role="menuitem" className="app-menu-item" onClick={choose(onCheckForUpdates)}>
            <RefreshGlyph />
            <span>检查更新...</span>
            <span className="app-menu-badge">v{appVersion}</span>
          </button>
          <div className="app-menu-divider" role="separator" />
          <button type="button" role="menuitem" className="app-menu-item" onClick={choose(onFeedbackMenu ?? onFeedback)}>
            <LetterGlyph />
            <span>反馈与支持</span>
          </button>
          <button
            type="button"
            role="menuitem"
            className="app-menu-item"
            onClick={choose(() => {
              openUrl(repositoryUrl).catch(() => {});
            })}
          >
            <RepositoryGlyph />
            <span>GitHub 仓库</span>
          </button>
        </div>
      )}
    </div>
  );
}
