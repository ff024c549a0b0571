// The user texts of Live Photo generation and the media actions, in one place: the message
// and recovery of every ServiceError this folder throws. The codes stay beside the code that
// throws them; a text used under several codes is one entry here. Texts that carry a file
// name or a figure are functions, so the whole sentence reads here.
#pragma once

#include <fmt/format.h>

#include <string>

namespace kestrel::generation::texts {

// Inspecting a clip (media-probe) and scanning a source folder.
inline std::string unreadableVideo(const std::string& name) { return "无法读取 " + name; }
inline constexpr const char* kCheckFileRecovery = "请检查文件是否完整，或重新选择文件";
inline constexpr const char* kVideoUnsupported = "暂不支持这个视频格式";
inline constexpr const char* kVideoUnsupportedRecovery = "请使用 MOV、MP4 或 M4V 视频";
inline std::string videoTooShort(const std::string& name, double seconds, double neededSeconds) {
  return fmt::format("{} 只有 {:.1f} 秒，至少需要 {:.1f} 秒", name, seconds, neededSeconds);
}
inline constexpr const char* kVideoTooShortRecovery = "请选择更长的视频；接近 3 秒的 Live Photo 视频会自动补齐末帧";
inline std::string videoWithoutPicture(const std::string& name) { return name + " 没有可用画面"; }
inline constexpr const char* kNoPicture = "视频中没有可用画面";
inline constexpr const char* kCheckVideoRecovery = "请检查视频文件是否完整";
inline constexpr const char* kSourceFolderUnreadable = "无法读取这个文件夹";
inline constexpr const char* kSourceFolderRecovery = "请重新选择包含视频的文件夹";

// Showing a clip's file when no file manager and no application for folders can be asked
// (the message also stands, in the page's wording table, for a reveal that failed otherwise).
inline constexpr const char* kRevealFailed = "无法在文件管理器中定位该文件";
inline std::string revealFailedRecovery(const std::string& folder) { return "没有可以打开文件夹的应用，文件位于 " + folder; }

// The preview of a clip.
inline std::string previewUnreadable(const std::string& name) { return "无法读取 " + name + " 的预览"; }
inline std::string previewUnavailable(const std::string& name) { return "无法为 " + name + " 建立预览"; }
inline constexpr const char* kPreviewFailed = "视频预览生成失败";
inline constexpr const char* kConvertToH264Recovery = "请先将视频转换为 H.264 MP4 后重试";

// The compatibility converter.
inline constexpr const char* kConverterMissing = "兼容格式转换器缺失";
inline constexpr const char* kConverterDidNotStart = "兼容格式转换器无法启动";
inline constexpr const char* kReinstallRecovery = "请重新安装 Tessel 后再试";
inline constexpr const char* kConversionFailed = "这段视频无法转换为兼容格式";
inline constexpr const char* kConversionFailedRecovery = "请确认文件可正常播放，或先转换为 H.264 / HEVC 后重试";

// Live Photo pairs: importing and checking them.
inline std::string pairUnreadable(const std::string& fileName) {
  return "无法读取 " + fileName + " 的 Live Photo 配对信息，请检查文件及读取权限";
}
inline constexpr const char* kPairIncomplete = "所选文件缺少配对资源、配对标识不一致或存在重复资源";
inline constexpr const char* kPhotoWithoutUniqueMovie = "所选照片缺少唯一配对 MOV 或存在重复资源";
inline constexpr const char* kChoosePairFiles = "请选择 HEIC/JPG 和 MOV 配对文件";
// The reason is the pair validator's own text.
inline std::string pairCheckFailed(const std::string& reason) { return "Live Photo 配对校验失败：" + reason; }
// Here no photo app exports originals ("请从“照片”导出未修改的原片，…" elsewhere): the files
// copied from the phone as they are pair.
inline constexpr const char* kPairRecovery =
    "请同时选择未经修改的原始照片和它的 MOV（例如从手机直接拷贝的文件）；同名文件不一定是 Live Photo";
inline constexpr const char* kPairPhotoMissing = "Live Photo 缺少配对照片";
inline constexpr const char* kPairPhotoMissingRecovery = "请重新添加原始照片与配对 MOV";

// The project and its template.
inline constexpr const char* kAssetCountMismatch = "素材数量与模板不匹配";
inline constexpr const char* kAssetCountMismatchRecovery = "请选择对应数量的模板";
inline constexpr const char* kTemplateUnsupported = "项目模板不受支持";
inline constexpr const char* kUpdateAppRecovery = "请更新应用后重试";
inline constexpr const char* kRegenerateRecovery = "请返回编辑器并重新生成";
inline constexpr const char* kCropZoomInvalid = "项目参数无效，画面缩放比例不是有效数字";
inline constexpr const char* kSlotMismatch = "模板与素材位置不匹配";
inline constexpr const char* kSlotMismatchRecovery = "请重新选择模板";
inline constexpr const char* kNoVideoInProject = "项目中没有可用视频";
inline constexpr const char* kNoVideoInProjectRecovery = "请先添加视频";
inline constexpr const char* kProjectAlreadyRendering = "这个项目正在生成中";
inline constexpr const char* kProjectAlreadyRenderingRecovery = "请等待当前生成完成后再试";

// Rendering the movie.
inline constexpr const char* kClipUnreadable = "无法读取一段视频";
inline constexpr const char* kReplaceClipRecovery = "请替换对应素材";
inline constexpr const char* kClipUnderOneSecond = "所选片段不足 1 秒";
inline constexpr const char* kMoveClipStartRecovery = "请向前移动片段起点或替换对应素材";
inline constexpr const char* kCompositionFailed = "无法建立视频合成任务";
inline constexpr const char* kCompositionFailedRecovery = "请重试或更换素材";
inline constexpr const char* kAudioReadFailed = "读取音频失败";
inline constexpr const char* kAudioWriteFailed = "系统无法写入 Live Photo 音频";
inline constexpr const char* kMuteRecovery = "请改为静音后重试";
inline constexpr const char* kH264Unavailable = "系统无法使用 H.264 编码";
inline constexpr const char* kFreeResourcesRecovery = "请释放系统资源后重试";
inline constexpr const char* kFrameReadFailed = "读取视频帧失败";
inline constexpr const char* kChangeAssetRecovery = "请更换素材";

// The cover and the Live Photo metadata.
inline constexpr const char* kCoverUnreadable = "无法读取封面图片";
inline constexpr const char* kCoverUnreadableRecovery = "请确认图片格式为 JPG、PNG 或 HEIC";
inline constexpr const char* kCoverPairingWriteFailed = "无法写入封面配对信息";
inline constexpr const char* kCoverCropFailed = "无法裁剪 Live Photo 封面";
inline constexpr const char* kCoverCanvasFailed = "无法创建 Live Photo 封面画布";
inline constexpr const char* kLiveTimingWriteFailed = "无法写入 Live Photo 时间信息";
inline constexpr const char* kRetryRecovery = "请重试";

// Exporting the pair to a folder.
inline constexpr const char* kExportedCoverUnreadable = "无法读取生成的封面";
inline constexpr const char* kExportedMovieUnreadable = "无法读取生成的视频资源";
inline constexpr const char* kExportedMovieWithoutVideo = "生成的视频缺少视频轨道";
inline constexpr const char* kExportedMovieDurationInvalid = "生成的视频时长异常";
inline constexpr const char* kFolderUnusable = "无法使用这个文件夹";
inline constexpr const char* kFolderUnusableRecovery = "请选择一个可写入的文件夹";
inline constexpr const char* kFolderSaveFailed = "无法保存到所选文件夹";
inline constexpr const char* kFolderSaveFailedRecovery = "请检查文件夹权限和磁盘空间后重试";

}  // namespace kestrel::generation::texts
