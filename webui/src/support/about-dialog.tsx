// `AboutDialog`: the application's version and the facts of this computer, with a copy button.
// Each opening collects the diagnostics afresh; an answer that arrives after closing is dropped.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { CheckGlyph, CopyGlyph, CrossGlyph, InfoGlyph } from "../ui/glyphs";
import { aboutCopyText, collectDiagnostics, type DiagnosticsSnapshot } from "./diagnostics";
import "./support.css";

const copiedMs = 2000;
const loading = "…";

export interface AboutDialogProps {
  onClose(): void;
  onNotice(message: string): void;
  /** The snapshot's source; the page's diagnostics collection by default. */
  collect?: () => Promise<DiagnosticsSnapshot>;
  /** Writes to the web clipboard; `navigator.clipboard` by default. */
  writeClipboard?: (text: string) => Promise<void>;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="about-info-row">
      <span className="about-info-label">{label}</span>
      <span className="about-info-value">{children}</span>
    </div>
  );
}

export function AboutDialog({ onClose, onNotice, collect = collectDiagnostics, writeClipboard }: AboutDialogProps) {
  const [snapshot, setSnapshot] = useState<DiagnosticsSnapshot | undefined>();
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    let open = true;
    collect().then((s) => {
      if (open) setSnapshot(s);
    });
    return () => {
      open = false;
      window.clearTimeout(copiedTimer.current);
    };
  }, [collect]);

  const copy = async () => {
    if (!snapshot) return;
    try {
      const write = writeClipboard ?? ((text: string) => navigator.clipboard.writeText(text));
      await write(aboutCopyText(snapshot));
      setCopied(true);
      onNotice("已复制版本与设备诊断信息");
      window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => setCopied(false), copiedMs);
    } catch {
      onNotice("复制失败，请手动选择复制");
    }
  };

  const s = snapshot;
  return (
    <div className="about-overlay" role="dialog" aria-modal="true" aria-labelledby="about-title" onMouseDown={onClose}>
      <div className="about-dialog" onMouseDown={(event) => event.stopPropagation()}>
        <button type="button" className="about-close" aria-label="关闭关于对话框" onClick={onClose}>
          <CrossGlyph size={14} />
        </button>
        <div className="about-header">
          <span className="about-badge" aria-hidden="true">
            <InfoGlyph size={24} />
          </span>
          <div>
            <h2 id="about-title">Tessel</h2>
            <p className="about-subtitle">将视频片段拼贴为 Live Photo</p>
          </div>
        </div>
        <div className="about-info-list">
          <Row label="版本:">{s ? `Tessel v${s.version}` : loading}</Row>
          <Row label="运行环境:">{s ? s.environment : loading}</Row>
          <Row label="原生服务:">{s ? s.nativeServiceStatus : loading}</Row>
          <Row label="操作系统:">{s ? s.platform : loading}</Row>
          {s?.deviceModel && <Row label="设备型号:">{s.deviceModel}</Row>}
          <Row label="处理器:">{s ? s.cpuDescription : loading}</Row>
          {s?.memoryDescription && <Row label="内存:">{s.memoryDescription}</Row>}
          <Row label="主显示器:">{s ? `${s.screenResolution} (@${s.devicePixelRatio})` : loading}</Row>
          <Row label="语言区域:">{s ? s.language : loading}</Row>
        </div>
        <div className="about-footer">
          <button type="button" className="about-button secondary" onClick={onClose}>
            确定
          </button>
          <button type="button" className="about-button primary" disabled={!s} onClick={() => void copy()}>
            {copied ? <CheckGlyph size={14} /> : <CopyGlyph size={14} />}
            <span>{copied ? "已复制" : "复制"}</span>
          </button>
        </div>
      </div>
    </div>
  );
}
