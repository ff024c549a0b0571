// The core library's one error type.
//
// Every rule of the core library that refuses something (project validation, the
// template catalogue, the render cancellation token, the Live Photo pair validator)
// throws a TesselCoreError. Its text, `localizedDescription()` (also `what()`), is the
// user's Chinese message; the media service carries that text unchanged into its own
// "INVALID_PROJECT" and "INVALID_LIVE_PHOTO" errors. All texts live in `coreText` below.
// Values are immutable and may be copied and read on any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel::core {

// The user texts of the core library's refusals, in one place: the model's rules, the
// fixed texts of the error's cases, and the renderer's (core/engine) failures.
namespace coreText {
// The fixed texts of TesselCoreError's cases.
inline constexpr const char* slotMissingPrefix = "找不到画格：";  // + the slot id
inline constexpr const char* unsupportedFileType = "暂不支持这个素材格式";
inline constexpr const char* sourceTooShort = "视频至少需要 1 秒";
inline constexpr const char* invalidLivePhoto = "Live Photo 缺少匹配的照片或动态资源";

// Project validation, render cancellation and the Live Photo pair validator.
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

// The renderer: sources and inspection.
inline constexpr const char* assetFileMissing = "找不到素材文件";
inline constexpr const char* photoResourceMismatch = "照片资源类型不匹配";
inline constexpr const char* motionResourceMismatch = "动态资源类型不匹配";
inline constexpr const char* videoTrackUnreadable = "无法读取视频轨道";
inline constexpr const char* videoWithoutPicture = "视频没有可用画面";
inline constexpr const char* photoUndecodable = "无法解码照片";
inline constexpr const char* coverFrameUnreadable = "无法读取指定封面帧";
// The renderer: planning, timelines, composing and encoding.
inline constexpr const char* coverSizeOverLimit = "封面尺寸超过安全输出上限";
inline constexpr const char* photoTimelineUnavailable = "无法建立照片时间轴";
inline constexpr const char* photoTimelineFailed = "照片时间轴生成失败";
inline constexpr const char* timelineClockUnavailable = "无法建立时间轴时钟";
inline constexpr const char* composeFrameMissing = "合成时缺少视频帧";
inline constexpr const char* noFramesRendered = "未生成视频帧";
inline constexpr const char* videoDecodeIncompletePrefix = "视频解码未完成：";  // + the clip's file name
inline constexpr const char* videoEncoderUnavailable = "系统无法使用 H.264 编码";
inline constexpr const char* audioEncoderUnavailable = "系统无法写入音频";
inline constexpr const char* liveTimingWriteFailed = "无法写入 Live Photo 时间信息";
inline constexpr const char* previewFailed = "无法生成视频预览";
// The renderer: covers and the watermark.
inline constexpr const char* coverAssetMissing = "找不到封面素材";
inline constexpr const char* coverSourceInvalid = "封面来源无效";
inline constexpr const char* coverPairingWriteFailed = "封面配对信息写入失败";
inline constexpr const char* hdrCoverCheckFailed = "HDR 封面数据校验失败";
inline constexpr const char* watermarkOutOfMemory = "内存不足，无法生成水印";
inline constexpr const char* watermarkFailed = "无法生成水印";
// The renderer: the lock-screen wallpaper.
inline constexpr const char* wallpaperNeedsMotion = "请添加视频或实况素材";
inline constexpr const char* wallpaperTimeOutOfRange = "动态锁屏时间超出范围";
inline constexpr const char* wallpaperCoverFailed = "无法生成动态锁屏封面";
inline constexpr const char* wallpaperCoverWriteFailed = "动态锁屏封面写入失败";
inline constexpr const char* wallpaperEncoderUnavailable = "无法建立动态锁屏编码器";
inline constexpr const char* wallpaperFrameCountInvalid = "动态锁屏合成帧数量无效";
inline constexpr const char* wallpaperDecodeIncomplete = "动态锁屏解码未生成完整帧";
inline constexpr const char* wallpaperContainerInvalid = "动态锁屏容器或定时元数据不符合固定配置";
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
  // The user's text: the message itself, coreText::slotMissingPrefix + slot id, or the fixed text of the case.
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
