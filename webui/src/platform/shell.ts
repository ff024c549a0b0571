// The page's one door to the desktop shell.
//
// The shell injects `window.__tesselBridge` before the page script runs; its presence is what
// makes the page run in desktop mode. Without it the page is in browser mode, a development aid
// in which nothing here reaches a native facility. Every other module uses the names exported
// here and never touches the bridge itself, so the bridge's command and event names live in
// this file only.
//
// All calls run on the page's event loop. A refused or failed native command rejects with the
// shell's Error; callers decide what a failure means where they call.

export interface TesselBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  on(event: string, cb: (payload: unknown) => void): () => void;
  assetBase: string;
  /** True where GL is only a software rasteriser: the web view composites on the processor. */
  softwareGl?: boolean;
}

declare global {
  interface Window {
    __tesselBridge?: TesselBridge;
  }
}

function bridge(): TesselBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const candidate = window.__tesselBridge;
  return candidate && typeof candidate === "object" ? candidate : undefined;
}

/** True inside the desktop shell, false in browser mode. */
export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

/**
 * True where the shell's web view composites on the processor (GL there is only a software
 * rasteriser), so every composited frame costs processor time; false in browser mode.
 */
export function compositesOnProcessor(): boolean {
  return bridge()?.softwareGl === true;
}

/**
 * The URL the page loads a local file from: the shell's loopback asset address in desktop mode,
 * the path unchanged in browser mode. Each path component is percent-encoded on its own so that
 * names with spaces, "#" or "?" still address the file.
 */
export function toAssetUrl(path: string): string {
  const b = bridge();
  if (!b) return path;
  return b.assetBase + path.split("/").map(encodeURIComponent).join("/");
}

/** The path a URL of `toAssetUrl` addresses; null for any other URL and in browser mode. */
export function assetPathOf(url: string): string | null {
  const b = bridge();
  if (!b || !url.startsWith(b.assetBase)) return null;
  try {
    return url.slice(b.assetBase.length).split("/").map(decodeURIComponent).join("/");
  } catch {
    return null;
  }
}

/** The operations the frame needs on the page's own window. */
export interface ShellWindow {
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

/** The page's window, or none in browser mode or when the shell cannot give it. */
export function currentWindow(): ShellWindow | undefined {
  try {
    const b = bridge();
    if (!b) return undefined;
    return {
      startDragging: async () => {
        await b.invoke("window-start-drag", {});
      },
      toggleMaximize: async () => {
        await b.invoke("window-toggle-maximize", {});
      },
    };
  } catch {
    return undefined;
  }
}

/**
 * Ends the application: the shell's `exit_app` in desktop mode. When the shell refuses, or in
 * browser mode, the page closes its own window instead.
 */
export async function quitApplication(): Promise<void> {
  const b = bridge();
  if (b) {
    try {
      await b.invoke("exit_app", {});
      return;
    } catch {
      // fall through to closing the window
    }
  }
  window.close();
}

// ---------------------------------------------------------------------------------------------
// Child processes (the media service sidecar)

/** A running child: its process id and a way to write to its standard input. */
export interface ChildHandle {
  readonly pid: number;
  write(text: string): Promise<void>;
}

export interface ChildListeners {
  onStdout(line: string): void;
  onStderr(line: string): void;
  onExit(code: number | null, signal: number | string | null): void;
}

/** Starts a child with piped streams; the shell allows only the media service in "serve" mode. */
export type SpawnChild = (program: string, args: string[], listeners: ChildListeners) => Promise<ChildHandle>;

interface ChildEvent {
  kind: "stdout" | "stderr" | "exit";
  payload: Record<string, unknown>;
}

function asRecord(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" ? (value as Record<string, unknown>) : {};
}

/**
 * Spawns a child through the bridge. The listeners are in place before the spawn is asked for,
 * and events that arrive before the shell has told us the child's pid are held back and
 * replayed once it is known, so an early stderr line or an immediate exit is never lost.
 */
export const spawnChild: SpawnChild = async (program, args, listeners) => {
  const b = bridge();
  if (!b) throw new Error("desktop shell unavailable");

  let pid: number | undefined;
  const early: ChildEvent[] = [];
  const unsubscribers: Array<() => void> = [];
  let exited = false;

  const dispatch = (event: ChildEvent) => {
    if (exited) return;
    const p = event.payload;
    switch (event.kind) {
      case "stdout":
        listeners.onStdout(String(p.line ?? ""));
        break;
      case "stderr":
        listeners.onStderr(String(p.line ?? ""));
        break;
      case "exit":
        exited = true;
        for (const off of unsubscribers) off();
        listeners.onExit(
          typeof p.code === "number" ? p.code : null,
          typeof p.signal === "number" || typeof p.signal === "string" ? p.signal : null,
        );
        break;
    }
  };
  // Until the caller holds the handle, events queue up here in arrival order.
  let holding = true;
  const route = (kind: ChildEvent["kind"]) => (raw: unknown) => {
    const payload = asRecord(raw);
    if (holding) {
      early.push({ kind, payload });
    } else if (payload.pid === pid) {
      dispatch({ kind, payload });
    }
  };

  unsubscribers.push(b.on("child-stdout", route("stdout")));
  unsubscribers.push(b.on("child-stderr", route("stderr")));
  unsubscribers.push(b.on("child-exit", route("exit")));

  let spawned: unknown;
  try {
    spawned = await b.invoke("spawn", { program, args });
  } catch (error) {
    for (const off of unsubscribers) off();
    throw error;
  }
  const childPid = asRecord(spawned).pid;
  if (typeof childPid !== "number") {
    for (const off of unsubscribers) off();
    throw new Error("spawn returned no process id");
  }
  pid = childPid;
  const handle: ChildHandle = {
    pid: childPid,
    write: async (text) => {
      await b.invoke("child-write", { pid: childPid, data: text });
    },
  };
  // Replay on a later task, when the caller's await has resumed and stored the handle, so it
  // learns of the child before it can learn of the child's exit.
  setTimeout(() => {
    holding = false;
    for (const event of early.splice(0)) {
      if (event.payload.pid === childPid) dispatch(event);
    }
  }, 0);
  return handle;
};

// ---------------------------------------------------------------------------------------------
// Dialogs, URLs, dropped files

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: Array<{ name: string; extensions: string[] }>;
  title?: string;
}

/** The native open dialog: the chosen paths, or null when the user cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string[] | null> {
  const b = bridge();
  if (!b) return null;
  const result = await b.invoke("dialog-open", options);
  if (!Array.isArray(result)) return null;
  return result.filter((p): p is string => typeof p === "string");
}

/** Opens a URL with its default handler, or with the named application (only "Mail" for mailto:). */
export async function openUrl(url: string, app?: string): Promise<void> {
  const b = bridge();
  if (!b) {
    window.open(url, "_blank", "noopener");
    return;
  }
  await b.invoke("open-url", app === undefined ? { url } : { url, app });
}

/** A file drag over the window as the shell reports it. */
export interface FileDropEvent {
  kind: "enter" | "over" | "drop" | "leave";
  /** Absolute paths of the dragged files (only the shell's own event carries them). */
  paths: string[];
  /** The pointer in page coordinates, when the shell knows it. */
  x?: number;
  y?: number;
}

const dropKinds = new Set(["enter", "over", "drop", "leave"]);

/**
 * Calls back for file drags over the window; returns the unsubscribe. An event without a
 * kind is a drop (older shells send only drops).
 */
export function onFileDrop(callback: (paths: string[], event: FileDropEvent) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.on("file-drop", (raw) => {
    const record = asRecord(raw);
    const paths = Array.isArray(record.paths) ? record.paths.filter((p): p is string => typeof p === "string") : [];
    const kind = typeof record.kind === "string" && dropKinds.has(record.kind) ? (record.kind as FileDropEvent["kind"]) : "drop";
    if (kind === "drop" && !Array.isArray(record.paths)) return;
    const event: FileDropEvent = { kind, paths };
    if (typeof record.x === "number" && typeof record.y === "number" && Number.isFinite(record.x) && Number.isFinite(record.y)) {
      event.x = record.x;
      event.y = record.y;
    }
    callback(paths, event);
  });
}
