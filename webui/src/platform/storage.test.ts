import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  readImportGuideCompleted,
  readPhotosDenyCount,
  readPostUpdateFeedbackPending,
  writeImportGuideCompleted,
  writePhotosDenyCount,
} from "./storage";

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("small keys", () => {
  it.each([
    [null, 0],
    ["3", 3],
    ["12", 12],
    ["abc", 0],
    ["-3", 0],
    ["0", 0],
    ["", 0],
  ])("reads a deny count of %j as %d", (stored, expected) => {
    if (stored !== null) localStorage.setItem("tessel.photosDenyCount", stored);
    expect(readPhotosDenyCount()).toBe(expected);
  });

  it("stores a deny count above 0 and removes the key at 0", () => {
    writePhotosDenyCount(2);
    expect(localStorage.getItem("tessel.photosDenyCount")).toBe("2");
    writePhotosDenyCount(0);
    expect(localStorage.getItem("tessel.photosDenyCount")).toBeNull();
  });

  it.each([
    ["completed", true],
    ["done", false],
    [null, false],
  ])("reads the guide flag %j as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("tessel.onboarding.import-guide.v1", stored);
    expect(readImportGuideCompleted()).toBe(expected);
  });

  it("takes only exactly \"1\" as pending update feedback", () => {
    localStorage.setItem("tessel.postUpdateFeedbackPending", "true");
    expect(readPostUpdateFeedbackPending()).toBe(false);
    localStorage.setItem("tessel.postUpdateFeedbackPending", "1");
    expect(readPostUpdateFeedbackPending()).toBe(true);
  });

  it("gives the defaults and ignores writes when storage refuses", () => {
    localStorage.setItem("tessel.onboarding.import-guide.v1", "completed");
    localStorage.setItem("tessel.photosDenyCount", "4");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(readImportGuideCompleted()).toBe(false);
    expect(readPhotosDenyCount()).toBe(0);
    expect(() => writeImportGuideCompleted()).not.toThrow();
  });
});
