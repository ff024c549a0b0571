// A scripted stand-in for the desktop shell's bridge, for tests that run without the shell.
//
// It records every command, answers `spawn` with a new pid (or a scripted failure), collects
// what the page writes to each child's standard input as whole lines, and lets a test emit
// child output and exit events exactly as the shell would.

import type { TesselBridge } from "../platform/shell";

export interface FakeChild {
  pid: number;
  /** Request lines written to this child, parsed. */
  written: Array<{ requestId: string; action: string; payload: Record<string, unknown> }>;
  /** The raw text of every write, unparsed. */
  rawWrites: string[];
}

export class FakeBridge implements TesselBridge {
  assetBase = "http://127.0.0.1:4321/tok";
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  readonly children: FakeChild[] = [];
  /** Set to make the next spawn fail with this error. */
  failNextSpawn: Error | undefined;
  /** Set to make writes fail with this error. */
  failWrites: Error | undefined;
  /** Answers for other commands; a thrown error becomes a refusal. */
  handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  /** Called after each line is written to a child, to let a test answer it. */
  onRequest: ((child: FakeChild, request: FakeChild["written"][number]) => void) | undefined;

  private nextPid = 1000;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  async invoke(cmd: string, args: object = {}): Promise<unknown> {
    const a = args as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    switch (cmd) {
      case "spawn": {
        if (this.failNextSpawn) {
          const error = this.failNextSpawn;
          this.failNextSpawn = undefined;
          throw error;
        }
        const child: FakeChild = { pid: this.nextPid++, written: [], rawWrites: [] };
        this.children.push(child);
        return { pid: child.pid };
      }
      case "child-write": {
        if (this.failWrites) throw this.failWrites;
        const child = this.children.find((c) => c.pid === a.pid);
        if (!child) throw new Error(`no child ${String(a.pid)}`);
        const data = String(a.data);
        child.rawWrites.push(data);
        for (const line of data.split("\n")) {
          if (line === "") continue;
          const request = JSON.parse(line);
          child.written.push(request);
          this.onRequest?.(child, request);
        }
        return null;
      }
      default: {
        const handler = this.handlers.get(cmd);
        return handler ? handler(a) : null;
      }
    }
  }

  on(event: string, cb: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(cb);
    return () => set.delete(cb);
  }

  emit(event: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(payload);
  }

  /** The child most recently spawned. */
  get child(): FakeChild {
    const child = this.children[this.children.length - 1];
    if (!child) throw new Error("nothing spawned");
    return child;
  }

  stdout(line: string | object, pid = this.child.pid): void {
    this.emit("child-stdout", { pid, line: typeof line === "string" ? line : JSON.stringify(line) });
  }

  stderr(line: string, pid = this.child.pid): void {
    this.emit("child-stderr", { pid, line });
  }

  exit(code: number | null = 0, pid = this.child.pid): void {
    this.emit("child-exit", { pid, code, signal: null });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

/** Lets every queued task run, including the bridge's replay of early child events. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
