// The error funnel: which ServiceError each kind of failure becomes. The update and
// media error types cannot be provoked through the service yet, so they are tested here.
// The codes the metadata fetch and the download give every failure are the update
// handlers' own (tested in service/update/update-service-test.cpp).
#include <gtest/gtest.h>

#include <system_error>

#include "platform/av/media-error.h"
#include "service/runtime/error-mapper.h"
#include "service/runtime/update-service-error.h"

namespace kestrel {
namespace {

template <class E>
ServiceError funnel(E error) {
  return funnelError(std::make_exception_ptr(std::move(error)));
}

TEST(ErrorMapperTest, MapsEveryKindOfFailure) {
  const ServiceError own{"VIDEO_TOO_SHORT", "m", "r"};
  EXPECT_EQ(funnel(own), own);
  EXPECT_EQ(funnel(ServiceError{"UPDATE_CANCELLED", "更新下载已取消", "可随时重新检查更新"}).code, "UPDATE_CANCELLED");
  EXPECT_EQ(funnel(tessel::av::MediaError(tessel::av::MediaError::Kind::decodeFailed, "decode video", "a.mov", -22)),
            ServiceError::renderFailed());
  EXPECT_EQ(funnel(tessel::json::DecodeError(tessel::json::DecodeError::Kind::keyNotFound, "path")),
            ServiceError::unexpected(4865));
  EXPECT_EQ(funnel(std::system_error(ENOENT, std::generic_category())), ServiceError::unexpected(ENOENT));
  EXPECT_EQ(funnel(std::runtime_error("x")).recovery, "项目仍然保留，请重试。错误编号：-1");
}

// A media failure is a render failure by its type alone: no wrapper on the road it came
// from is needed, and its library code reaches the log's numeric code.
TEST(ErrorMapperTest, MediaErrorsOfEveryKindAreRenderFailures) {
  using Kind = tessel::av::MediaError::Kind;
  for (Kind kind : {Kind::notAFile, Kind::unsupported, Kind::malformed, Kind::truncated, Kind::noTrack,
                    Kind::tooLarge, Kind::decodeFailed, Kind::encodeFailed, Kind::invalidArgument, Kind::io,
                    Kind::videoEncoderUnavailable, Kind::audioEncoderUnavailable}) {
    const auto error = std::make_exception_ptr(tessel::av::MediaError(kind, "open", "a.mov", -5));
    EXPECT_EQ(funnelError(error), ServiceError::renderFailed()) << static_cast<int>(kind);
    EXPECT_EQ(ErrorMapper::numericCode(error), -5);
  }
}

TEST(ErrorMapperTest, UpdateErrorsKeepTheirCode) {
  const std::pair<UpdateServiceError, const char*> cases[] = {
      {UpdateServiceError::invalidURL("x"), "UPDATE_INVALID_URL"},
      {UpdateServiceError::downloadFailed("x"), "UPDATE_DOWNLOAD_FAILED"},
      {UpdateServiceError::sizeMismatch(10, 9), "UPDATE_SIZE_MISMATCH"},
      {UpdateServiceError::sha256Mismatch("a", "b"), "UPDATE_SHA256_MISMATCH"},
      {UpdateServiceError::dmgMountFailed("x"), "UPDATE_DMG_MOUNT_FAILED"},
      {UpdateServiceError::stagingFailed("x"), "UPDATE_STAGING_FAILED"},
      {UpdateServiceError::invalidStagedApp("x"), "UPDATE_INVALID_STAGED_APP"},
      {UpdateServiceError::signatureValidationFailed("x"), "UPDATE_SIGNATURE_FAILED"},
      {UpdateServiceError::missingIntegrity(), "UPDATE_MISSING_INTEGRITY"},
      {UpdateServiceError::appNotFoundInDMG(), "UPDATE_APP_NOT_FOUND"},
  };
  for (const auto& [error, code] : cases) {
    ServiceError mapped = funnel(error);
    EXPECT_EQ(mapped.code, code);
    EXPECT_EQ(mapped.message, error.description());
    EXPECT_EQ(mapped.recovery, "请确认网络和更新源后重试；当前应用不会被替换");
  }
  EXPECT_EQ(UpdateServiceError::sizeMismatch(10, 9).description(), "更新包大小不匹配（预期：10，实际：9）");
}

}  // namespace
}  // namespace kestrel
