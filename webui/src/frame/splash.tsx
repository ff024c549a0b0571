// The start-up splash: a mark over a blurred layer while the page settles, then a short fade.
// The phase timing belongs to the frame; this component only draws the phase it is given.

import { LiveGlyph } from "../ui/glyphs";

export type SplashPhase = "visible" | "leaving" | "hidden";

/** When the phases change, in ms after the first render; reduced motion shortens both. */
export function splashTimings(reducedMotion: boolean): { leaving: number; hidden: number } {
  return reducedMotion ? { leaving: 100, hidden: 180 } : { leaving: 680, hidden: 920 };
}

// Work the first screen does not need (the key-frame control's 3D props: a large module, two
// WebGL contexts and their models) waits until the splash has gone, so it does not hold up
// the splash's own timers. Without a splash (a pane tested alone) nothing waits.
let splashGone: Promise<void> = Promise.resolve();
let releaseSplashWaiters = () => {};

/** Settles once the splash has gone; at once when no splash is showing. */
export function afterSplash(): Promise<void> {
  return splashGone;
}

/** The frame calls this when its splash starts, and `splashHidden` when it has gone. */
export function splashShown(): void {
  splashGone = new Promise((resolve) => {
    releaseSplashWaiters = resolve;
  });
}

export function splashHidden(): void {
  releaseSplashWaiters();
}

export function Splash({ phase }: { phase: SplashPhase }) {
  if (phase === "hidden") return null;
  return (
    <div className={phase === "leaving" ? "splash leaving" : "splash"} role="status" aria-label="Tessel 正在启动">
      <div className="splash-mark">
        <span className="splash-ring splash-ring-inner" aria-hidden="true" />
        <span className="splash-ring splash-ring-outer" aria-hidden="true" />
        <LiveGlyph className="splash-glyph" size={23} />
      </div>
    </div>
  );
}
