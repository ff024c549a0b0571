/*
 * Picks the picker's texts and holds the process's one interface in a slot that
 * photoUserInterface() fills when empty and installPhotoUserInterface() replaces.
 */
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
  // Reached only without the limit: a limited picker with 0 items keeps the limited label.
  if (accessibleCount == 0) {
    return wording::kEmptyPickerLabel;
  }
  return "在下方图库中选择最多 10 张 Live Photo。";
}

PhotoUserInterface& photoUserInterface() {
  auto& ui = installed();
  if (!ui) ui = makeGtkPhotoUserInterface();
  return *ui;
}

// Destroys the previous interface, so references already taken from photoUserInterface() dangle;
// after null, the next call there builds the GTK one.
void installPhotoUserInterface(std::unique_ptr<PhotoUserInterface> ui) { installed() = std::move(ui); }

}  // namespace kestrel::photos
