import { afterEach, describe, expect, it, vi } from "vitest";
import {
  chooseReleaseAsset,
  githubReleaseToCandidate,
  httpStatusError,
  ownManifestCandidate,
  retryDelayMs,
  waitHint,
} from "./update-sources";

const sha = "ab".repeat(32);
const archive = (machine: string) => ({
  name: `Tessel-latest-linux-${machine}.tar.zst`,
  browser_download_url: `https://github.com/orvane/tessel/releases/download/v0.2.0/Tessel-latest-linux-${machine}.tar.zst`,
  digest: `sha256:${sha}`,
  size: 5_000_000,
});
const release = (fields: Record<string, unknown> = {}) => ({
  draft: false,
  prerelease: false,
  tag_name: "v0.2.0",
  html_url: "https://github.com/orvane/tessel/releases/tag/v0.2.0",
  body: "notes",
  published_at: "2026-12-01T00:00:00Z",
  assets: [archive("aarch64"), archive("x86_64")],
  ...fields,
});

afterEach(() => localStorage.clear());

describe("the release archive for the running machine", () => {
  it.each([
    ["x86_64", [archive("aarch64"), archive("x86_64")], "Tessel-latest-linux-x86_64.tar.zst"],
    ["aarch64", [archive("aarch64"), archive("x86_64")], "Tessel-latest-linux-aarch64.tar.zst"],
    // An archive for another machine is never taken, even when it is the only one.
    ["x86_64", [archive("aarch64")], undefined],
    ["x86_64", [{ ...archive("x86_64"), name: "tessel-latest-linux-x86_64.tar.zst" }], undefined],
    ["x86_64", [{ name: "Tessel-latest.dmg" }, { name: "Tessel-latest-linux-x86_64.tar.zst.sig" }], undefined],
    ["x86_64", "not a list", undefined],
  ])("on %s", (machine, assets, expected) => {
    expect(chooseReleaseAsset(assets, machine)?.name).toBe(expected);
  });
});

describe("a GitHub release as a candidate", () => {
  it("takes a newer release with its archive, digest in lower case", () => {
    const upper = { ...archive("x86_64"), digest: `SHA256:${sha.toUpperCase()}` };
    expect(githubReleaseToCandidate(release({ assets: [upper] }), "x86_64")).toEqual({
      version: "0.2.0",
      displayVersion: "v0.2.0",
      releaseNotes: "notes",
      dmgUrl: upper.browser_download_url,
      sha256: sha,
      size: 5_000_000,
      htmlUrl: "https://github.com/orvane/tessel/releases/tag/v0.2.0",
      isCritical: false,
      publishedAt: "2026-12-01T00:00:00Z",
      source: "github",
    });
  });

  it.each([
    ["a draft", { draft: true }],
    ["a release marked pre-release", { prerelease: true }],
    ["a pre-release tag not marked so", { tag_name: "v0.2.0-beta.1" }],
    ["the running version", { tag_name: "v0.1.23" }],
    ["an older version", { tag_name: "0.1.9" }],
    ["a tag that is no version", { tag_name: "v0.2.x" }],
    ["no html_url", { html_url: undefined }],
    ["a short digest", { assets: [{ ...archive("x86_64"), digest: "sha256:abc" }] }],
    ["a package under 1 MiB", { assets: [{ ...archive("x86_64"), size: 1_048_575 }] }],
    ["a size that is not an integer", { assets: [{ ...archive("x86_64"), size: 2_000_000.5 }] }],
    ["no download address", { assets: [{ ...archive("x86_64"), browser_download_url: undefined }] }],
  ])("skips %s", (_name, fields) => {
    expect(githubReleaseToCandidate(release(fields), "x86_64")).toBeUndefined();
  });

  it("offers the running version under debugForce in a development build", () => {
    localStorage.setItem("tessel.updates.debugForce", "1");
    expect(githubReleaseToCandidate(release({ tag_name: "v0.1.23" }), "x86_64")?.version).toBe("0.1.23");
    localStorage.setItem("tessel.updates.debugForce", "true");
    expect(githubReleaseToCandidate(release({ tag_name: "v0.1.23" }), "x86_64")).toBeUndefined();
  });

  it("ignores debugForce in a shipped build", () => {
    localStorage.setItem("tessel.updates.debugForce", "1");
    vi.stubEnv("DEV", false);
    try {
      expect(githubReleaseToCandidate(release({ tag_name: "v0.1.23" }), "x86_64")).toBeUndefined();
    } finally {
      vi.unstubAllEnvs();
    }
  });
});

describe("the own manifest", () => {
  const manifest = (fields: Record<string, unknown> = {}) => ({
    schemaVersion: 1,
    currentVersion: "v0.2.0",
    downloadUrl: "https://download.orvane.com/Tessel-latest-linux-x86_64.tar.zst",
    sha256: ` ${sha.toUpperCase()} `,
    size: 2_000_000,
    releaseNotes: "n",
    updatedAt: "2026-12-02",
    ...fields,
  });

  it("becomes the own candidate", () => {
    expect(ownManifestCandidate(manifest(), "x86_64")).toMatchObject({
      version: "0.2.0",
      dmgUrl: "https://download.orvane.com/Tessel-latest-linux-x86_64.tar.zst",
      sha256: sha,
      htmlUrl: "https://github.com/orvane/tessel/releases/latest",
      publishedAt: "2026-12-02",
      source: "quillon",
    });
  });

  it.each([
    ["schema 2", { schemaVersion: 2 }],
    ["a version with a pre-release", { currentVersion: "0.2.0-beta" }],
    ["another machine's archive", { downloadUrl: "https://download.orvane.com/Tessel-latest-linux-aarch64.tar.zst" }],
    ["the disk image's name", { downloadUrl: "https://download.orvane.com/Tessel-latest.dmg" }],
    ["a bad digest", { sha256: "xyz" }],
    ["a tiny package", { size: 1000 }],
    ["an unsafe size", { size: 2 ** 53 }],
  ])("refuses %s", (_name, fields) => {
    expect(() => ownManifestCandidate(manifest(fields), "x86_64")).toThrow("自有更新源返回的数据无效");
  });

  it("refuses a version beyond 64 bits as an invalid version", () => {
    expect(() => ownManifestCandidate(manifest({ currentVersion: "99999999999999999999.0.0" }), "x86_64")).toThrow("自有更新源返回了无效版本号");
  });
});

describe("status errors and wait hints", () => {
  it.each([
    [403, "github", "120", "GitHub请求受到限流（HTTP 403），请在 120 后重试"],
    [429, "quillon", undefined, "自有更新源请求受到限流（HTTP 429）"],
    [500, "github", "5", "更新检查失败（HTTP 500）"],
  ] as const)("HTTP %s from %s", (status, source, hint, message) => {
    const error = httpStatusError(status, source, hint);
    expect(error.message).toBe(message);
    expect([error.status, error.retryAfter, error.source]).toEqual([status, hint, source]);
  });

  it("turns hints into delays", () => {
    const now = Date.parse("2026-12-14T12:00:00Z");
    expect(retryDelayMs("120", now)).toBe(120_000);
    expect(retryDelayMs(" 0 ", now)).toBe(0);
    expect(retryDelayMs("Mon, 14 Dec 2026 12:01:00 GMT", now)).toBe(60_000);
    expect(retryDelayMs("Mon, 14 Dec 2026 11:00:00 GMT", now)).toBeUndefined();
    expect(retryDelayMs(undefined, now)).toBeUndefined();
    expect(waitHint(30, 99, now)).toBe("30");
    expect(waitHint(undefined, now / 1000 + 1.2, now)).toBe("2");
    expect(waitHint(undefined, now / 1000 - 50, now)).toBe("0");
    expect(waitHint(undefined, undefined, now)).toBeUndefined();
  });
});
