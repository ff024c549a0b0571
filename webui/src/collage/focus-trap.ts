// The focus trap the export dialogs share: everything else in the application root goes inert
// while the dialog shows, Tab cycles inside it, and focus returns where it was afterwards.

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
export function useFocusTrap(ref: RefObject<HTMLElement | null>, active: boolean, close: (() => void) | null): void {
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
    const frame = requestAnimationFrame(() => focusables(dialog)[0]?.focus());

    // Keys are taken on the document, after the page's own handlers: a part of the dialog that
    // consumes a key (the help popover's Escape) stops it before it gets here.
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !(event.target instanceof Node) || !dialog.contains(event.target)) return;
      if (event.key === "Escape" && closeRef.current) {
        event.preventDefault();
        closeRef.current();
        return;
      }
      if (event.key !== "Tab") return;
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
    const owner = dialog.ownerDocument;
    owner.addEventListener("keydown", onKeyDown);
    return () => {
      cancelAnimationFrame(frame);
      owner.removeEventListener("keydown", onKeyDown);
      for (const { el, inert, hidden } of saved) {
        el.inert = inert;
        if (hidden === null) el.removeAttribute("aria-hidden");
        else el.setAttribute("aria-hidden", hidden);
      }
      previous?.focus?.();
    };
  }, [ref, active]);
}
