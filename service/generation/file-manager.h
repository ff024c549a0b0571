// Showing a file in the desktop's file manager.
//
// Asks the session's file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to
// open a window with the item selected; when no file manager answers, opens the item's
// folder in the desktop's default folder application, started directly with /dev/null as
// its standard streams (never through a shell, never on the service's pipes). Whether the
// item exists is not checked. Bounded to a few seconds; safe from any thread.
#pragma once

#include <string>

namespace kestrel {

// False when neither a file manager nor a folder application could be asked.
bool revealInFileManager(const std::string& path);

// Opens a folder in the desktop's default folder application, as above; false when there is
// none or it could not be started.
bool openFolderInDefaultApplication(const std::string& folder);

}  // namespace kestrel
