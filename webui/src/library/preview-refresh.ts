// Refreshing the previews of restored clips at start-up.
//
// A preview made in an earlier run may have been removed from the cache since, and a source may
// have become playable; asking the service again for every restored clip gives each one a URL
// that loads now. All requests go out at once; the service runs them concurrently.

import { toAssetUrl } from "../platform/shell";
import type { MediaServiceClient } from "../service/media-service";
import type { MaterialClip } from "./material";

export type ClipUpdate = (clipId: string, update: (clip: MaterialClip) => MaterialClip) => void;

export function refreshPreviews(clips: readonly MaterialClip[], service: MediaServiceClient, apply: ClipUpdate): void {
  for (const clip of clips) {
    if (!clip.sourcePath) continue;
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
