// Release version texts: parsing and precedence, as the media service compares them.
//
// Both sides read one table of cases in their tests, so a release the page offers is one the
// service accepts as newer. Numbers are read as 64-bit integers like the service does: a core
// number beyond that range makes the text no version, and a numeric pre-release identifier
// beyond it compares as text. A pre-release identifier with a leading "-" ("1.0.0--1") reads as
// a negative number, as it does in the service.

export interface ParsedVersion {
  core: [bigint, bigint, bigint];
  prerelease: string[];
}

const versionPattern =
  /^v?(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/i;
// White space and line breaks the service trims as well (its list, not JavaScript's).
const edgeSpace = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
const int64Max = 2n ** 63n - 1n;
const int64Min = -(2n ** 63n);

function readInt64(digits: string): bigint | undefined {
  if (!/^\d+$/.test(digits)) return undefined;
  const value = BigInt(digits);
  return value <= int64Max ? value : undefined;
}

function readSignedInt64(text: string): bigint | undefined {
  if (!/^-?\d+$/.test(text)) return undefined;
  const value = BigInt(text);
  return value >= int64Min && value <= int64Max ? value : undefined;
}

/** The version's parts, or undefined when the text is not a version. */
export function parseVersion(text: string): ParsedVersion | undefined {
  const match = versionPattern.exec(text.replace(edgeSpace, ""));
  if (!match) return undefined;
  const core: bigint[] = [];
  for (const part of [match[1], match[2] ?? "0", match[3] ?? "0"]) {
    const value = readInt64(part);
    if (value === undefined) return undefined;
    core.push(value);
  }
  return { core: core as [bigint, bigint, bigint], prerelease: match[4] ? match[4].split(".") : [] };
}

function sign(difference: bigint): number {
  return difference > 0n ? 1 : difference < 0n ? -1 : 0;
}

/**
 * Positive when a is newer than b, negative when older, 0 when equal; undefined when either
 * is not a version. Build metadata is ignored; a release is newer than its pre-releases.
 */
export function compareVersions(a: string, b: string): number | undefined {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return undefined;
  for (let i = 0; i < 3; i += 1) {
    if (x.core[i] !== y.core[i]) return sign(x.core[i] - y.core[i]);
  }
  if (x.prerelease.length === 0 || y.prerelease.length === 0) {
    return (x.prerelease.length === 0 ? 1 : 0) - (y.prerelease.length === 0 ? 1 : 0);
  }
  for (let i = 0; ; i += 1) {
    if (i === x.prerelease.length) return i === y.prerelease.length ? 0 : -1;
    if (i === y.prerelease.length) return 1;
    const p = x.prerelease[i];
    const q = y.prerelease[i];
    if (p === q) continue;
    const np = readSignedInt64(p);
    const nq = readSignedInt64(q);
    if (np !== undefined && nq !== undefined) return sign(np - nq);
    if (np !== undefined) return -1;
    if (nq !== undefined) return 1;
    return p < q ? -1 : 1;
  }
}

/** Whether the text is a version with pre-release identifiers ("1.0.0-beta.2"). */
export function isPrerelease(text: string): boolean {
  return (parseVersion(text)?.prerelease.length ?? 0) > 0;
}
