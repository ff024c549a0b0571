import { describe, expect, it } from "vitest";
import { clampCoverTime, clampDuration, clipLength, coverLimitMs, formatClock, imageFilePattern, tailFillMs, usableSegmentMs, videoFilePattern } from "./time";

describe("time helpers", () => {
  it.each([
    [2449, 2400],
    [2450, 2500],
    [500, 1000],
    [20000, 15000],
    [Number.NaN, 3000],
    [Number.POSITIVE_INFINITY, 3000],
  ])("clampDuration(%d) = %d", (input, expected) => expect(clampDuration(input)).toBe(expected));

  it.each([
    [[1200, 0, 3000], 1100],
    [[10000, 0, 3000], 2900],
    [[1000, 900, 3000], 0],
    [[5000, 1000, 15000], 3900],
  ] as const)("coverLimitMs(%o) = %d", ([d, s, o], expected) => expect(coverLimitMs(d, s, o)).toBe(expected));

  it("clamps a key frame onto the grid and inside the clip", () => {
    expect(clampCoverTime(1500, 1200, 0, 3000)).toBe(1100);
    expect(clampCoverTime(1449, 10000, 0, 3000)).toBe(1400);
    expect(clampCoverTime(-300, 10000, 0, 3000)).toBe(0);
  });

  it("splits the output into the clip's own frames and the held last frame", () => {
    expect(usableSegmentMs(2000, 500, 3000)).toBe(1500);
    expect(tailFillMs(2000, 500, 3000)).toBe(1500);
    expect(usableSegmentMs(10000)).toBe(3000);
    expect(tailFillMs(10000)).toBe(0);
    expect(tailFillMs(1000, 2000, 3000)).toBe(3000);
  });

  it.each([
    [0, "0:00.0"],
    [2500, "0:02.5"],
    [65000, "1:05.0"],
    [59960, "1:00.0"],
    [-5, "0:00.0"],
    [1549, "0:01.5"],
  ])("formatClock(%d) = %s", (ms, text) => expect(formatClock(ms)).toBe(text));

  it.each([
    [4000, "4.0s"],
    [59940, "59.9s"],
    [59960, "60.0s"],
    [65000, "65.0s"],
    [1_200_000, "1200.0s"],
    [1549, "1.5s"],
    [-5, "0.0s"],
    [Number.NaN, "0.0s"],
  ])("clipLength(%d) = %s", (ms, text) => expect(clipLength(ms)).toBe(text));

  it.each([
    ["/a/b.MOV", true, false],
    ["/a/b.m4v", true, false],
    ["/a/b.mov.txt", false, false],
    ["/a/IMG.HEIC", false, true],
    ["/a/c.webp", false, true],
    ["/a/c.gif", false, false],
  ])("%s: video %s, picture %s", (path, video, picture) => {
    expect(videoFilePattern.test(path)).toBe(video);
    expect(imageFilePattern.test(path)).toBe(picture);
  });
});
