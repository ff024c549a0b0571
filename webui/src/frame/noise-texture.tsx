// The window's fixed noise texture, laid as a grid of tiles rather than one layer over the
// window. The web view draws every part of the page it composites (whatever moves, a video)
// anew with each frame, together with anything covering that part; a single layer over the
// window thus made every frame of a spinner cost the whole window once more (on the processor
// where GL is only llvmpipe). A tile over such a part becomes a small layer of its own; the
// others are painted once with the page. The tiles show the texture where the single layer
// showed it.

import type { CSSProperties } from "react";

const columns = 8;
const rows = 6;

export function NoiseTexture() {
  return (
    <div className="noise" aria-hidden="true" style={{ "--columns": columns, "--rows": rows } as CSSProperties}>
      {Array.from({ length: columns * rows }, (_, k) => (
        <div key={k} className="noise-tile" style={{ "--column": k % columns, "--row": Math.floor(k / columns) } as CSSProperties} />
      ))}
    </div>
  );
}
