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
