// Where Tessel keeps its files on this machine: the one place that turns the
// user's folders (application support, caches, logs, temporary) into paths.
//
// Folders follow the XDG base-directory rules; the spec-level names ("Tessel",
// "com.orvane.tessel/...") are joined on by the callers. Reads the environment on
// every call so tests can point HOME and XDG_* at a sandbox. Thread-safe.
#pragma once

#include <filesystem>

namespace tessel::paths {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path applicationSupportDirectory();

// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cachesDirectory();

// $XDG_STATE_HOME/Tessel/logs, else ~/.local/state/Tessel/logs (not created here).
std::filesystem::path logsDirectory();

// The user's private temporary folder: $XDG_RUNTIME_DIR when it is a directory owned by
// the user with mode 0700; otherwise ${TMPDIR:-/tmp}/tessel-<uid>, created with mode 0700.
// Throws std::system_error when that folder exists but is not a directory owned by the
// user with mode 0700 (someone else could read or plant files there).
std::filesystem::path temporaryDirectory();

// Creates `path` and any missing parents with mode 0700, as the XDG rules ask of folders
// they name, and narrows `path` itself to 0700 when it already exists with a wider mode
// (an earlier version may have made it so). Existing parents are left as they are.
// Throws std::system_error when a folder cannot be made.
void createPrivateDirectories(const std::filesystem::path& path);

// True when `child` lies strictly inside `parent` once both are made absolute and
// their existing parts have their symbolic links resolved.
bool isInside(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace tessel::paths
