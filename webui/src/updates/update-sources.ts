// The two update sources and what the page accepts from them: the maker's own manifest
// ("quillon") and the project's releases on GitHub ("github"), both turned into one release
// candidate record. Pure functions; the network is the checker's (update-checker.ts).

import { appVersion, repositoryUrl } from "../app-info";
import { readKey, storageKeys } from "../platform/storage";
import type { UpdateSource } from "../service/records";
import { compareVersions, isPrerelease } from "./versions";

const ownHost = "https://download.orvane.com";
const releaseApi = "https://api.github.com/repos/orvane/tessel/releases";

/** The own source's manifest (browser mode fetches it itself; the service knows it too). */
export const ownManifestUrl = `${ownHost}/tessel-download-stats.json`;
export const releasesPageUrl = `${repositoryUrl}/releases/latest`;
export const latestReleaseApiUrl = `${releaseApi}/latest`;
export const releaseTagApiUrl = `${releaseApi}/tags/v`;

/**
 * The release archive for a machine as `uname -m` names it ("x86_64", "aarch64"); the
 * service downloads the own source's copy from exactly this address.
 */
export function releaseArchiveName(machine: string): string {
  return `Tessel-latest-linux-${machine}.tar.zst`;
}

export function ownArchiveUrl(machine: string): string {
  return `${ownHost}/${releaseArchiveName(machine)}`;
}

export const minimumPackageSize = 1_048_576;

/** A release the page may download: what the coordinator and the capsule carry around. */
export interface ReleaseCandidate {
  version: string;
  displayVersion: string;
  releaseNotes?: string;
  /** The release archive's address (the service's envelope still calls it `dmgUrl`). */
  dmgUrl: string;
  sha256: string;
  size: number;
  htmlUrl: string;
  isCritical: boolean;
  publishedAt?: string;
  source: UpdateSource;
}

/** A failed check; `retryAfter` is the server's wait hint (seconds or an HTTP date). */
export class UpdateCheckError extends Error {
  readonly status: number | undefined;
  readonly retryAfter: string | undefined;
  readonly source: UpdateSource | "unknown";

  constructor(message: string, fields: { status?: number; retryAfter?: string; source?: UpdateSource } = {}) {
    super(message);
    this.name = "UpdateCheckError";
    this.status = fields.status;
    this.retryAfter = fields.retryAfter;
    this.source = fields.source ?? "unknown";
  }
}

/**
 * `tessel.updates.debugForce` = "1" offers releases that are not newer, for trying the update
 * path by hand. Development builds only: a shipped page ignores the key.
 */
export function debugForceEnabled(): boolean {
  return import.meta.env.DEV && readKey(storageKeys.updatesDebugForce) === "1";
}

function stripV(version: string): string {
  return version.trim().replace(/^[vV]/, "");
}

function isSafeSize(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= minimumPackageSize;
}

const hex64 = /^[0-9a-f]{64}$/i;

/** The error for an HTTP status outside 200..299. */
export function httpStatusError(status: number, source: UpdateSource, hint: string | undefined): UpdateCheckError {
  const message =
    status === 403 || status === 429
      ? `${source === "github" ? "GitHub" : "自有更新源"}请求受到限流（HTTP ${status}）${hint !== undefined ? `，请在 ${hint} 后重试` : ""}`
      : `更新检查失败（HTTP ${status}）`;
  return new UpdateCheckError(message, { status, retryAfter: hint, source });
}

/** The wait hint of a metadata answer: Retry-After, else the seconds until X-RateLimit-Reset. */
export function waitHint(retryAfter: number | string | null | undefined, rateLimitReset: number | string | null | undefined, nowMs: number): string | undefined {
  if (retryAfter !== undefined && retryAfter !== null) return String(retryAfter);
  if (rateLimitReset === undefined || rateLimitReset === null) return undefined;
  const reset = Number(rateLimitReset);
  if (!Number.isFinite(reset)) return undefined;
  return String(Math.max(0, Math.ceil(reset - nowMs / 1000)));
}

/** How long a wait hint asks to wait, in ms; undefined when it asks for nothing. */
export function retryDelayMs(hint: string | undefined, nowMs: number): number | undefined {
  if (hint === undefined) return undefined;
  const trimmed = hint.trim();
  if (trimmed !== "") {
    const seconds = Number(trimmed);
    if (Number.isFinite(seconds)) return seconds >= 0 ? seconds * 1000 : undefined;
  }
  const date = Date.parse(trimmed);
  if (Number.isFinite(date) && date > nowMs) return date - nowMs;
  return undefined;
}

/** Checks the own manifest and builds its candidate (whatever its version). */
export function ownManifestCandidate(json: unknown, machine: string): ReleaseCandidate {
  const invalid = () => new UpdateCheckError("自有更新源返回的数据无效", { source: "quillon" });
  if (!json || typeof json !== "object" || Array.isArray(json)) throw invalid();
  const m = json as Record<string, unknown>;
  if (m.schemaVersion !== 1) throw invalid();
  if (typeof m.currentVersion !== "string" || !/^v?[0-9]+\.[0-9]+\.[0-9]+$/.test(m.currentVersion)) throw invalid();
  if (compareVersions(m.currentVersion, "0.0.0") === undefined) {
    throw new UpdateCheckError("自有更新源返回了无效版本号", { source: "quillon" });
  }
  if (m.downloadUrl !== ownArchiveUrl(machine)) throw invalid();
  if (typeof m.sha256 !== "string" || !hex64.test(m.sha256.trim())) throw invalid();
  if (!isSafeSize(m.size)) throw invalid();
  const version = stripV(m.currentVersion);
  return {
    version,
    displayVersion: `v${version}`,
    releaseNotes: typeof m.releaseNotes === "string" ? m.releaseNotes : undefined,
    dmgUrl: ownArchiveUrl(machine),
    sha256: m.sha256.trim().toLowerCase(),
    size: m.size,
    htmlUrl: releasesPageUrl,
    isCritical: false,
    publishedAt: typeof m.updatedAt === "string" ? m.updatedAt : undefined,
    source: "quillon",
  };
}

/** The one asset of a release for this machine: its archive by exact name, else none. */
export function chooseReleaseAsset(assets: unknown, machine: string): Record<string, unknown> | undefined {
  if (!Array.isArray(assets)) return undefined;
  const name = releaseArchiveName(machine);
  return assets.find((a): a is Record<string, unknown> => !!a && typeof a === "object" && (a as Record<string, unknown>).name === name);
}

/**
 * The candidate of a GitHub release, or undefined when the page must not offer it: a draft, a
 * pre-release (marked so, or with a pre-release version in its tag), not newer than the
 * running version, or without an archive for this machine with its integrity data.
 */
export function githubReleaseToCandidate(json: unknown, machine: string): ReleaseCandidate | undefined {
  if (!json || typeof json !== "object" || Array.isArray(json)) return undefined;
  const r = json as Record<string, unknown>;
  if (r.draft === true || r.prerelease === true) return undefined;
  if (typeof r.tag_name !== "string" || typeof r.html_url !== "string") return undefined;
  const comparison = compareVersions(r.tag_name, appVersion);
  if (comparison === undefined || isPrerelease(r.tag_name)) return undefined;
  if (comparison <= 0 && !debugForceEnabled()) return undefined;
  const asset = chooseReleaseAsset(r.assets, machine);
  if (!asset || typeof asset.browser_download_url !== "string") return undefined;
  const digest = typeof asset.digest === "string" ? asset.digest.trim().replace(/^sha256:/i, "").trim() : "";
  if (!hex64.test(digest) || !isSafeSize(asset.size)) return undefined;
  const version = stripV(r.tag_name);
  return {
    version,
    displayVersion: `v${version}`,
    releaseNotes: typeof r.body === "string" ? r.body : undefined,
    dmgUrl: asset.browser_download_url,
    sha256: digest.toLowerCase(),
    size: asset.size,
    htmlUrl: r.html_url,
    isCritical: false,
    publishedAt: typeof r.published_at === "string" ? r.published_at : undefined,
    source: "github",
  };
}
