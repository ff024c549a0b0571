// Browser mode (a development aid without the shell): chosen files are read in the page
// through object URLs. Such clips have no path, are never stored and never reach the service.

import { formatClock, imageFilePattern, minVideoDurationMs, videoFilePattern } from "../collage/time";
import { baseNameKey } from "./library-rules";
import type { MaterialClip } from "./material";

function readMetadata(url: string): Promise<{ duration: number; width: number; height: number } | null> {
  return new Promise((resolve) => {
    const video = document.createElement("video");
    video.preload = "metadata";
    video.muted = true;
    const done = (value: { duration: number; width: number; height: number } | null) => {
      video.removeAttribute("src");
      video.load();
      resolve(value);
    };
    video.onloadedmetadata = () =>
      done(Number.isFinite(video.duration) ? { duration: video.duration, width: video.videoWidth, height: video.videoHeight } : null);
    video.onerror = () => done(null);
    video.src = url;
  });
}

/** Reads the chosen files into clips; problems become notices, one per file. */
export async function readChosenFiles(files: readonly File[], newId: () => string, notify: (text: string) => void): Promise<MaterialClip[]> {
  const images = new Map<string, File>();
  for (const file of files) if (imageFilePattern.test(file.name)) images.set(baseNameKey(file.name), file);
  const clips: MaterialClip[] = [];
  for (const file of files) {
    if (!videoFilePattern.test(file.name)) continue;
    const url = URL.createObjectURL(file);
    const meta = await readMetadata(url);
    if (!meta) {
      notify(`无法读取 ${file.name}`);
      URL.revokeObjectURL(url);
      continue;
    }
    const durationMs = meta.duration * 1000;
    if (durationMs < minVideoDurationMs) {
      URL.revokeObjectURL(url);
      notify(`${file.name} 只有 ${formatClock(durationMs)}，至少需要 ${formatClock(minVideoDurationMs)}`);
      continue;
    }
    const clip: MaterialClip = {
      id: newId(),
      sourcePath: "",
      name: file.name,
      durationMs,
      width: meta.width,
      height: meta.height,
      codec: file.type || "video",
      startTimeMs: 0,
      crop: { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 },
      previewUrl: url,
    };
    const cover = images.get(baseNameKey(file.name));
    if (cover) {
      clip.coverPhotoPath = cover.name;
      clip.coverPhotoUrl = URL.createObjectURL(cover);
    }
    clips.push(clip);
  }
  return clips;
}
