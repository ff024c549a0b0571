// User texts that name things of another desktop system, in the wording of this one. Every
// such text lives here so that they are easy to find and to review together.

export const wording = {
  /** First-run guide text; the processing happens on the user's own computer. */
  firstRunDescription: "添加视频或 Live Photo，或按文件夹创建素材项目。所有处理都在这台电脑上完成。",
  /** Shown when the service cannot open the system's privacy settings for the photo library. */
  photoPrivacySettingsUnavailable: "无法打开 Tessel 的照片权限设置，请稍后重试",
  /** Library context menu: show the clip's file in the desktop's file manager. */
  revealInFileManager: "在文件管理器中的位置",
  revealFailed: "无法在文件管理器中定位该文件",
  /** Browser-mode (development aid) notices pointing at the desktop application. */
  photosNeedDesktop: "请在桌面应用中从照片库添加 Live Photo",
  folderNeedsDesktop: "关联文件夹需要在桌面应用中使用",
  localFilesNeedDesktop: "关联本地文件需要在桌面应用中使用",
  exportNeedsDesktop: "浏览器模式仅供预览，请在桌面应用中导出",
  /**
   * The photo library is the Pictures folder (a saved Live Photo goes to its Tessel folder);
   * no cloud copy needs downloading, so the import waits for the picker and the files only.
   */
  photosImportWaiting: "等待照片选择或读取图片文件夹…",
  photosImportWaitingTitle: "正在等待照片选择或从图片文件夹读取原片（最长 2 分钟）",
  photosImportTimeout: "照片导入等待超过 2 分钟。请检查照片选择器和图片文件夹后重试，或使用文件配对导入。",
  exportSyncInfo: "首次保存到“照片”需授权，保存的 Live Photo 会放在图片文件夹的 Tessel 文件夹中。导出到文件夹时，请将配对的 JPG 和 MOV 保留在同一文件夹。",
  savedToPhotos: "Live Photo 已保存到图片文件夹的 Tessel 文件夹，其他照片应用也能看到。",
  /** Timeline tooltips: the zoom modifier. */
  timelineToolbarHint: "Ctrl + 滚轮缩放；拖动选区整体平移，拖动两侧手柄调节所有画格的时长，范围 1–15 秒。",
  timelineToolbarHintEmpty: "Ctrl + 滚轮缩放时间线；拖动选区两侧手柄调节所有画格的时长，范围 1–15 秒。",
  /** A check found no release archive for this machine on GitHub. */
  noGithubRelease: "GitHub 没有可用的本机架构正式版更新包",
  /** Export result: show the exported pair in the desktop's file manager. */
  revealExportInFileManager: "在文件管理器中显示",
  /**
   * Export: the photo-library permission is asked for in Tessel's own window, not the
   * system's, and a folder export becomes a Live Photo in the Pictures folder.
   */
  permissionRequestRunning: "请在 Tessel 的授权窗口中选择“允许”。",
  permissionResetRunning: "正在等待照片授权恢复，最多约 3 分钟，通常更快。",
  permissionFirstRefusal: "Tessel 仅申请添加生成结果，不读取图库。若此前误点了拒绝，点击下方按钮可重新打开 Tessel 的授权窗口；也可以直接改存到文件夹。",
  permissionRepeatedRefusal: "已多次在 Tessel 的授权窗口中选择了“不允许”。若仍希望保存到“照片”，可点击下方按钮重新打开授权窗口；也可以直接改存到文件夹。",
  permissionPromptNotShown: "授权窗口没有弹出",
  folderExportSaved: "JPG 与 MOV 已保存。将两份文件一起放进图片文件夹，即可作为一张 Live Photo 查看和导入。",
  /** Export permission view: the repair commands run in a terminal. */
  runRepairCommands: "请在终端中执行修复命令后重试；也可以改为导出到文件夹。",
  /** About and diagnostics: the running system and the application shell that shows the page. */
  systemName: "Linux",
  desktopEnvironment: "Linux (pantile 桌面应用)",
  serviceReady: "kestrel 媒体服务 (已就绪)",
  /** Feedback: the user's mail application stands in for a named one. */
  mailCardTag: "打开邮件应用",
} as const;
