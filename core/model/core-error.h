// The core library's one error type.
//
// Every rule of the core library that refuses something (project validation, the
// template catalogue, the render cancellation token, the Live Photo pair validator)
// throws a TesselCoreError. Its text, `localizedDescription()` (also `what()`), is the
// user's Chinese message; the media service carries that text unchanged into its own
// "INVALID_PROJECT" and "INVALID_LIVE_PHOTO" errors. All texts live in core-error.cpp.
// Values are immutable and may be copied and read on any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel::core {

// The user texts of the core library's refusals, in one place.
namespace coreText {
inline constexpr const char* durationOutOfRange = "Live 时长超出有效范围，精度必须为 0.1 秒";
inline constexpr const char* unsupportedSchema = "项目版本不受支持";
inline constexpr const char* assetCountMismatch = "素材数量与模板不匹配";
inline constexpr const char* duplicateSlot = "模板画格不能重复";
inline constexpr const char* invalidPlacementReference = "画格素材引用无效";
inline constexpr const char* invalidPhotoSize = "照片尺寸无效";
inline constexpr const char* renderTimedOut = "生成等待超时，请重试或降低画质。";
inline constexpr const char* renderBackgroundExpired = "生成因后台时间不足而中断，请保持 App 在前台后重试。";
inline constexpr const char* pairFileMissing = "Live Photo 配对文件不存在";
inline constexpr const char* pairPhotoUnreadable = "无法读取 Live Photo 封面";
inline constexpr const char* pairPhotoIdentifierMismatch = "照片配对标识不匹配";
inline constexpr const char* pairVideoIdentifierMismatch = "视频配对标识不匹配";
inline constexpr const char* pairVideoTimingInvalid = "Live Photo 视频轨道或时长无效";  // + " (duration=…, tracks=…)"
inline constexpr const char* pairCoverTimeOutOfRange = "Live Photo 封面时间超出视频范围";
inline constexpr const char* pairCoverTimeMissing = "Live Photo 缺少封面时间标记";
}  // namespace coreText

class TesselCoreError : public std::exception {
 public:
  enum class Case { invalidProject, invalidSlot, renderFailed, unsupportedFileType, sourceTooShort, invalidLivePhoto };

  static TesselCoreError invalidProject(std::string message);
  static TesselCoreError invalidSlot(std::string slotId);
  static TesselCoreError renderFailed(std::string message);
  static TesselCoreError unsupportedFileType();
  static TesselCoreError sourceTooShort();
  static TesselCoreError invalidLivePhoto();

  Case errorCase() const { return case_; }
  // The message of invalidProject and renderFailed, the slot id of invalidSlot, empty otherwise.
  const std::string& payload() const { return payload_; }
  // The user's text: the message itself, "找不到画格：" + slot id, or the fixed text of the case.
  const std::string& localizedDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const TesselCoreError& a, const TesselCoreError& b) {
    return a.case_ == b.case_ && a.payload_ == b.payload_;
  }

 private:
  TesselCoreError(Case c, std::string payload);

  Case case_;
  std::string payload_;
  std::string description_;
};

}  // namespace tessel::core
