// The error funnel: which ServiceError each kind of failure becomes. The update and
// media error types cannot be provoked through the service yet, so they are tested here.
#include <gtest/gtest.h>

#include <system_error>

#include "service/runtime/error-mapper.h"
#include "service/runtime/media-framework-error.h"
#include "service/runtime/update-service-error.h"

namespace kestrel {
namespace {

template <class E>
ServiceError funnel(std::string_view action, E error) {
  return funnelError(action, std::make_exception_ptr(std::move(error)));
}

TEST(ErrorMapperTest, MapsEveryKindOfFailure) {
  const ServiceError own{"VIDEO_TOO_SHORT", "m", "r"};
  EXPECT_EQ(funnel("inspect", own), own);
  EXPECT_EQ(funnel("downloadAndPrepareUpdate", ServiceError{"UPDATE_CANCELLED", "更新下载已取消", "可随时重新检查更新"}).code,
            "UPDATE_CANCELLED");
  EXPECT_EQ(funnel("renderAndExport", MediaFrameworkError("decoder failed", -22)), ServiceError::renderFailed());
  EXPECT_EQ(funnel("inspect", tessel::json::DecodeError(tessel::json::DecodeError::Kind::keyNotFound, "path")),
            ServiceError::unexpected(4865));
  EXPECT_EQ(funnel("scanFolder", std::system_error(ENOENT, std::generic_category())), ServiceError::unexpected(ENOENT));
  EXPECT_EQ(funnel("ping", std::runtime_error("x")).recovery, "项目仍然保留，请重试。错误编号：-1");
}

TEST(ErrorMapperTest, UpdateErrorsKeepTheirCodeExceptForTheMetadataAndDownloadActions) {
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
    ServiceError mapped = funnel("installAndRelaunch", error);
    EXPECT_EQ(mapped.code, code);
    EXPECT_EQ(mapped.message, error.description());
    EXPECT_EQ(mapped.recovery, "请确认网络和更新源后重试；当前应用不会被替换");
    EXPECT_EQ(funnel("downloadAndPrepareUpdate", error).code, "UPDATE_DOWNLOAD_FAILED");
    EXPECT_EQ(funnel("fetchUpdateMetadata", error).code, "UPDATE_METADATA_FAILED");
  }
  EXPECT_EQ(UpdateServiceError::sizeMismatch(10, 9).description(), "更新包大小不匹配（预期：10，实际：9）");
  ServiceError download = funnel("downloadAndPrepareUpdate", UpdateServiceError::downloadFailed("HTTP 状态码 404"));
  EXPECT_EQ(download.message, "下载更新失败：下载更新失败：HTTP 状态码 404");
  EXPECT_EQ(download.recovery, "请检查网络后重试；当前应用不会被替换");
  ServiceError metadata = funnel("fetchUpdateMetadata", tessel::json::DecodeError(
                                                            tessel::json::DecodeError::Kind::keyNotFound, "source"));
  EXPECT_EQ(metadata.message.rfind("更新源请求失败：", 0), 0u);
  EXPECT_EQ(metadata.recovery, "请检查网络后重试；应用会在源恢复后再次检查");
}

}  // namespace
}  // namespace kestrel
