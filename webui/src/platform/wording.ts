// User texts that name things of another desktop system, in the wording of this one. Every
// such text lives here so that they are easy to find and to review together.

export const wording = {
  /** First-run guide text; the processing happens on the user's own computer. */
  firstRunDescription: "添加视频或 Live Photo，或按文件夹创建素材项目。所有处理都在这台电脑上完成。",
  /** Shown when the service cannot open the system's privacy settings for the photo library. */
  photoPrivacySettingsUnavailable: "无法打开系统设置，请手动前往系统设置中的隐私选项",
  /** Library context menu: show the clip's file in the desktop's file manager. */
  revealInFileManager: "在文件管理器中的位置",
  revealFailed: "无法在文件管理器中定位该文件",
  /** Browser-mode (development aid) notices pointing at the desktop application. */
  photosNeedDesktop: "请在桌面应用中从照片库添加 Live Photo",
  folderNeedsDesktop: "关联文件夹需要在桌面应用中使用",
  localFilesNeedDesktop: "关联本地文件需要在桌面应用中使用",
  /** A check found no release archive for this machine on GitHub. */
  noGithubRelease: "GitHub 没有可用的本机架构正式版更新包",
  /** Export result: show the exported pair in the desktop's file manager. */
  revealExportInFileManager: "在文件管理器中显示",
  /** Export permission view: the repair commands run in a terminal. */
  runRepairCommands: "请在终端中执行修复命令后重试；也可以改为导出到文件夹。",
  /** About and diagnostics: the running system and the application shell that shows the page. */
  systemName: "Linux",
  desktopEnvironment: "Linux (pantile 桌面应用)",
  serviceReady: "kestrel 媒体服务 (已就绪)",
  /** Feedback: the user's mail application stands in for a named one. */
  mailCardTag: "打开邮件应用",
} as const;
