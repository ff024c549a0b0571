// The updater's user texts that differ from the other platform's or are this port's own, in
// one place: Linux wording for what names the other system, and the texts of the safety
// checks and network failures added here.
#pragma once

namespace kestrel::update::texts {

// The executable's machine is not this computer's ("Apple Silicon arm64" elsewhere).
inline constexpr const char* kWrongArchitecture = "更新包不是本机架构";
// The signature names another key id than the configured one ("Developer ID Team" elsewhere);
// the key id follows, then kWrongSignerEnd.
inline constexpr const char* kWrongSignerStart = "不是预期的签名密钥（";
inline constexpr const char* kWrongSignerEnd = "）";

// installAndRelaunch was asked for another install place than this application's.
inline constexpr const char* kTargetDiffers = "安装位置与当前应用不一致";
// Another installation holds the updates folder's install lock.
inline constexpr const char* kInstallRunning = "已有更新正在安装";

// Network failures, one text per kind; the transfer library's own words go to the log only.
inline constexpr const char* kCancelled = "已取消";
inline constexpr const char* kTimedOut = "连接更新服务器超时";
inline constexpr const char* kHostNotFound = "找不到更新服务器，请检查网络连接";
inline constexpr const char* kCannotConnect = "无法连接到更新服务器";
inline constexpr const char* kCertificateRejected = "更新服务器的证书未通过校验";
inline constexpr const char* kSecureConnectionFailed = "无法与更新服务器建立安全连接";
inline constexpr const char* kConnectionLost = "与更新服务器的连接中断";
inline constexpr const char* kBadReply = "更新服务器的响应无效";
inline constexpr const char* kNetworkFailed = "网络请求失败";
inline constexpr const char* kCannotWriteDownload = "无法写入下载文件";
inline constexpr const char* kResponseTooLarge = "响应超过大小上限";

// Every failure of the metadata fetch and of the download that is not already a
// ServiceError: the prefix, then the failure's own text.
inline constexpr const char* kMetadataFailedPrefix = "更新源请求失败：";
inline constexpr const char* kMetadataFailedRecovery = "请检查网络后重试；应用会在源恢复后再次检查";
inline constexpr const char* kDownloadFailedPrefix = "下载更新失败：";
inline constexpr const char* kDownloadFailedRecovery = "请检查网络后重试；当前应用不会被替换";

}  // namespace kestrel::update::texts
