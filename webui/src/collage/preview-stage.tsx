// The canvas stage: the collage at the output ratio with one cell per template slot, where
// clips are placed, panned, zoomed and given sound, and where the collage previews its Live
// motion (press and hold, Space, or once by itself after every layout change).
//
// The stage lays out the cells and their controls. The playback lives in `usePreviewPlayback`,
// framing by pointer in `useCropGestures`, the custom ratio's corner handles in `RatioHandles`.
// Both videos of a cell carry crossOrigin "anonymous" (the loopback server's CORS answer keeps
// frames drawable).

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type DragEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { CollapseGlyph, CrossGlyph, ExpandGlyph, PictureGlyph, PlusGlyph, ResetGlyph, RingsGlyph, SpeakerGlyph } from "../ui/glyphs";
import { useCropGestures } from "./crop-gestures";
import { clampScale, type SlotClip } from "./editor-state";
import { nudgeCrop, slotLayout, type SlotLayout } from "./playback";
import { learnLead, parkVideo, usePreviewPlayback } from "./preview-playback";
import { RatioHandles } from "./ratio-handles";
import type { CollageTemplate, RatioSize, TemplateSlot } from "./templates";
import { coverLimitMs, imageFilePattern } from "./time";
import { releaseWhenDetached } from "../platform/media-elements";
import { thumbnailPart, thumbnails, useCachedThumbnail, type ThumbnailCache } from "../library/thumbnails";

/** What the stage hands the key-frame control under its canvas. */
export interface KeyFrameControlProps {
  /** The selected slot's clip, else the first filled one, else none. */
  clip: SlotClip | null;
  coverTimeMs: number;
  maximumCoverMs: number;
  outputDurationMs: number;
  playhead: number;
  reducedMotion: boolean;
  onChange(timeMs: number): void;
  onEditingChange(editing: boolean): void;
}

export interface PreviewStageProps {
  clips: ReadonlyArray<SlotClip | null>;
  template: CollageTemplate;
  canvasWidth: number;
  canvasHeight: number;
  selectedSlotId: string | null;
  selectedSourceId: string | null;
  pointerDropTargetSlotId: string | null;
  isSourceDragging: boolean;
  isTimelineEditing: boolean;
  /** An export dialog covers the stage: it rests on the key frame and plays nothing unseen. */
  isExportOpen?: boolean;
  coverTimeMs: number;
  outputDurationMs: number;
  customRatio?: RatioSize;
  /** Desktop mode: dropped files arrive through the shell's drop event, not as HTML drops. */
  desktop: boolean;
  onCanvasRatioChange?(ratio: RatioSize): void;
  onSelectSlot(slotId: string | null): void;
  onDropSource(slotId: string, clipId: string): void;
  onClearSlot(slotId: string): void;
  onCropChange(slotId: string, x: number, y: number): void;
  onScaleChange(slotId: string, scale: number): void;
  onAudioEnabledChange(slotId: string, enabled: boolean): void;
  onReplaceCoverPhoto(slotId: string): void;
  onClearCoverPhoto(slotId: string): void;
  onDropCoverPhoto(slotId: string, file: File): void;
  onCoverTimeChange(ms: number): void;
  /** The key-frame control drawn in the bottom bar; the playhead alone without one. */
  renderKeyFrameControl?(props: KeyFrameControlProps): ReactNode;
  /** Where the cards' pictures are kept (the page's own cache unless a test gives one). */
  thumbnailCache?: ThumbnailCache;
}

// Keeps a cell's video in the playback's map while it is mounted, and lets go of its media when
// it goes.
const holdVideo = (videos: Map<string, HTMLVideoElement>, slotId: string) => (el: HTMLVideoElement | null) => {
  if (!el) return;
  videos.set(slotId, el);
  const release = releaseWhenDetached(el);
  return () => {
    if (videos.get(slotId) === el) videos.delete(slotId);
    release();
  };
};

// As soon as a cell's videos know their length, the cover-frame video parks on the clip's key
// frame and the motion video on its start, ready to play.
const parkOnCover = (video: HTMLVideoElement, clip: SlotClip) => parkVideo(video, (clip.startTimeMs + clip.coverTimeMs) / 1000);
const parkOnStart = (video: HTMLVideoElement, clip: SlotClip) => parkVideo(video, clip.startTimeMs / 1000);

const place = (l: SlotLayout) => ({
  width: `${l.width * 100}%`,
  height: `${l.height * 100}%`,
  left: `${l.left * 100}%`,
  top: `${l.top * 100}%`,
});

// What a cell's two videos share: the clip's preview, drawable, placed by the crop.
const cellVideo = (clip: SlotClip, layout: SlotLayout) =>
  ({ src: clip.previewUrl, crossOrigin: "anonymous", playsInline: true, preload: "auto", style: place(layout) }) as const;

/**
 * A new cell's stand-in for its key frame: the clip's card picture, laid where its part of the
 * frame lies in the cell, over the cell's videos until the cover-frame video shows the key
 * frame. Loading a clip takes the web view a second or more on a busy machine, and the cell
 * would stand black meanwhile (or show nothing between the clip it replaced and the new one). A
 * clip dropped before its card has a picture shows the card's blank look until the picture comes
 * (the cache tells the stand-in as the card draws it).
 * Mounted with the cell's videos (and keyed like them), so a new clip starts with it again.
 */
function SlotPlaceholder({
  url,
  cache,
  style,
  coverVideos,
  slotId,
}: {
  url: string | undefined;
  cache: ThumbnailCache;
  style: CSSProperties;
  coverVideos: RefObject<Map<string, HTMLVideoElement>>;
  slotId: string;
}) {
  const picture = useCachedThumbnail(url, cache);
  const [covered, setCovered] = useState(false);
  useLayoutEffect(() => {
    const video = coverVideos.current.get(slotId);
    if (!video) return;
    let frame: number | undefined;
    // A video tells of its data and of a finished seek well before the web view presents a
    // frame of it (hundreds of ms on a busy machine, and the cell stood dark meanwhile): where
    // the web view says when it presents a frame, the picture waits for the first. Once one has
    // come the video always shows a frame, the one before a seek included.
    let presented = typeof video.requestVideoFrameCallback !== "function";
    let callback: number | undefined;
    // The web view tells of a frame a little before the frame reaches the screen: the picture
    // gives way two animation frames later.
    const look = () => {
      if (!presented || video.readyState < 2 || video.seeking || frame !== undefined) return;
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => setCovered(true));
      });
    };
    if (!presented) {
      callback = video.requestVideoFrameCallback(() => {
        callback = undefined;
        presented = true;
        look();
      });
    }
    look();
    video.addEventListener("loadeddata", look);
    video.addEventListener("seeked", look);
    return () => {
      video.removeEventListener("loadeddata", look);
      video.removeEventListener("seeked", look);
      if (frame !== undefined) cancelAnimationFrame(frame);
      if (callback !== undefined) video.cancelVideoFrameCallback(callback);
    };
  }, [coverVideos, slotId]);
  if (covered) return null;
  // The blank look stays under the picture until the picture has decoded. Around the picture,
  // the same picture blurred over the whole cell: a portrait clip's card shows only a band
  // across its middle.
  return (
    <>
      <BlankLook className="slot-placeholder-blank" />
      {picture && (
        <>
          <img className="slot-placeholder-backdrop" src={picture} alt="" aria-hidden="true" draggable={false} />
          <img className="slot-placeholder" src={picture} alt="" aria-hidden="true" draggable={false} style={style} />
        </>
      )}
    </>
  );
}

/** A card's blank look (its thumbnail box and mark), grown to the cell. */
const BlankLook = ({ className }: { className: string }) => (
  <span className={className} aria-hidden="true">
    <span className="clip-thumb-placeholder" />
  </span>
);

/** Where a card's picture of a clip lies in a cell: its part of the clip's frame, as laid out. */
function placeholderLayout(clip: SlotClip, video: SlotLayout) {
  const part = thumbnailPart(clip.width ?? 1, clip.height ?? 1);
  return place({
    ...video,
    left: video.left + part.x * video.width,
    top: video.top + part.y * video.height,
    width: part.width * video.width,
    height: part.height * video.height,
  });
}

function cornerClass(slot: TemplateSlot): string {
  const left = slot.x <= 0.001;
  const top = slot.y <= 0.001;
  const right = slot.x + slot.width >= 0.999;
  const bottom = slot.y + slot.height >= 0.999;
  const corners: string[] = [];
  if (top && left) corners.push("round-tl");
  if (top && right) corners.push("round-tr");
  if (bottom && left) corners.push("round-bl");
  if (bottom && right) corners.push("round-br");
  return corners.join(" ");
}

export function PreviewStage(props: PreviewStageProps) {
  const { clips, template, canvasWidth, canvasHeight, selectedSlotId, coverTimeMs, outputDurationMs } = props;
  const slots = template.slots;
  const filled = clips.some(Boolean);

  const stageRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  const shellRef = useRef<HTMLDivElement>(null);
  const monitorRef = useRef<HTMLDivElement>(null);
  const bottomRef = useRef<HTMLDivElement>(null);

  const [fullscreen, setFullscreen] = useState(false);
  const [ratioDragging, setRatioDragging] = useState(false);
  const [keyframeEditing, setKeyframeEditing] = useState(false);
  const [htmlDropSlot, setHtmlDropSlot] = useState<string | null>(null);
  const [coverSizes, setCoverSizes] = useState<Record<string, { width: number; height: number }>>({});
  const [availableHeight, setAvailableHeight] = useState(360);

  const layoutOf = (slot: TemplateSlot, clip: SlotClip, useCover = false) => {
    const size = useCover ? coverSizes[clip.id] ?? { width: clip.width ?? 1, height: clip.height ?? 1 } : { width: clip.width ?? 1, height: clip.height ?? 1 };
    return slotLayout(size, clip.crop, slot, canvasWidth, canvasHeight);
  };

  const crop = useCropGestures({
    canvasRef,
    clips,
    slots,
    selectedSourceId: props.selectedSourceId,
    layoutOf,
    onSelectSlot: props.onSelectSlot,
    onDropSource: props.onDropSource,
    onCropChange: props.onCropChange,
    onScaleChange: props.onScaleChange,
  });

  const busy = props.isTimelineEditing || !!props.isExportOpen || props.isSourceDragging || ratioDragging || crop.dragging || keyframeEditing;

  const playback = usePreviewPlayback({
    stageRef,
    clips,
    slots,
    templateId: template.id,
    canvasWidth,
    canvasHeight,
    selectedSlotId,
    coverTimeMs,
    outputDurationMs,
    busy,
    isExportOpen: !!props.isExportOpen,
    onSelectSlot: props.onSelectSlot,
  });
  const { playhead, sound } = playback;

  // Fullscreen ends with Escape.
  useEffect(() => {
    if (!fullscreen) return;
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") setFullscreen(false);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [fullscreen]);

  // The height left for the canvas, measured whenever the stage or its bars change size.
  useLayoutEffect(() => {
    const stage = stageRef.current;
    if (!stage) return;
    const measure = () => {
      const style = getComputedStyle(stage);
      const outer = (el: HTMLElement | null) => {
        if (!el) return 0;
        const s = getComputedStyle(el);
        return el.getBoundingClientRect().height + parseFloat(s.marginTop || "0") + parseFloat(s.marginBottom || "0");
      };
      const gap = parseFloat(style.rowGap || "0") || 0;
      const inner = stage.clientHeight - parseFloat(style.paddingTop || "0") - parseFloat(style.paddingBottom || "0");
      setAvailableHeight(Math.max(180, Math.floor(inner - outer(monitorRef.current) - outer(bottomRef.current) - 2 * gap)));
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(measure);
    for (const el of [stage, monitorRef.current, bottomRef.current]) if (el) observer.observe(el);
    return () => observer.disconnect();
  }, [fullscreen]);

  // ---- keys and drops on a cell --------------------------------------------------------

  const onCellKeyDown = (event: KeyboardEvent<HTMLDivElement>, slot: TemplateSlot, clip: SlotClip | null) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (clip) props.onSelectSlot(slot.id);
      else if (props.selectedSourceId) props.onDropSource(slot.id, props.selectedSourceId);
      return;
    }
    if (!clip) return;
    if (event.key === "Delete" || event.key === "Backspace") {
      event.preventDefault();
      props.onClearSlot(slot.id);
      return;
    }
    const next = nudgeCrop({ x: clip.crop.normalizedCenterX, y: clip.crop.normalizedCenterY }, event.key, event.shiftKey);
    if (!next) return;
    event.preventDefault();
    props.onCropChange(slot.id, next.x, next.y);
  };

  // HTML drops (browser mode only: in the shell a dropped file carries no path and arrives
  // through the shell's drop event instead, which places it under the drop point).
  const onCellDragOver = (event: DragEvent<HTMLDivElement>, slotId: string) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    setHtmlDropSlot(slotId);
  };
  const onCellDrop = (event: DragEvent<HTMLDivElement>, slotId: string, clip: SlotClip | null) => {
    event.preventDefault();
    setHtmlDropSlot(null);
    if (props.desktop || !clip) return;
    const file = [...event.dataTransfer.files].find((f) => imageFilePattern.test(f.name));
    if (file) props.onDropCoverPhoto(slotId, file);
  };

  // ---- key frame ---------------------------------------------------------------------------

  const controlIndex = (() => {
    const selected = slots.findIndex((s) => s.id === selectedSlotId && clips[slots.indexOf(s)]);
    return selected >= 0 ? selected : clips.findIndex(Boolean);
  })();
  const controlClip = controlIndex >= 0 ? clips[controlIndex] : null;
  const maximumCoverMs = controlClip
    ? coverLimitMs(controlClip.durationMs ?? 0, controlClip.startTimeMs, outputDurationMs)
    : outputDurationMs - 100;

  // Moving the key frame parks the slot on the new time at once; a cover picture gives way to
  // the video frame.
  const changeKeyFrame = (t: number) => {
    const x = Math.min(maximumCoverMs, Math.max(0, Math.round(t / 100) * 100));
    const slot = controlIndex >= 0 ? slots[controlIndex] : undefined;
    if (slot && controlClip?.coverPhotoUrl) props.onClearCoverPhoto(slot.id);
    if (slot && slot.id !== selectedSlotId) props.onSelectSlot(slot.id);
    playback.parkOnKeyFrame(x, slot?.id);
    props.onCoverTimeChange(x);
  };

  // ---- rendering ---------------------------------------------------------------------------

  const selectedIndex = slots.findIndex((s) => s.id === selectedSlotId);
  const selectedClip = selectedIndex >= 0 ? clips[selectedIndex] : null;
  const maxWidth = fullscreen ? 1100 : 640;
  const canvasStyle = {
    aspectRatio: `${canvasWidth} / ${canvasHeight}`,
    width: `min(88%, ${maxWidth}px, ${((availableHeight * canvasWidth) / canvasHeight).toFixed(1)}px)`,
  };
  const showHandles = !!props.onCanvasRatioChange && !!props.customRatio;

  let stageClass = "preview-stage";
  if (fullscreen) stageClass += " is-fullscreen";
  if (playback.holding) stageClass += " is-holding-preview";
  if (playback.motionShown) stageClass += " motion-shown";

  return (
    <div
      ref={stageRef}
      className={stageClass}
      data-playback={playback.state}
      data-playhead={playhead.toFixed(3)}
      role={fullscreen ? "dialog" : "region"}
      aria-modal={fullscreen ? true : undefined}
      aria-label={fullscreen ? "全屏拼贴预览" : "拼贴预览，按住空白处播放"}
      aria-keyshortcuts="Space"
      tabIndex={filled ? 0 : -1}
      {...playback.stageHandlers}
    >
      <div className="source-monitor-bar" ref={monitorRef}>
        <div className="monitor-title">
          <span>画布</span>
          <span className="live-indicator" role="img" aria-label="Live Photo">
            <RingsGlyph size={15} />
          </span>
        </div>
        <div className="monitor-actions">
          {selectedClip && selectedIndex >= 0 && (
            <div className="composition-toolbar" role="group" aria-label="当前画面构图工具">
              <button type="button" aria-label="缩小画面" disabled={selectedClip.crop.scale <= 1} onClick={() => props.onScaleChange(slots[selectedIndex].id, clampScale(selectedClip.crop.scale - 0.1))}>
                −
              </button>
              <span className="zoom-value">{Math.round(selectedClip.crop.scale * 100)}%</span>
              <button type="button" aria-label="放大画面" disabled={selectedClip.crop.scale >= 3} onClick={() => props.onScaleChange(slots[selectedIndex].id, clampScale(selectedClip.crop.scale + 0.1))}>
                ＋
              </button>
              <button
                type="button"
                onClick={() => {
                  const id = slots[selectedIndex].id;
                  props.onCropChange(id, 0.5, 0.5);
                  props.onScaleChange(id, 1);
                }}
              >
                居中
              </button>
            </div>
          )}
          <button
            type="button"
            className="fullscreen-button"
            aria-label={fullscreen ? "退出全屏预览" : "全屏预览"}
            title={fullscreen ? "退出全屏预览（Esc）" : "全屏预览"}
            aria-pressed={fullscreen}
            onClick={() => setFullscreen((f) => !f)}
          >
            {fullscreen ? <CollapseGlyph size={15} /> : <ExpandGlyph size={15} />}
          </button>
        </div>
      </div>

      <div
        ref={shellRef}
        className={`canvas-shell${showHandles ? " ratio-editable" : ""}${ratioDragging ? " ratio-dragging" : ""}`}
        style={canvasStyle}
      >
        <div
          ref={canvasRef}
          className="collage-canvas"
          {...crop.canvasHandlers}
        >
          {slots.map((slot, index) => {
            const clip = clips[index];
            const selected = slot.id === selectedSlotId;
            const pointerTarget = props.pointerDropTargetSlotId === slot.id;
            let cls = `collage-slot ${cornerClass(slot)}`;
            if (!clip) cls += " empty";
            if (selected && clip) cls += " selected";
            if (playback.settling && clip) cls += " settling-to-cover";
            if (props.isSourceDragging) cls += " drop-ready";
            if (pointerTarget || htmlDropSlot === slot.id) cls += " drop-target";
            const videoLayout = clip ? layoutOf(slot, clip) : undefined;
            const coverLayout = clip?.coverPhotoUrl ? layoutOf(slot, clip, true) : undefined;
            return (
              <div
                key={slot.id}
                className={cls}
                role="button"
                tabIndex={0}
                aria-pressed={selected}
                aria-label={`${slot.label}，${clip ? `已放入 ${clip.name ?? ""}` : "空画格"}`}
                data-collage-slot-id={slot.id}
                style={{ left: `${slot.x * 100}%`, top: `${slot.y * 100}%`, width: `${slot.width * 100}%`, height: `${slot.height * 100}%` }}
                onKeyDown={(e) => onCellKeyDown(e, slot, clip)}
                onDragOver={(e) => onCellDragOver(e, slot.id)}
                onDragLeave={() => setHtmlDropSlot((s) => (s === slot.id ? null : s))}
                onDrop={(e) => onCellDrop(e, slot.id, clip)}
              >
                {clip && videoLayout ? (
                  <>
                    {/* The card's blank look under the videos, painted with the page: where the
                        web view draws a new clip's stand-in a moment after it has let go of the
                        clip before (its own layer, painted later on a busy machine), the cell
                        shows this rather than nothing. */}
                    <BlankLook className="slot-ground" />
                    <video
                      key={`m-${clip.previewUrl}`}
                      className="motion-preview-video"
                      ref={holdVideo(playback.motionVideos.current, slot.id)}
                      {...cellVideo(clip, videoLayout)}
                      muted={sound[index].muted}
                      onLoadedMetadata={(e) => {
                        if (!playback.isPlaying()) parkOnStart(e.currentTarget, clip);
                      }}
                      onLoadedData={(e) => playback.videoReady(e.currentTarget)}
                      onSeeked={(e) => playback.videoReady(e.currentTarget)}
                    />
                    <video
                      key={`c-${clip.previewUrl}`}
                      className="cover-frame-video"
                      ref={holdVideo(playback.coverVideos.current, slot.id)}
                      {...cellVideo(clip, videoLayout)}
                      muted
                      aria-hidden="true"
                      tabIndex={-1}
                      onLoadedMetadata={(e) => parkOnCover(e.currentTarget, clip)}
                      onLoadedData={(e) => learnLead(e.currentTarget)}
                      onSeeked={(e) => learnLead(e.currentTarget)}
                    />
                    <SlotPlaceholder
                      key={`p-${clip.previewUrl}`}
                      url={clip.previewUrl}
                      cache={props.thumbnailCache ?? thumbnails}
                      style={placeholderLayout(clip, videoLayout)}
                      coverVideos={playback.coverVideos}
                      slotId={slot.id}
                    />
                    {clip.coverPhotoUrl && coverLayout && (
                      <img
                        className="cover-frame-image"
                        src={clip.coverPhotoUrl}
                        alt=""
                        draggable={false}
                        crossOrigin="anonymous"
                        style={place(coverLayout)}
                        onLoad={(e) => {
                          const { naturalWidth: width, naturalHeight: height } = e.currentTarget;
                          if (width && height) setCoverSizes((sizes) => ({ ...sizes, [clip.id]: { width, height } }));
                        }}
                      />
                    )}
                    {pointerTarget && <span className="slot-drop-hint">松开 · 替换画面</span>}
                    {selected && (
                      <div className="slot-actions" role="group" aria-label="当前画格操作" onPointerDown={(e) => e.stopPropagation()} onClick={(e) => e.stopPropagation()}>
                        <button
                          type="button"
                          className={clip.audioEnabled ? "slot-audio-button enabled" : "slot-audio-button"}
                          aria-label={`${clip.audioEnabled ? "关闭" : "开启"}${slot.label}原声`}
                          title={clip.audioEnabled ? "关闭原声" : "开启原声"}
                          aria-pressed={clip.audioEnabled}
                          onClick={() => props.onAudioEnabledChange(slot.id, !clip.audioEnabled)}
                        >
                          <SpeakerGlyph muted={!clip.audioEnabled} size={15} />
                        </button>
                        <button
                          type="button"
                          className={clip.coverPhotoUrl ? "slot-cover-button active" : "slot-cover-button"}
                          aria-label={clip.coverPhotoUrl ? "更换封面图片" : "替换封面"}
                          title={clip.coverPhotoUrl ? "更换封面图片" : "替换封面"}
                          onClick={() => props.onReplaceCoverPhoto(slot.id)}
                        >
                          <PictureGlyph size={15} />
                        </button>
                        {clip.coverPhotoUrl && (
                          <button type="button" className="slot-cover-revert-button" aria-label="恢复视频关键帧" title="恢复视频关键帧" onClick={() => props.onClearCoverPhoto(slot.id)}>
                            <ResetGlyph size={15} />
                          </button>
                        )}
                        <button type="button" className="slot-clear-button" aria-label={`清空${slot.label}`} title="清空画面" onClick={() => props.onClearSlot(slot.id)}>
                          <CrossGlyph size={15} />
                        </button>
                      </div>
                    )}
                  </>
                ) : (
                  <span className="slot-empty">
                    <PlusGlyph size={20} />
                    <span>{pointerTarget ? "松开放入" : "拖入素材"}</span>
                    {pointerTarget && <span className="slot-drop-hint">松开 · 放入画面</span>}
                  </span>
                )}
              </div>
            );
          })}
        </div>
        {props.onCanvasRatioChange && props.customRatio && (
          <RatioHandles shellRef={shellRef} ratio={props.customRatio} dragging={ratioDragging} onDraggingChange={setRatioDragging} onRatioChange={props.onCanvasRatioChange} />
        )}
      </div>

      <div className="preview-controls" ref={bottomRef}>
        <div className="preview-scrubber" title="拖动观片器设置 Live 关键帧；按住 Shift 拖动可精细调节。按住画布空白处或空格键预览，松手回到关键帧。">
          {props.renderKeyFrameControl ? (
            props.renderKeyFrameControl({
              clip: controlClip,
              coverTimeMs,
              maximumCoverMs,
              outputDurationMs,
              playhead,
              reducedMotion: playback.reducedMotion,
              onChange: changeKeyFrame,
              onEditingChange: setKeyframeEditing,
            })
          ) : (
            <div className="preview-playhead-track" aria-hidden="true">
              <span className="preview-playhead" style={{ left: `${Math.min(1, Math.max(0, playhead)) * 100}%` }} />
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
