// The host of one 3D prop of the key-frame control. It loads the renderer module on first
// use (once the start-up splash has gone) and shows the model once it is drawn; when that
// does not happen within 10 s, fails,
// or the canvas loses its WebGL context, a flat drawing takes the prop's place. Either way
// it reports ready, so the control never waits on a prop for long.

import { useEffect, useRef, useState } from "react";
import { afterSplash } from "../../frame/splash";
import type { FilmObjectRenderer, FilmPose, FilmPropKind } from "./filmObjectRenderer";
import "./film-props.css";

export type FilmModelStatus = "loading" | "ready" | "fallback";

export interface FilmRendererModule {
  createFilmObjectRenderer(canvas: HTMLCanvasElement, kind: FilmPropKind, signal: AbortSignal): Promise<FilmObjectRenderer>;
}

export const filmModelTimeoutMs = 10_000;

/** Where hosts get the renderer module by default; tests of the hosts' users replace it. */
export const filmRendererSource = {
  load: (): Promise<FilmRendererModule> => import("./filmObjectRenderer"),
};
const loadRendererModule = () => filmRendererSource.load();

export interface FilmPropModelProps extends Partial<FilmPose> {
  kind: FilmPropKind;
  onReady: () => void;
  /** Where the renderer module comes from; tests hand in their own. */
  loadRenderer?: () => Promise<FilmRendererModule>;
}

export function FilmPropModel({ kind, onReady, reveal = 0, turn = 0, tiltX = 0, tiltY = 0, loadRenderer = loadRendererModule }: FilmPropModelProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const renderer = useRef<FilmObjectRenderer | null>(null);
  const [status, setStatus] = useState<FilmModelStatus>("loading");
  const pose = useRef<FilmPose>({ reveal, turn, tiltX, tiltY });
  pose.current = { reveal, turn, tiltX, tiltY };
  const ready = useRef(onReady);
  ready.current = onReady;
  const load = useRef(loadRenderer);
  load.current = loadRenderer;

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    setStatus("loading");
    const controller = new AbortController();
    const { signal } = controller;
    const fallBack = () => {
      if (signal.aborted) return;
      setStatus("fallback");
      ready.current();
    };
    const timer = setTimeout(() => {
      fallBack();
      controller.abort();
    }, filmModelTimeoutMs);
    const onContextLost = (event: Event) => {
      event.preventDefault();
      fallBack();
    };
    canvas.addEventListener("webglcontextlost", onContextLost);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => renderer.current?.render(pose.current)) : null;
    observer?.observe(canvas);

    (async () => {
      try {
        await afterSplash();
        if (signal.aborted) return;
        const module = await load.current();
        if (signal.aborted) return;
        const created = await module.createFilmObjectRenderer(canvas, kind, signal);
        if (signal.aborted) {
          created.dispose();
          return;
        }
        renderer.current = created;
        created.render(pose.current);
        setStatus("ready");
        ready.current();
      } catch {
        fallBack();
      } finally {
        clearTimeout(timer);
      }
    })();

    return () => {
      controller.abort();
      clearTimeout(timer);
      observer?.disconnect();
      canvas.removeEventListener("webglcontextlost", onContextLost);
      renderer.current?.dispose();
      renderer.current = null;
    };
  }, [kind]);

  useEffect(() => {
    renderer.current?.render({ reveal, turn, tiltX, tiltY });
  }, [reveal, turn, tiltX, tiltY]);

  return (
    <div className={`film-object-model ${kind}`} data-model-status={status} aria-hidden="true">
      {status !== "ready" && (
        <div className={`film-object-fallback ${kind}`}>
          {kind === "cartridge" && (
            <span className="film-object-label">
              <b>Tessel</b>
              <small>400</small>
            </span>
          )}
        </div>
      )}
      <canvas ref={canvasRef} className="film-object-canvas" style={{ opacity: status === "ready" ? 1 : 0 }} />
    </div>
  );
}
