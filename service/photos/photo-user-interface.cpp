#include "service/photos/photo-user-interface.h"

#include "service/photos/photo-wording.h"

namespace kestrel::photos {
namespace {

std::unique_ptr<PhotoUserInterface>& installed() {
  static std::unique_ptr<PhotoUserInterface> ui;
  return ui;
}

}  // namespace

std::string pickerTitle(bool limited) { return limited ? "添加 Live · 仅能导入已授权的照片" : "从照片添加 Live · 最多 10 项"; }

std::string pickerLabel(bool limited, std::size_t accessibleCount) {
  if (limited) {
    return wording::kLimitedPickerLabel;
  }
  if (accessibleCount == 0) {
    return "当前可访问的照片图库中没有找到 Live Photo。请检查系统照片图库，或使用“添加素材”导入原始照片和 MOV 文件。可在下方图库中查看。";
  }
  return "在下方图库中选择最多 10 张 Live Photo。";
}

PhotoUserInterface& photoUserInterface() {
  auto& ui = installed();
  if (!ui) ui = makeGtkPhotoUserInterface();
  return *ui;
}

void installPhotoUserInterface(std::unique_ptr<PhotoUserInterface> ui) { installed() = std::move(ui); }

}  // namespace kestrel::photos
