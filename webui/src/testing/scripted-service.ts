// A scripted media service behind the fake bridge: tests say how each action is answered and
// the page's real client talks to it over the same request and response lines as to kestrel.

import { MediaServiceClient } from "../service/media-service";
import { FakeBridge, type FakeChild } from "./fake-bridge";

export type Request = FakeChild["written"][number];

export interface Reply {
  result(payload: unknown): void;
  error(code: string, message: string, recovery?: string): void;
  progress(stage: string, progress: number): void;
}

/** Answers one request; leaving it unanswered keeps the request pending. */
export type Script = (request: Request, reply: Reply) => void;

export class ScriptedService {
  readonly bridge = new FakeBridge();
  readonly client: MediaServiceClient;
  readonly scripts = new Map<string, Script>();
  /** Every request so far, in order. */
  readonly requests: Request[] = [];

  constructor() {
    window.__tesselBridge = this.bridge;
    this.client = new MediaServiceClient();
    this.bridge.onRequest = (_child, request) => {
      this.requests.push(request);
      const script = this.scripts.get(request.action);
      if (script) queueMicrotask(() => script(request, this.replyTo(request)));
    };
  }

  replyTo(request: Request): Reply {
    const send = (line: object) => this.bridge.stdout({ requestId: request.requestId, ...line });
    return {
      result: (payload) => send({ type: "result", payload }),
      error: (code, message, recovery = "") => send({ type: "error", error: { code, message, recovery } }),
      progress: (stage, progress) => send({ type: "progress", stage, progress }),
    };
  }

  on(action: string, script: Script): this {
    this.scripts.set(action, script);
    return this;
  }

  actions(): string[] {
    return this.requests.map((r) => r.action);
  }
}
