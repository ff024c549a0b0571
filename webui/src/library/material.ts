// The material library's records: the clips the user brought in and the projects (tabs) that
// group them. Records keep every key they were stored with, known or not, so a newer page's
// fields survive a round trip through an older one.

import type { CropPosition, LivePhotoSource } from "../service/records";

export interface MaterialClip {
  id: string;
  /** Absolute path of the video (for a Live Photo its movie); empty only for browser-mode clips. */
  sourcePath: string;
  importedAtMs?: number;
  createdAtMs?: number | null;
  kind?: "video" | "livePhoto";
  livePhoto?: LivePhotoSource;
  name?: string;
  durationMs?: number;
  /** Path of a transcoded preview, when the service made one. */
  previewPath?: string;
  width?: number;
  height?: number;
  codec?: string;
  startTimeMs?: number;
  crop?: CropPosition;
  coverPhotoPath?: string;
  coverPhotoUrl?: string;
  /** Runtime only: the URL the page loads the video from; never stored. */
  previewUrl?: string;
  [key: string]: unknown;
}

export interface MaterialProject {
  id: string;
  name: string;
  kind: "direct" | "folder";
  clipIds: string[];
  folderPath?: string;
  [key: string]: unknown;
}

export const defaultProjectId = "direct-imports";

/** The always-present project of clips added directly. */
export function defaultProject(): MaterialProject {
  return { id: defaultProjectId, name: "已导入", kind: "direct", clipIds: [] };
}

export interface MaterialLibrary {
  clips: MaterialClip[];
  projects: MaterialProject[];
  activeProjectId: string;
}

export function emptyLibrary(): MaterialLibrary {
  return { clips: [], projects: [defaultProject()], activeProjectId: defaultProjectId };
}
