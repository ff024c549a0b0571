// The feedback popover beside the title bar's "反馈" button: the diagnostics log copy, the
// mail and issue drafts with the diagnostics inside, and the privacy note.

import { AlertCircleGlyph, CopyGlyph, LetterGlyph } from "../ui/glyphs";
import { appVersion } from "../app-info";
import { wording } from "../platform/wording";
import { feedbackEmail } from "./diagnostics";
import "./support.css";

export type FeedbackPopoverState = "closed" | "manual" | "automatic" | "leaving";
export type FeedbackCopyState = "idle" | "copying" | "copied" | "failed";

const copyLabels: Record<FeedbackCopyState, string> = {
  idle: "复制日志",
  copying: "复制中…",
  copied: "已复制",
  failed: "重试",
};

export interface FeedbackPopoverProps {
  state: FeedbackPopoverState;
  copyState: FeedbackCopyState;
  onCopyLog(): void;
  onMailDraft(): void;
  onIssueDraft(): void;
  /** A press or focus inside: the user takes the popover over. */
  onTakeOver(): void;
}

export function FeedbackPopover({ state, copyState, onCopyLog, onMailDraft, onIssueDraft, onTakeOver }: FeedbackPopoverProps) {
  return (
    <div
      id="feedback-popover"
      className={state === "leaving" ? "feedback-popover feedback-popover-leaving" : "feedback-popover"}
      role="dialog"
      aria-label="反馈与联系"
      onPointerDown={onTakeOver}
      onFocus={onTakeOver}
    >
      <div className="feedback-popover-heading">
        <div className="feedback-popover-title-row">
          <span className="eyebrow">反馈与联系</span>
          <button
            type="button"
            className="feedback-copy-logs"
            aria-label="复制诊断日志"
            title="复制设备信息与最近照片保存诊断"
            disabled={copyState === "copying"}
            onClick={onCopyLog}
          >
            <CopyGlyph size={13} />
            <span aria-live="polite">{copyLabels[copyState]}</span>
          </button>
        </div>
        <p className="feedback-popover-version">当前版本 {appVersion}，欢迎给我反馈👏</p>
      </div>
      <div className="feedback-channel-list">
        <button type="button" className="feedback-email-card" onClick={onMailDraft}>
          <LetterGlyph size={18} />
          <span className="feedback-card-text">
            <strong>发送邮件</strong>
            <small>{feedbackEmail}</small>
          </span>
          <span className="feedback-card-tag">{wording.mailCardTag}</span>
        </button>
        <button type="button" className="feedback-email-card feedback-issue-card" onClick={onIssueDraft}>
          <AlertCircleGlyph size={18} />
          <span className="feedback-card-text">
            <strong>GitHub Issue</strong>
            <small>Bug 报告与功能建议</small>
          </span>
          <span className="feedback-card-tag">公开反馈</span>
        </button>
      </div>
      <p className="feedback-privacy-note">反馈草稿会附带最近照片保存诊断，不含素材内容、文件名或路径。发送前可查看或删除；截图中的私人信息请自行移除。</p>
    </div>
  );
}
