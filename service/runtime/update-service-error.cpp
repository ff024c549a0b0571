/*
 * Builds the updater's errors and gives each kind its protocol code. Each factory fixes the kind
 * and its Chinese text together, and since the constructor is private, new errors are made only
 * through them. The text is complete once the error is built, while the code is looked up from the
 * kind on request.
 */
#include "service/runtime/update-service-error.h"

#include <utility>

namespace kestrel {

using C = UpdateServiceError::Case;

UpdateServiceError UpdateServiceError::invalidURL(std::string text) {
  return {C::invalidURL, "无效的更新下载地址：" + text};
}
UpdateServiceError UpdateServiceError::downloadFailed(std::string text) {
  return {C::downloadFailed, "下载更新失败：" + text};
}
// Expected comes before actual, and both are int64, so swapped arguments would compile.
// sizeMismatch(1000, 900) reads "预期：1000，实际：900".
UpdateServiceError UpdateServiceError::sizeMismatch(std::int64_t expected, std::int64_t actual) {
  return {C::sizeMismatch, "更新包大小不匹配（预期：" + std::to_string(expected) + "，实际：" +
                               std::to_string(actual) + "）"};
}
UpdateServiceError UpdateServiceError::sha256Mismatch(std::string expected, std::string actual) {
  return {C::sha256Mismatch,
          "更新包校验失败（SHA256 不匹配，预期：" + expected + "，实际：" + actual + "）"};
}
UpdateServiceError UpdateServiceError::dmgMountFailed(std::string text) {
  return {C::dmgMountFailed, "挂载更新磁盘映像失败：" + text};
}
UpdateServiceError UpdateServiceError::stagingFailed(std::string text) {
  return {C::stagingFailed, "解压暂存更新文件失败：" + text};
}
UpdateServiceError UpdateServiceError::invalidStagedApp(std::string text) {
  return {C::invalidStagedApp, "暂存的更新应用损坏或不完整：" + text};
}
UpdateServiceError UpdateServiceError::signatureValidationFailed(std::string text) {
  return {C::signatureValidationFailed, "更新应用签名校验失败：" + text};
}
UpdateServiceError UpdateServiceError::missingIntegrity() {
  return {C::missingIntegrity, "更新源没有提供完整性校验信息，已停止安装"};
}
UpdateServiceError UpdateServiceError::appNotFoundInDMG() {
  return {C::appNotFoundInDMG, "更新安装包中未找到 Tessel.app"};
}

// The codes are not derived from the case names: signatureValidationFailed gives
// UPDATE_SIGNATURE_FAILED. Without a default branch, compilers can warn when a new case is not
// handled here.
const char* UpdateServiceError::code() const {
  switch (case_) {
    case C::invalidURL: return "UPDATE_INVALID_URL";
    case C::downloadFailed: return "UPDATE_DOWNLOAD_FAILED";
    case C::sizeMismatch: return "UPDATE_SIZE_MISMATCH";
    case C::sha256Mismatch: return "UPDATE_SHA256_MISMATCH";
    case C::dmgMountFailed: return "UPDATE_DMG_MOUNT_FAILED";
    case C::stagingFailed: return "UPDATE_STAGING_FAILED";
    case C::invalidStagedApp: return "UPDATE_INVALID_STAGED_APP";
    case C::signatureValidationFailed: return "UPDATE_SIGNATURE_FAILED";
    case C::missingIntegrity: return "UPDATE_MISSING_INTEGRITY";
    case C::appNotFoundInDMG: return "UPDATE_APP_NOT_FOUND";
  }
  // Reached only if case_ holds none of the listed values; it gives the function a result on every
  // path.
  return "UPDATE_DOWNLOAD_FAILED";
}

}  // namespace kestrel
