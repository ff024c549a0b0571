// The page's support corner as the frame uses it: the About dialog, the feedback popover with
// its states and timers, the diagnostics log copy and the two feedback drafts.
//
// The popover opens by the title-bar button (which toggles it), by the menu item, or by itself
// once after an update; the automatic opening fades after 4 s unless the user takes it over.

import { useCallback, useEffect, useState } from "react";
import { clearPostUpdateFeedbackPending } from "../platform/storage";
import { openUrl } from "../platform/shell";
import { AboutDialog } from "./about-dialog";
import { buildDiagnosticsText, copyDiagnosticsLog, feedbackEmail, issueDraftUrl, issueListUrl, mailDraftUrl } from "./diagnostics";
import { FeedbackPopover, type FeedbackCopyState, type FeedbackPopoverState } from "./feedback-popover";

const automaticMs = 4000;
const leavingMs = 450;

export interface SupportCornerOptions {
  /** Shows a notice (the frame's toast line). */
  showNotice(message: string): void;
  /** Whether the feedback popover may open by itself now (splash gone, guide closed). */
  mayOpenAutomatically: boolean;
  /** Read once at the first render: an update was installed since the last run. */
  postUpdatePending: boolean;
}

export function useSupportCorner({ showNotice, mayOpenAutomatically, postUpdatePending }: SupportCornerOptions) {
  const [aboutOpen, setAboutOpen] = useState(false);
  const [popover, setPopover] = useState<FeedbackPopoverState>("closed");
  const [copyState, setCopyState] = useState<FeedbackCopyState>("idle");
  const [pending, setPending] = useState(postUpdatePending);

  const clearPending = useCallback(() => {
    setPending(false);
    clearPostUpdateFeedbackPending();
  }, []);

  const toggleFeedback = useCallback(() => {
    clearPending();
    setPopover((s) => (s === "manual" ? "closed" : "manual"));
  }, [clearPending]);

  const openFeedback = useCallback(() => {
    clearPending();
    setPopover("manual");
  }, [clearPending]);

  useEffect(() => {
    if (mayOpenAutomatically && pending) {
      clearPending();
      setPopover((s) => (s === "closed" ? "automatic" : s));
    }
  }, [mayOpenAutomatically, pending, clearPending]);

  useEffect(() => {
    if (popover !== "automatic" && popover !== "leaving") return;
    const timer = window.setTimeout(
      () => setPopover((s) => (s === "automatic" ? "leaving" : s === "leaving" ? "closed" : s)),
      popover === "automatic" ? automaticMs : leavingMs,
    );
    return () => window.clearTimeout(timer);
  }, [popover]);

  // A press outside the button and the popover, or Escape, closes it.
  useEffect(() => {
    if (popover === "closed") return;
    const onPointerDown = (event: PointerEvent) => {
      if (event.target instanceof Element && event.target.closest(".feedback-menu-anchor")) return;
      setPopover("closed");
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") setPopover("closed");
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [popover]);

  const takeOver = useCallback(() => setPopover((s) => (s === "automatic" || s === "leaving" ? "manual" : s)), []);

  const copyLog = useCallback(async () => {
    setCopyState("copying");
    try {
      await copyDiagnosticsLog();
      setCopyState("copied");
    } catch {
      setCopyState("failed");
      showNotice("未能复制日志，请重新尝试，或通过邮件反馈");
    }
  }, [showNotice]);

  const mailDraft = useCallback(async () => {
    const url = mailDraftUrl(await buildDiagnosticsText());
    try {
      await openUrl(url, "Mail");
      setPopover("closed");
    } catch {
      showNotice(`无法打开邮件应用，请手动发送邮件至 ${feedbackEmail}`);
    }
  }, [showNotice]);

  const issueDraft = useCallback(async () => {
    const url = issueDraftUrl(await buildDiagnosticsText());
    try {
      await openUrl(url);
      setPopover("closed");
    } catch {
      showNotice(`无法打开 GitHub Issues，请访问 ${issueListUrl.replace(/^https?:\/\//, "")}`);
    }
  }, [showNotice]);

  const feedbackPopover =
    popover === "closed" ? null : (
      <FeedbackPopover
        state={popover}
        copyState={copyState}
        onCopyLog={() => void copyLog()}
        onMailDraft={() => void mailDraft()}
        onIssueDraft={() => void issueDraft()}
        onTakeOver={takeOver}
      />
    );

  const aboutDialog = aboutOpen ? <AboutDialog onClose={() => setAboutOpen(false)} onNotice={showNotice} /> : null;

  return {
    openAbout: () => setAboutOpen(true),
    toggleFeedback,
    openFeedback,
    feedbackExpanded: popover !== "closed",
    feedbackPopover,
    aboutDialog,
  };
}
