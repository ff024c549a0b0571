// Version texts of releases: parsing and semantic-versioning precedence.
//
// The updater compares versions in one place: a staged update is kept after a restart only
// when it is newer than the running application (or the two cannot be compared). Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::update {

struct VersionParts {
  std::int64_t core[3] = {0, 0, 0};  // major, minor, patch
  std::vector<std::string> prerelease;
};

// White space and line breaks (Unicode's) removed from both ends.
std::string_view trimVersionText(std::string_view text);

// "v1.4", "1.2.3-rc.1+build.5", " 2 " ...; nullopt when the text is not a version.
// Missing minor and patch read as 0; build metadata is dropped.
std::optional<VersionParts> versionParts(std::string_view text);

// Whether the text is exactly three dot-separated numbers that each fit in 64 bits ("1.4.2").
bool isPlainVersion(std::string_view text);

// Whether `candidate` is newer than `reference`; nullopt when either is not a version.
std::optional<bool> isVersionNewer(std::string_view candidate, std::string_view reference);

}  // namespace kestrel::update
