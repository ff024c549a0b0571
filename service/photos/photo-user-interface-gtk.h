// The GTK windows of the Photos worker, seen from tests: the picker window is handed to an
// observer once it is visible, so a test under Xvfb can measure and drive it, and the picker's
// reads of its photos can be held.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace kestrel::photos {

// Called on the main thread with the picker's window once it is shown.
void setPickerWindowObserver(std::function<void(GtkWidget* window)> observer);
// Called on a thumbnail worker with a photo's path before the photo is read, in pickers opened
// while it is set (each keeps its own copy): a test holds a read there, as a hung file system
// would hold it.
void setPickerPhotoReadObserver(std::function<void(const std::string& path)> observer);

// The picker's size rules.
inline constexpr int kPickerWidth = 760;
inline constexpr int kPickerHeight = 600;
inline constexpr int kPickerMinWidth = 640;
inline constexpr int kPickerMinHeight = 480;

}  // namespace kestrel::photos
