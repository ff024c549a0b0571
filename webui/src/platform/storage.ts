// The page's local-storage keys and guarded access to them.
//
// The web view's local storage can refuse reads and writes (quota, privacy settings, a broken
// profile). Reads here give null on any failure and writes report failure by their result, so
// no caller has to guard storage itself. The library document's writer is the one exception:
// it is written through `storage()` directly because a failed library write must be noticed.

export const storageKeys = {
  libraryDocument: "tessel.project-media.v2",
  legacyLibraryDocument: "tessel.project-media.v1",
  importGuide: "tessel.onboarding.import-guide.v1",
  photosDenyCount: "tessel.photosDenyCount",
  postUpdateFeedbackPending: "tessel.postUpdateFeedbackPending",
  updatesDebugForce: "tessel.updates.debugForce",
  keptThumbnails: "tessel.thumbnails.v1",
} as const;

/** The web view's local storage; throws when the page may not use it. */
export function storage(): Storage {
  return window.localStorage;
}

export function readKey(key: string): string | null {
  try {
    return storage().getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): boolean {
  try {
    storage().setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string): boolean {
  try {
    storage().removeItem(key);
    return true;
  } catch {
    return false;
  }
}

/** Whether the first-run guide was closed before (any other value or a failing read: no). */
export function readImportGuideCompleted(): boolean {
  return readKey(storageKeys.importGuide) === "completed";
}

export function writeImportGuideCompleted(): void {
  writeKey(storageKeys.importGuide, "completed");
}

/** How often saving into Photos was refused; anything but a base-10 integer above 0 reads as 0. */
export function readPhotosDenyCount(): number {
  const text = readKey(storageKeys.photosDenyCount);
  if (text === null) return 0;
  const count = Number.parseInt(text, 10);
  return Number.isFinite(count) && count > 0 ? count : 0;
}

export function writePhotosDenyCount(count: number): void {
  if (count > 0) writeKey(storageKeys.photosDenyCount, String(count));
  else removeKey(storageKeys.photosDenyCount);
}

/** Whether an update was installed and its feedback popover has not yet opened. */
export function readPostUpdateFeedbackPending(): boolean {
  return readKey(storageKeys.postUpdateFeedbackPending) === "1";
}

export function clearPostUpdateFeedbackPending(): void {
  removeKey(storageKeys.postUpdateFeedbackPending);
}
