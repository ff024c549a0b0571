// Loading and saving the material library document in local storage.
//
// Load is forgiving: an older document (without projects, or under the previous key) is
// carried forward, clips without a source path and dangling clip ids are dropped, and anything
// unreadable gives the empty library. Nothing is written while loading; the frame saves right
// after its first render, which moves an older document to the current key.

import { toAssetUrl } from "../platform/shell";
import { storage, storageKeys } from "../platform/storage";
import { defaultProject, defaultProjectId, emptyLibrary, type MaterialClip, type MaterialLibrary, type MaterialProject } from "./material";

function hasSourcePath(clip: unknown): clip is MaterialClip {
  return (
    !!clip &&
    typeof clip === "object" &&
    typeof (clip as MaterialClip).sourcePath === "string" &&
    (clip as MaterialClip).sourcePath !== ""
  );
}

function arrayOrNone(value: unknown): unknown[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw new TypeError("not an array");
  return value;
}

function decodeLibrary(text: string): MaterialLibrary {
  const document = JSON.parse(text) as Record<string, unknown>;

  const clips: MaterialClip[] = arrayOrNone(document.clips)
    .filter(hasSourcePath)
    .map((clip) => ({
      ...clip,
      previewUrl: toAssetUrl(typeof clip.previewPath === "string" && clip.previewPath ? clip.previewPath : clip.sourcePath),
    }));
  const keptIds = new Set(clips.map((clip) => clip.id));

  const storedProjects = document.projects;
  const projects: MaterialProject[] = arrayOrNone(storedProjects).map((raw) => {
    const project = raw as MaterialProject;
    if (!Array.isArray(project.clipIds)) throw new TypeError("clipIds is not an array");
    return { ...project, clipIds: project.clipIds.filter((id) => keptIds.has(id)) };
  });

  if (!projects.some((project) => project.id === defaultProjectId)) {
    projects.unshift(defaultProject());
  }
  if (storedProjects === undefined) {
    // A document from before projects existed: every clip belonged to the one list.
    projects[0] = { ...projects[0], clipIds: clips.map((clip) => clip.id) };
  }

  const activeProjectId = projects.some((project) => project.id === document.activeProjectId)
    ? (document.activeProjectId as string)
    : projects[0].id;
  return { clips, projects, activeProjectId };
}

/** Reads the stored library; any failure gives the empty library. */
export function loadLibrary(): MaterialLibrary {
  try {
    const store = storage();
    const text =
      store.getItem(storageKeys.libraryDocument) ?? store.getItem(storageKeys.legacyLibraryDocument) ?? "{}";
    return decodeLibrary(text);
  } catch {
    return emptyLibrary();
  }
}

/** The compact JSON text stored for a library: clips with a path and no runtime URL. */
export function encodeLibrary(library: MaterialLibrary): string {
  const clips = library.clips
    .filter((clip) => typeof clip.sourcePath === "string" && clip.sourcePath !== "")
    .map(({ previewUrl: _runtimeOnly, ...stored }) => stored);
  const savedIds = new Set(clips.map((clip) => clip.id));
  const projects = library.projects.map((project) => ({
    ...project,
    clipIds: project.clipIds.filter((id) => savedIds.has(id)),
  }));
  return JSON.stringify({ clips, projects, activeProjectId: library.activeProjectId });
}

/**
 * Writes the library at once. The write is not guarded by design; when the storage refuses it
 * the library stays in memory and the next change tries again, so the failure is only logged.
 */
export function saveLibrary(library: MaterialLibrary): boolean {
  try {
    storage().setItem(storageKeys.libraryDocument, encodeLibrary(library));
    return true;
  } catch (error) {
    console.warn("[Library] could not store the material library", error);
    return false;
  }
}
