// MediaLibraryScanner: the video files of a folder and its subfolders, in the order the
// desktop's file manager shows names.
//
// Hidden entries (names starting with '.') and everything below them are skipped; symbolic
// links are neither followed nor listed, so a link loop cannot trap the walk. Entries the
// walk cannot read are passed over. The order is a stable sort on the whole path with the
// user's locale: case-insensitive, digits compared by value (clip2 before clip10).
// Stateless and thread-safe.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace kestrel {

struct MediaLibraryScanner {
  // Lower-case extensions of the files listed: "mov", "mp4", "m4v".
  static const std::set<std::string>& supportedExtensions();

  // The sorted video paths below `path`; SOURCE_FOLDER_UNAVAILABLE when it is not a folder
  // that can be read.
  static std::vector<std::string> scan(const std::string& path);

  // The file manager's order for two paths (negative, zero, positive), in the user's locale.
  static int compare(const std::string& a, const std::string& b);
};

}  // namespace kestrel
