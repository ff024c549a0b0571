// The Photos bridge's user texts that name something this desktop does not have (System
// Settings' privacy pane, the Terminal app, the Dock, the Photos app), in their Linux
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

}  // namespace kestrel::photos::wording
