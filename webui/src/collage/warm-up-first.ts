// While a placed clip's motion video loads and plays by itself to show it keeps pace (its
// warm-up, see preview-playback.ts), the page's other movie decoding waits: the film strip, the
// timeline's thumbnails and the key-frame lens. Beside them, three more players of the same
// phone-rate clip, a new player's first play stood on a frame for most of a second before it
// kept pace, and the replay after a clip was placed came a second later.
//
// The stage holds while it has such a video; a hold ends by itself after `warmUpHoldLimitMs`,
// so nothing waits long on a video that never loads. Page thread only.

import { useSyncExternalStore } from "react";

/** The longest one hold keeps the other work waiting. */
export const warmUpHoldLimitMs = 8000;

let holds = 0;
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

/** Holds the other work back until the returned call (or the limit) lets it go. */
export function holdForWarmUp(): () => void {
  holds += 1;
  changed();
  let held = true;
  const release = () => {
    if (!held) return;
    held = false;
    clearTimeout(limit);
    holds -= 1;
    changed();
  };
  const limit = setTimeout(release, warmUpHoldLimitMs);
  return release;
}

/** Whether a warm-up holds the other work back now. */
export function warmUpHeld(): boolean {
  return holds > 0;
}

/** Settles once no warm-up holds (at once when none does); rejects when `signal` aborts. */
export function warmUpsDone(signal?: AbortSignal): Promise<void> {
  if (holds === 0) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const listener = () => {
      if (holds > 0) return;
      listeners.delete(listener);
      signal?.removeEventListener("abort", onAbort);
      resolve();
    };
    const onAbort = () => {
      listeners.delete(listener);
      reject(new DOMException("aborted", "AbortError"));
    };
    listeners.add(listener);
    signal?.addEventListener("abort", onAbort, { once: true });
    if (signal?.aborted) onAbort();
  });
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** For a component: whether a warm-up holds the other work back, followed live. */
export function useWarmUpHeld(): boolean {
  return useSyncExternalStore(subscribe, warmUpHeld, () => false);
}
