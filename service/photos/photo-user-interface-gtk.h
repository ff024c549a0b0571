// The GTK windows of the Photos worker, seen from tests: the picker window is handed to an
// observer once it is visible, so a test under Xvfb can measure and drive it.
#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace kestrel::photos {

// Called on the main thread with the picker's window once it is shown.
void setPickerWindowObserver(std::function<void(GtkWidget* window)> observer);

// The picker's size rules.
inline constexpr int kPickerWidth = 760;
inline constexpr int kPickerHeight = 600;
inline constexpr int kPickerMinWidth = 640;
inline constexpr int kPickerMinHeight = 480;

}  // namespace kestrel::photos
