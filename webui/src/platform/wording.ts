// User texts that name things of another desktop system, in the wording of this one. Every
// such text lives here so that they are easy to find and to review together.

export const wording = {
  /** First-run guide text; the processing happens on the user's own computer. */
  firstRunDescription: "添加视频或 Live Photo，或按文件夹创建素材项目。所有处理都在这台电脑上完成。",
  /** Shown when the service cannot open the system's privacy settings for the photo library. */
  photoPrivacySettingsUnavailable: "无法打开系统设置，请手动前往系统设置中的隐私选项",
} as const;
