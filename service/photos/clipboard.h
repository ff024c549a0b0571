// Putting text on the desktop's clipboard from the windowless service: wl-copy under Wayland,
// else `xclip -selection clipboard` under X11, run as a child (never a shell) with the text
// on its standard input. The tool keeps serving the clipboard after it returns.
#pragma once

#include <string>

namespace kestrel::photos {

// True only when a clipboard tool took the whole text and ended with status 0; false with
// no display, no tool, a failing tool or one that does not finish within a few seconds.
bool copyToClipboard(const std::string& text);

}  // namespace kestrel::photos
