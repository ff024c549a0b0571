// The page's small icons: inline vector glyphs on a 24 × 24 view box, stroked in the current
// text colour, hidden from assistive technology. One place for all of them.

import type { ReactNode, SVGProps } from "react";

type GlyphProps = Omit<SVGProps<SVGSVGElement>, "children"> & { size?: number };

function glyph(paths: ReactNode) {
  return function Glyph({ size = 16, ...rest }: GlyphProps) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.8}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
        {...rest}
      >
        {paths}
      </svg>
    );
  };
}

export const PlusGlyph = glyph(<path d="M12 5v14M5 12h14" />);

/** A dot with two pairs of arcs: the export button and the start-up mark. */
export const LiveGlyph = glyph(
  <>
    <circle cx="12" cy="12" r="2.2" />
    <path d="M8.2 8.2a5.4 5.4 0 0 0 0 7.6M15.8 8.2a5.4 5.4 0 0 1 0 7.6" />
    <path d="M5.3 5.3a9.5 9.5 0 0 0 0 13.4M18.7 5.3a9.5 9.5 0 0 1 0 13.4" />
  </>,
);

export const CrossGlyph = glyph(<path d="M6 6l12 12M18 6L6 18" />);

export const InfoGlyph = glyph(
  <>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 11v5.5M12 7.6v.2" />
  </>,
);

export const ChevronDownGlyph = glyph(<path d="M6 9.5l6 6 6-6" />);

/** Clockwise arrow: update check, update available. */
export const RefreshGlyph = glyph(
  <>
    <path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3" />
    <path d="M19.5 4.5v4.2h-4.2" />
  </>,
);

/** Counter-clockwise arrow: reset, folder re-scan, revert cover. */
export const ResetGlyph = glyph(
  <>
    <path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3" />
    <path d="M4.5 4.5v4.2h4.2" />
  </>,
);

/** A letter: feedback. */
export const LetterGlyph = glyph(
  <>
    <rect x="3.5" y="5.5" width="17" height="13" rx="2" />
    <path d="M4 7l8 6 8-6" />
  </>,
);

/** The release-hosting service's mark: the repository menu entry. */
export const RepositoryGlyph = glyph(
  <>
    <path d="M9 19c-4 1.3-4-2-6-2.5" />
    <path d="M15 21v-3.4a3 3 0 0 0-.8-2.3c2.7-.3 5.6-1.3 5.6-6a4.7 4.7 0 0 0-1.3-3.2 4.3 4.3 0 0 0-.1-3.2s-1-.3-3.4 1.3a11.7 11.7 0 0 0-6 0C6.6 2.6 5.6 2.9 5.6 2.9a4.3 4.3 0 0 0-.1 3.2 4.7 4.7 0 0 0-1.3 3.2c0 4.7 2.9 5.7 5.6 6a3 3 0 0 0-.8 2.3V21" />
  </>,
);

/** A folder: folder import and folder destinations. */
export const FolderGlyph = glyph(<path d="M3.5 7.5a2 2 0 0 1 2-2h4l2 2.2h7a2 2 0 0 1 2 2v7.8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z" />);

/** A film frame: library and template help, empty project, empty timeline. */
export const FilmGlyph = glyph(
  <>
    <rect x="4" y="3.5" width="16" height="17" rx="2" />
    <path d="M8 3.5v17M16 3.5v17M4 8h4M4 12h4M4 16h4M16 8h4M16 12h4M16 16h4" />
  </>,
);

/** A check mark: selected menu entries and choices. */
export const CheckGlyph = glyph(<path d="M5 12.5l4.5 4.5L19 7.5" />);

/** Lines with a down arrow: the sort menu. */
export const SortGlyph = glyph(<path d="M4 6h9M4 11h7M4 16h5M17.5 5v13M14.5 15l3 3 3-3" />);

/** The Photos picture: "从照片添加". */
export const PhotosGlyph = glyph(
  <>
    <circle cx="12" cy="12" r="8.5" />
    <path d="M12 3.5a4.5 4.5 0 0 1 0 9 4.5 4.5 0 0 1 0-9zM3.5 12a4.5 4.5 0 0 1 9 0 4.5 4.5 0 0 1-9 0z" />
  </>,
);

/** Expand and collapse: fullscreen preview on and off. */
export const ExpandGlyph = glyph(<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5" />);
export const CollapseGlyph = glyph(<path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5" />);

/** A speaker with two waves: the slot's sound; struck through when off. */
export function SpeakerGlyph({ muted = false, size = 16 }: { muted?: boolean; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z" />
      {muted ? <path d="M16 9l5 6M21 9l-5 6" /> : <path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11" />}
    </svg>
  );
}

/** Three concentric rings, the outer one dotted: the stage's Live indicator. */
export const RingsGlyph = glyph(
  <>
    <circle cx="12" cy="12" r="2.5" />
    <circle cx="12" cy="12" r="5.5" />
    <circle cx="12" cy="12" r="9" strokeDasharray="0.5 3" />
  </>,
);

/** A framed picture: the slot cover button. */
export const PictureGlyph = glyph(
  <>
    <rect x="3.5" y="4.5" width="17" height="15" rx="2" />
    <circle cx="9" cy="10" r="1.6" />
    <path d="M20.5 16l-5-5-8.5 8.5" />
  </>,
);

/** An open circle with a bar through its gap: restart to install an update. */
export const PowerGlyph = glyph(
  <>
    <path d="M12 3.5v8" />
    <path d="M7.2 6.4a7.5 7.5 0 1 0 9.6 0" />
  </>,
);

/** Two overlapping sheets: copy to the clipboard. */
export const CopyGlyph = glyph(
  <>
    <rect x="8.5" y="8.5" width="11" height="11" rx="2" />
    <path d="M15.5 8.5V6a1.5 1.5 0 0 0-1.5-1.5H6A1.5 1.5 0 0 0 4.5 6v8A1.5 1.5 0 0 0 6 15.5h2.5" />
  </>,
);

/** A circle with an exclamation mark: the public issue tracker. */
export const AlertCircleGlyph = glyph(
  <>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 7.5v5.5M12 16.3v.2" />
  </>,
);
