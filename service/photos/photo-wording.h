// The Photos bridge's user texts that name something this desktop does not have (System
// Settings' privacy pane, the Terminal app, the Dock, the Photos app, iCloud), in their Linux
// wording. Every other text of the bridge is used as it stands, beside its code.
#pragma once

namespace kestrel::photos::wording {

// PHOTO_READ_DENIED: "请在系统设置 → 隐私与安全性 → 照片中允许 Tessel 读取照片，或使用文件配对导入"
inline constexpr const char* kReadDeniedRecovery = "请在 Tessel 的照片权限设置中允许读取照片，或使用文件配对导入";
// PHOTO_PERMISSION_PROMPT_SUPPRESSED: "…在“终端”中粘贴执行后再重试…"
inline constexpr const char* kPromptSuppressedRecovery =
    "系统似乎直接拒绝了本次授权请求。请点击“复制修复命令”，在终端中粘贴执行后再重试；也可以改为导出到文件夹。";
// PHOTO_PERMISSION_RESET_FAILED: "请点击“复制修复命令”，在“终端”中粘贴执行后再重试；…"
inline constexpr const char* kResetFailedRecovery = "请点击“复制修复命令”，在终端中粘贴执行后再重试；也可以改为导出到文件夹。";
// PHOTO_APP_UNAVAILABLE: "请从程序坞或应用程序文件夹打开“照片”"
inline constexpr const char* kPhotoAppRecovery = "请在文件管理器中打开“图片”文件夹";
// SETTINGS_UNAVAILABLE: "请手动打开“系统设置 → 隐私与安全性 → 照片”"
inline constexpr const char* kSettingsRecovery = "请在图形桌面中重试，或点击“复制修复命令”在终端中重置照片权限";

// The permission is Tessel's own (its permission dialog, "Tessel 的照片权限设置"), not the
// system's, and no original lives only in a cloud: texts that send people to System Settings
// or name iCloud say so.

// The read prompt's usage text (also the helper's Info.plist): "…原片可能需要从 iCloud 下载，Tessel 不会上传照片。"
inline constexpr const char* kReadUsageText =
    "用于从“照片”选择 Live Photo，并读取所选照片的原始照片与动态视频以在本机编辑。Tessel 不会上传照片。";
// The add prompt's usage text (also the helper's Info.plist): "…Tessel 不会上传照片；你可以在“系统设置”中更改授权。"
inline constexpr const char* kAddUsageText =
    "用于将生成的 Live Photo 添加到“照片”。Tessel 不会上传照片；你可以在 Tessel 的照片权限设置中更改授权。";
// PHOTO_PERMISSION_DENIED: "请点击“重新授权”唤起系统授权框并允许添加照片，或改为导出到文件夹。"
inline constexpr const char* kAddDeniedRecovery = "请点击“重新授权”打开 Tessel 的授权窗口并允许添加照片，或改为导出到文件夹。";
// A save refused for want of the add permission: "请点击“重新授权并保存”唤起系统授权框并允许添加照片；…"
inline constexpr const char* kSaveDeniedRecovery =
    "请点击“重新授权并保存”打开 Tessel 的授权窗口并允许添加照片；也可以改为导出到文件夹";
// PHOTO_PERMISSION_UNAVAILABLE (not determined): "…若系统仍未弹出授权框，请改为导出到文件夹并反馈此问题。"
inline constexpr const char* kAddUnavailableRecovery =
    "请重新启动 Tessel 后重试；若授权窗口仍未弹出，请改为导出到文件夹并反馈此问题。";
// PHOTO_READ_UNAVAILABLE (not determined): "请重试或在系统设置中检查照片权限；也可以使用文件配对导入"
inline constexpr const char* kReadUnavailableRecovery = "请重试或在 Tessel 的照片权限设置中检查照片权限；也可以使用文件配对导入";
// PHOTO_READ_LIMITED: "请在系统设置的照片权限中允许访问所选照片，或使用文件配对导入"
inline constexpr const char* kReadLimitedRecovery = "请在 Tessel 的照片权限设置中允许读取照片，或使用文件配对导入";
// The limited picker's label: "…若找不到，请在系统设置的照片权限中允许访问对应照片，或使用“添加素材”导入文件。"
// Tessel's dialog has no per-photo sharing; it shows the limited grant as a choice of its own
// beside "允许", which widens it to every photo.
inline constexpr const char* kLimitedPickerLabel =
    "在图库中选择最多 10 张 Live Photo。若找不到，请在 Tessel 的照片权限设置中将“读取照片”改为“允许”，或使用“添加素材”导入文件。";
// The picker's label when no Live Photo was found: "…请检查系统照片图库，…可在下方图库中查看。".
// The library here is the Pictures folder, and an empty picker has nothing below to look at.
inline constexpr const char* kEmptyPickerLabel =
    "当前可访问的照片图库中没有找到 Live Photo。请检查“图片”文件夹，或使用“添加素材”导入原始照片和 MOV 文件。";
// PHOTO_PERMISSION_CONFIGURATION_ERROR: "…或改为导出到文件夹；在系统设置中无法修复此问题。"
inline constexpr const char* kConfigurationErrorRecovery =
    "系统无法为此版本弹出照片授权框。请安装修复后的 Tessel，或改为导出到文件夹；在 Tessel 的照片权限设置中无法修复此问题。";
// PHOTO_IMPORT_TIMEOUT: "请检查照片选择器和 iCloud 下载后重试，或使用文件配对导入"
inline constexpr const char* kImportTimeoutRecovery = "请检查照片选择器后重试，或使用文件配对导入";
// PHOTO_RESOURCE_DOWNLOAD_FAILED: "请检查照片读取权限、iCloud 网络连接和磁盘空间后重试；也可以使用文件配对导入"
inline constexpr const char* kResourceUnreadableRecovery = "请检查照片读取权限、原片文件和磁盘空间后重试；也可以使用文件配对导入";

}  // namespace kestrel::photos::wording
