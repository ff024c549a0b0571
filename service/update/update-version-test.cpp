// Version precedence and the updater's error texts, as tables.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "service/runtime/update-service-error.h"
#include "service/update/update-version.h"

namespace kestrel::update {
namespace {

// The same table can drive the page's comparison, so both sides agree.
TEST(UpdateVersion, ComparisonTable) {
  std::ifstream in(std::string(TESSEL_SOURCE_DIR) + "/service/update/version-cases.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = tessel::json::parse(text.str());
  // Guards against a table that has shrunk: with an empty one the loop below would check nothing
  // and the test would still pass.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string candidate = c["candidate"], reference = c["reference"];
    // A null "newer" in the table means the two cannot be compared, because at least one text is
    // not a version. It stays nullopt here, which is a different answer from false.
    std::optional<bool> expected;
    if (!c["newer"].is_null()) expected = c["newer"].get<bool>();
    EXPECT_EQ(isVersionNewer(candidate, reference), expected) << "'" << candidate << "' vs '" << reference << "'";
  }
}

// "\t1.4\n" loses its white space and reads as 1, 4, 0. In the second text the "v", the leading
// zeros and "build.7" all go, while "x-y" stays whole because only the first hyphen opens the
// prerelease part.
TEST(UpdateVersion, PartsFillMissingNumbersAndDropBuildMetadata) {
  auto parts = versionParts("\t1.4\n");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->core[0], 1);
  EXPECT_EQ(parts->core[1], 4);
  EXPECT_EQ(parts->core[2], 0);
  parts = versionParts("v01.002.3-rc.1.x-y+build.7");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->core[1], 2);
  EXPECT_EQ(parts->prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
}

// A release's version text can be long; reading it must not recurse per character.
TEST(UpdateVersion, LongTextsAreRead) {
  const std::string longIdentifier = "1.0.0-" + std::string(100000, 'a');
  // A prerelease ranks below its own release, however long its identifier is.
  EXPECT_EQ(isVersionNewer(longIdentifier, "1.0.0"), false);
  // Neither identifier is a number, so they compare as text, and the longer run of "a" is greater
  // than a single one.
  EXPECT_EQ(isVersionNewer(longIdentifier, "1.0.0-a"), true);
  std::string manyIdentifiers = "1.0.0-a";
  for (int i = 0; i < 20000; ++i) manyIdentifiers += ".b";
  // The first identifiers are equal and the reference then runs out, so the longer list is newer.
  // The 50000 characters after "+" are checked but do not count in the comparison.
  EXPECT_EQ(isVersionNewer(manyIdentifiers + "+" + std::string(50000, 'c'), "1.0.0-a"), true);
  // The two trailing dots leave an empty identifier, which makes the whole text unreadable.
  EXPECT_EQ(isVersionNewer(manyIdentifiers + "..", "1.0.0"), std::nullopt);
}

TEST(UpdateVersion, PlainVersions) {
  // 9223372036854775807 is the largest 64-bit signed value and passes; one more, in the list
  // below, does not.
  for (const char* text : {"1.4.2", "0.0.0", "01.2.3", "9223372036854775807.0.0"}) EXPECT_TRUE(isPlainVersion(text)) << text;
  for (const char* text : {"", "1.4", "1.4.2.", "1.4.2.0", "v1.4.2", "1..2", ".1.2", "1.4.2-rc", "1.4.2 ", "1.-4.2",
                           "9223372036854775808.0.0"}) {
    EXPECT_FALSE(isPlainVersion(text)) << text;
  }
  // Far too many digits must come back as a refusal, not as a wrapped number that looks valid.
  EXPECT_FALSE(isPlainVersion(std::string(200000, '1') + ".0.0"));
}

TEST(UpdateErrors, DescriptionsAndCodes) {
  struct Case {
    UpdateServiceError error;
    const char* description;
    const char* code;
  };
  // The details must appear in the texts unchanged: the spaces around " y ", the letter case of
  // both hashes, a negative size and an empty detail are all kept.
  const Case cases[] = {
      {UpdateServiceError::invalidURL("x"), "无效的更新下载地址：x", "UPDATE_INVALID_URL"},
      {UpdateServiceError::downloadFailed("HTTP 状态码 404"), "下载更新失败：HTTP 状态码 404", "UPDATE_DOWNLOAD_FAILED"},
      {UpdateServiceError::sizeMismatch(100, 99), "更新包大小不匹配（预期：100，实际：99）", "UPDATE_SIZE_MISMATCH"},
      {UpdateServiceError::sizeMismatch(-1, 0), "更新包大小不匹配（预期：-1，实际：0）", "UPDATE_SIZE_MISMATCH"},
      {UpdateServiceError::sha256Mismatch("ABC", "abc"), "更新包校验失败（SHA256 不匹配，预期：ABC，实际：abc）",
       "UPDATE_SHA256_MISMATCH"},
      {UpdateServiceError::dmgMountFailed(""), "挂载更新磁盘映像失败：", "UPDATE_DMG_MOUNT_FAILED"},
      {UpdateServiceError::stagingFailed(" y "), "解压暂存更新文件失败： y ", "UPDATE_STAGING_FAILED"},
      {UpdateServiceError::invalidStagedApp(""), "暂存的更新应用损坏或不完整：", "UPDATE_INVALID_STAGED_APP"},
      {UpdateServiceError::signatureValidationFailed("z"), "更新应用签名校验失败：z", "UPDATE_SIGNATURE_FAILED"},
      {UpdateServiceError::missingIntegrity(), "更新源没有提供完整性校验信息，已停止安装", "UPDATE_MISSING_INTEGRITY"},
      {UpdateServiceError::appNotFoundInDMG(), "更新安装包中未找到 Tessel.app", "UPDATE_APP_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.code(), c.code);
  }
}

}  // namespace
}  // namespace kestrel::update
