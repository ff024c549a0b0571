// The focus trap the export dialogs share: everything else in the application root goes inert
// while the dialog shows, Tab cycles inside it, and focus returns where it was afterwards.
// A dialog that changes its view (the status dialog from running to a result) names the view:
// the focused control of the old view goes with it, so the new view's first control takes the
// focus as on opening.

import { useEffect, useRef, type RefObject } from "react";

const focusableSelector = [
  "button:not([disabled])",
  "[href]",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)];
}

/** `close` is read at key time, so a dialog can withdraw it (no Escape while running). */
export function useFocusTrap(ref: RefObject<HTMLElement | null>, active: boolean, close: (() => void) | null, view = ""): void {
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    const dialog = ref.current;
    if (!active || !dialog) return;
    const previous = document.activeElement as HTMLElement | null;
    const app = dialog.closest(".app");
    const siblings = app ? ([...app.children] as HTMLElement[]).filter((child) => child !== dialog && !child.contains(dialog)) : [];
    const saved = siblings.map((el) => ({ el, inert: el.inert, hidden: el.getAttribute("aria-hidden") }));
    for (const el of siblings) {
      el.inert = true;
      el.setAttribute("aria-hidden", "true");
    }

    // Keys are taken on the document, after the page's own handlers: a part of the dialog that
    // consumes a key (the help popover's Escape) stops it before it gets here. With the rest of
    // the page inert, a key from the body (focus dropped by a click on the card's text) is the
    // dialog's too.
    const owner = dialog.ownerDocument;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !(event.target instanceof Node)) return;
      const fromBody = event.target === owner.body || event.target === owner.documentElement;
      if (!fromBody && !dialog.contains(event.target)) return;
      if (event.key === "Escape" && closeRef.current) {
        event.preventDefault();
        closeRef.current();
        return;
      }
      if (event.key !== "Tab" || fromBody) return;
      const list = focusables(dialog);
      if (list.length === 0) {
        event.preventDefault();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    };
    owner.addEventListener("keydown", onKeyDown);
    return () => {
      owner.removeEventListener("keydown", onKeyDown);
      for (const { el, inert, hidden } of saved) {
        el.inert = inert;
        if (hidden === null) el.removeAttribute("aria-hidden");
        else el.setAttribute("aria-hidden", hidden);
      }
      previous?.focus?.();
    };
  }, [ref, active]);

  // On opening and on each change of view, the first control of what shows takes the focus.
  useEffect(() => {
    const dialog = ref.current;
    if (!active || !dialog) return;
    const frame = requestAnimationFrame(() => focusables(dialog)[0]?.focus());
    return () => cancelAnimationFrame(frame);
  }, [ref, active, view]);
}
