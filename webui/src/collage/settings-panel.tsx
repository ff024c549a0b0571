// The "拼贴设置" panel of the right pane: orientation, ratio (presets or a custom ratio) and the
// template cards. The output size it shows is computed by the root view.

import { useRef, useState } from "react";
import { useDismiss } from "../library/library-pane";
import { InfoGlyph } from "../ui/glyphs";
import {
  aspectPresets,
  clampRatio,
  collageTemplates,
  customRatioFieldLimits,
  presetForOrientation,
  presetsByOrientation,
  ratioOrientation,
  type AspectRatioId,
  type Orientation,
  type RatioSize,
} from "./templates";
import type { CanvasSettings } from "./editor-state";

export interface SettingsPanelProps {
  settings: CanvasSettings;
  output: RatioSize;
  /** The selected clip's own ratio (1 : 1 without one), and whether a clip is selected. */
  selectedRatio: RatioSize;
  hasSelectedClip: boolean;
  helpOpen: boolean;
  onHelpOpenChange(open: boolean): void;
  onChange(change: (settings: CanvasSettings) => CanvasSettings): void;
  onTemplateChange(templateId: string): void;
}

/** The orientation change: a custom ratio turns over, a preset is swapped for its counterpart. */
export function changeOrientation(settings: CanvasSettings, orientation: Orientation): CanvasSettings {
  if (settings.aspectRatio === "custom") {
    const { width, height } = settings.customRatio;
    const turned = ratioOrientation(settings.customRatio) !== orientation;
    return { ...settings, orientation, customRatio: turned ? { width: height, height: width } : settings.customRatio };
  }
  return { ...settings, orientation, aspectRatio: presetForOrientation(settings.aspectRatio, orientation) };
}

function fieldValue(text: string): number | undefined {
  if (text.trim() === "") return 1;
  const value = Math.round(Number(text));
  if (!Number.isFinite(value)) return undefined;
  return Math.min(customRatioFieldLimits.max, Math.max(customRatioFieldLimits.min, value));
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { settings, output, onChange } = props;
  const custom = settings.aspectRatio === "custom";
  const shownOrientation: Orientation = custom ? ratioOrientation(settings.customRatio) : settings.orientation;

  const chooseAspect = (id: AspectRatioId) => {
    if (id === "custom") {
      if (!custom) onChange((s) => ({ ...s, aspectRatio: "custom", customRatio: props.selectedRatio }));
    } else {
      onChange((s) => ({ ...s, aspectRatio: id }));
    }
  };
  const setSide = (side: "width" | "height") => (text: string) => {
    const value = fieldValue(text);
    if (value !== undefined) onChange((s) => ({ ...s, customRatio: { ...s.customRatio, [side]: value } }));
  };
  const settle = () => onChange((s) => ({ ...s, customRatio: clampRatio(s.customRatio) }));

  return (
    <div className="collage-settings">
      <h2 className="panel-heading">拼贴设置</h2>
      <div className="settings-row">
        <span className="settings-label">方向</span>
        <div className="segmented" role="group" aria-label="画布方向">
          {(["portrait", "landscape"] as const).map((orientation) => (
            <button
              key={orientation}
              type="button"
              aria-pressed={shownOrientation === orientation}
              className={shownOrientation === orientation ? "segment selected" : "segment"}
              onClick={() => onChange((s) => changeOrientation(s, orientation))}
            >
              {orientation === "portrait" ? "竖屏" : "横屏"}
            </button>
          ))}
        </div>
      </div>
      <div className="settings-row">
        <span className="settings-label">比例</span>
        <div className="segmented ratio-choices" role="group" aria-label="场景比例">
          {[...presetsByOrientation[settings.orientation], "custom" as const].map((id) => {
            const pressed = settings.aspectRatio === id;
            return (
              <button key={id} type="button" aria-pressed={pressed} className={pressed ? "segment selected" : "segment"} onClick={() => chooseAspect(id)}>
                {id === "custom" ? "自定义" : aspectPresets.find((p) => p.id === id)?.label}
              </button>
            );
          })}
        </div>
      </div>
      {custom && (
        <div className="settings-row custom-ratio-row">
          <div className="custom-ratio-caption">
            <span className="settings-label">自定义比例</span>
            <small>
              宽高 1:3 – 3:1 · 导出 {output.width} × {output.height}
            </small>
          </div>
          <div className="custom-ratio-fields">
            <input
              type="number"
              aria-label="自定义比例宽度"
              min={1}
              max={16384}
              inputMode="numeric"
              value={settings.customRatio.width}
              onChange={(e) => setSide("width")(e.target.value)}
              onBlur={settle}
            />
            <span aria-hidden="true">:</span>
            <input
              type="number"
              aria-label="自定义比例高度"
              min={1}
              max={16384}
              inputMode="numeric"
              value={settings.customRatio.height}
              onChange={(e) => setSide("height")(e.target.value)}
              onBlur={settle}
            />
            <button
              type="button"
              className="ratio-swap"
              aria-label="交换宽高"
              title="交换宽高"
              onClick={() => onChange((s) => ({ ...s, customRatio: { width: s.customRatio.height, height: s.customRatio.width } }))}
            >
              ⇄
            </button>
            <button
              type="button"
              className="ratio-reset"
              title="恢复当前选中素材的原始比例（限 1:3 – 3:1）"
              disabled={!props.hasSelectedClip}
              onClick={() => onChange((s) => ({ ...s, customRatio: props.selectedRatio }))}
            >
              重置
            </button>
          </div>
        </div>
      )}
      <TemplateList {...props} />
    </div>
  );
}

function TemplateList({ settings, helpOpen, onHelpOpenChange, onTemplateChange }: SettingsPanelProps) {
  const anchor = useRef<HTMLDivElement>(null);
  const [close] = useState(() => () => onHelpOpenChange(false));
  useDismiss(helpOpen, anchor, close);
  return (
    <section className="template-section">
      <div className="template-heading">
        <h3>拼贴模板</h3>
        <div className="popover-anchor" ref={anchor}>
          <button
            type="button"
            className="context-help-button"
            aria-label="查看拼贴模板使用说明"
            aria-expanded={helpOpen}
            aria-controls="template-help-popover"
            onClick={() => onHelpOpenChange(!helpOpen)}
          >
            <InfoGlyph size={14} />
          </button>
          {helpOpen && (
            <div id="template-help-popover" className="help-popover">
              <div className="help-entry">
                <strong>自由安排素材</strong>
                <span>从左侧拖入任意画格；同一视频可多次使用并截取不同瞬间。</span>
              </div>
            </div>
          )}
        </div>
      </div>
      <div className="template-grid">
        {collageTemplates.map((template) => {
          const selected = template.id === settings.templateId;
          const count = template.slots.length;
          return (
            <button
              key={template.id}
              type="button"
              className={selected ? "template-card selected" : "template-card"}
              aria-pressed={selected}
              title={`${template.name} · ${count} 格 · ${template.description}`}
              aria-label={`${template.name}，${count} 格，${template.description}`}
              onClick={() => onTemplateChange(template.id)}
            >
              <span className="template-miniature" aria-hidden="true">
                {template.slots.map((slot) => (
                  <span
                    key={slot.id}
                    className="template-block"
                    style={{ left: `${slot.x * 100}%`, top: `${slot.y * 100}%`, width: `${slot.width * 100}%`, height: `${slot.height * 100}%` }}
                  />
                ))}
              </span>
              <span className="template-name">{template.name}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
