// Records exchanged with the media service, with the keys exactly as the service reads and
// writes them. The page trusts their shape only as far as the code that uses each one checks it.

export interface VideoInfo {
  path: string;
  durationMs: number;
  width: number;
  height: number;
  codec: string;
  createdAtMs?: number;
}

export interface PreviewResult {
  path: string;
  transcoded: boolean;
}

export interface LivePhotoSource {
  photoPath: string;
  contentIdentifier: string;
  width: number;
  height: number;
  motionWidth: number;
  motionHeight: number;
}

export interface ImportedLivePhoto {
  video: VideoInfo;
  livePhoto: LivePhotoSource;
}

/** Milliseconds since 1970 (may carry a fraction), or null when the file has no creation date. */
export type FileCreationTime = number | null;

export interface CropPosition {
  normalizedCenterX: number;
  normalizedCenterY: number;
  scale: number;
}

export interface RenderClip {
  id: string;
  sourcePath: string;
  kind?: string;
  livePhoto?: LivePhotoSource;
  sourceDurationMs: number;
  startTimeMs: number;
  crop: CropPosition;
  targetSlotId: string;
  audioEnabled: boolean;
  coverTimeMs: number;
  coverPhotoPath?: string;
}

export interface RenderProject {
  id: string;
  templateId: string;
  canvas: { width: number; height: number; fps: number; durationMs: number };
  clips: RenderClip[];
  coverTimeMs: number;
}

export interface SavedAssetResult {
  localIdentifier: string;
  savedAt: string;
  /** Where the saved photo lies in the Pictures folder, when the service can tell. */
  photoPath?: string;
}

export interface ExportedPairResult {
  directoryPath: string;
  photoPath: string;
  videoPath: string;
}

export type UpdateSource = "quillon" | "github";

/** The source a record names, when it is one the page knows. */
export function asUpdateSource(value: unknown): UpdateSource | undefined {
  return value === "quillon" || value === "github" ? value : undefined;
}

export interface UpdateMetadataResponse {
  status: number;
  body: string;
  retryAfter?: number;
  rateLimitReset?: number;
}

/** The parts of a release the download request forwards to the service. */
export interface ReleaseRecord {
  source: UpdateSource;
  releaseNotes?: string;
  htmlUrl?: string;
  publishedAt?: string;
  isCritical?: boolean;
}

/** A prepared update, just downloaded or staged by an earlier run, with its release's facts. */
export interface PreparedUpdateResult extends Partial<ReleaseRecord> {
  stagedAppPath: string;
  targetAppPath?: string;
  version?: string;
  dmgUrl?: string;
  sha256?: string;
  size?: number;
}

export interface SystemDiagnosticsInfo {
  osVersion: string;
  osBuild?: string;
  deviceModel?: string;
  chipName?: string;
  architecture?: string;
  processorCount: number;
  physicalMemoryBytes?: number;
  locale: string;
  displayResolution?: string;
  displayScale?: number;
  photoDiagnostics: string;
}
