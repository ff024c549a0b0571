// Pointer drags that change the collage apply at most one change per animation frame. Every
// change re-renders the editor (the stage parks its videos, the film strip samples anew), so
// a page that applied every pointer move on a busy machine queued more work than it could
// finish, and the value trailed the pointer long after it had stopped. A move only records
// where the pointer is; the next frame applies the newest position, and the release applies
// the final one at once and drops whatever is still waiting, so nothing changes after it.

import { useEffect, useRef } from "react";

export class FrameCoalescer {
  private frame: number | undefined;
  private waiting: (() => void) | undefined;

  /** Runs `work` on the next animation frame, in place of any work still waiting for it. */
  request(work: () => void): void {
    this.waiting = work;
    if (this.frame !== undefined) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = undefined;
      this.take()?.();
    });
  }

  /** Drops the waiting work. */
  cancel(): void {
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.frame = undefined;
    this.waiting = undefined;
  }

  private take(): (() => void) | undefined {
    const work = this.waiting;
    this.waiting = undefined;
    return work;
  }
}

/** One coalescer for the life of a component; nothing it holds runs after the component goes. */
export function useFrameCoalescer(): FrameCoalescer {
  const frames = useRef<FrameCoalescer | null>(null);
  if (!frames.current) frames.current = new FrameCoalescer();
  const current = frames.current;
  useEffect(() => () => current.cancel(), [current]);
  return current;
}
