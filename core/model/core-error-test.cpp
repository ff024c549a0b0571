/*
 * Checks the core error type from three sides: the text each case gives, equality, and being
 * thrown and caught as a standard exception. The expected texts are written out here instead of
 * being taken from coreText, so changing a constant there fails these tests.
 */
#include "core/model/core-error.h"

#include <gtest/gtest.h>

using tessel::core::TesselCoreError;

TEST(TesselCoreError, EveryCaseCarriesItsUserText) {
  struct Case {
    TesselCoreError error;
    TesselCoreError::Case errorCase;
    const char* text;
  };
  // Each enumerator of Case has a row, and invalidSlot has two because an empty id must still give
  // the bare prefix. A new enumerator needs its row added by hand; nothing here fails without it.
  const Case cases[] = {
      {TesselCoreError::invalidProject("项目版本不受支持"), TesselCoreError::Case::invalidProject, "项目版本不受支持"},
      {TesselCoreError::invalidSlot("top"), TesselCoreError::Case::invalidSlot, "找不到画格：top"},
      {TesselCoreError::invalidSlot(""), TesselCoreError::Case::invalidSlot, "找不到画格："},
      {TesselCoreError::renderFailed("生成等待超时，请重试或降低画质。"), TesselCoreError::Case::renderFailed,
       "生成等待超时，请重试或降低画质。"},
      {TesselCoreError::unsupportedFileType(), TesselCoreError::Case::unsupportedFileType, "暂不支持这个素材格式"},
      {TesselCoreError::sourceTooShort(), TesselCoreError::Case::sourceTooShort, "视频至少需要 1 秒"},
      {TesselCoreError::invalidLivePhoto(), TesselCoreError::Case::invalidLivePhoto,
       "Live Photo 缺少匹配的照片或动态资源"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorCase(), c.errorCase);
    EXPECT_EQ(c.error.localizedDescription(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(TesselCoreError, EqualByCaseAndPayload) {
  EXPECT_EQ(TesselCoreError::invalidSlot("a"), TesselCoreError::invalidSlot("a"));
  EXPECT_NE(TesselCoreError::invalidSlot("a"), TesselCoreError::invalidSlot("b"));
  // Same text, different case: not equal.
  EXPECT_NE(TesselCoreError::invalidProject("x"), TesselCoreError::renderFailed("x"));
  EXPECT_EQ(TesselCoreError::sourceTooShort(), TesselCoreError::sourceTooShort());
}

TEST(TesselCoreError, ThrowsAsAStandardException) {
  try {
    throw TesselCoreError::invalidSlot("hero-left");
  } catch (const std::exception& e) {
    // Caught through the base class, so this also proves that what() is reached by virtual
    // dispatch.
    EXPECT_STREQ(e.what(), "找不到画格：hero-left");
  }
}
