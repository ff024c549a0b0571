// Refreshing the previews of restored clips at start-up.
//
// A preview made in an earlier run may have been removed from the cache since, and a source may
// have become playable; asking the service again for every restored clip gives each one a URL
// that loads now. All requests go out at once and the service runs them concurrently; they go
// out in the order the cards are seen (the active project's cards as the library shows them at
// start, newest import first, then the other clips in that order), so where the service has
// copies to make, the cards in view get theirs first.

import { toAssetUrl } from "../platform/shell";
import type { MediaServiceClient } from "../service/media-service";
import { sortClips } from "./library-rules";
import type { MaterialClip, MaterialLibrary } from "./material";

export type ClipUpdate = (clipId: string, update: (clip: MaterialClip) => MaterialClip) => void;

/** The clips with a source, in the order their cards are seen at start. */
export function previewOrder(library: MaterialLibrary): MaterialClip[] {
  const active = new Set(library.projects.find((p) => p.id === library.activeProjectId)?.clipIds ?? []);
  const ordered = sortClips(library.clips, "importedAt", "desc").filter((clip) => clip.sourcePath);
  return [...ordered.filter((clip) => active.has(clip.id)), ...ordered.filter((clip) => !active.has(clip.id))];
}

export function refreshPreviews(library: MaterialLibrary, service: MediaServiceClient, apply: ClipUpdate): void {
  for (const clip of previewOrder(library)) {
    service.preparePreview(clip.sourcePath).then(
      (preview) => {
        apply(clip.id, (current) => {
          const next: MaterialClip = { ...current, previewUrl: toAssetUrl(preview.path) };
          if (preview.transcoded) next.previewPath = preview.path;
          else delete next.previewPath;
          return next;
        });
      },
      () => {
        // the clip keeps its stored preview or its source
      },
    );
  }
}
