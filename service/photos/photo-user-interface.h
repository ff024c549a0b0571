// What a Photos worker shows the user: the permission prompt, the Live Photo picker and the
// permission settings dialog. The product uses GTK windows (photo-user-interface-gtk.cpp);
// test builds install a scripted stand-in. Used on the worker's main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::photos {

enum class ConsentKind { add, read };

struct PickerItem {
  std::string identifier;
  std::string photoPath;  // for the thumbnail
  std::string creationDate;
};

struct PickerRequest {
  bool limited = false;
  std::vector<PickerItem> items;  // newest first
  std::string title;
  std::string label;
};

// The picker's window and label texts for a request.
std::string pickerTitle(bool limited);
std::string pickerLabel(bool limited, std::size_t accessibleCount);
inline constexpr std::size_t kPickerSelectionLimit = 10;

// What the user changed in the settings dialog; an access left as it was is not set and
// keeps its status (undecided included).
struct SettingsChoice {
  std::optional<int> addStatus;   // set when the user changed adding
  std::optional<int> readStatus;  // set when the user changed reading
};

class PhotoUserInterface {
 public:
  virtual ~PhotoUserInterface() = default;
  // Whether windows can be shown at all (a display is there).
  virtual bool available() = 0;
  // Shows the permission prompt with the usage text; true allows, false denies, nullopt
  // when it was closed without an answer.
  virtual std::optional<bool> askConsent(ConsentKind kind, const std::string& usageText) = 0;
  // Shows the picker; the chosen identifiers in the order chosen (at most 10), empty when
  // cancelled or closed. `shown` is called once the window is visible.
  virtual std::vector<std::string> pick(const PickerRequest& request, const std::function<void(bool visible)>& shown) = 0;
  // Shows both accesses as they stand, each with allow and deny; what the user changed.
  virtual SettingsChoice showSettings(int addStatus, int readStatus) = 0;
};

// The interface workers use: the installed one, else the GTK windows.
PhotoUserInterface& photoUserInterface();
void installPhotoUserInterface(std::unique_ptr<PhotoUserInterface> ui);
// The GTK windows (photo-user-interface-gtk.cpp).
std::unique_ptr<PhotoUserInterface> makeGtkPhotoUserInterface();

}  // namespace kestrel::photos
