// Is this bundle a genuine Tessel of the expected version that runs here? And which
// installed bundle does an update replace?
//
// validateStagedBundle checks, in order: Contents/Info.plist (identifier com.orvane.tessel,
// the exact version text, an executable name), the executable, its ELF machine against the
// running program's, the bundle signature against the configured key, and the signer's key
// id. The first failure is thrown as an UpdateServiceError. Synchronous; thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrel::update {

// The string values of an XML property list's top-level dictionary; nullopt when the
// file cannot be read or is not a property list holding a dictionary.
std::optional<std::map<std::string, std::string>> readInfoPlist(const std::filesystem::path& file);

// The ELF class and machine of an executable ("64:62"), or nullopt when it is not ELF.
std::optional<std::string> elfMachine(const std::filesystem::path& file);

void validateStagedBundle(const std::filesystem::path& bundle, const std::string& expectedVersion);

// The installed bundle an update replaces: the outermost "*.app" folder (not a helper)
// around `executable` (default: this process's /proc/self/exe); else ~/.local/opt/Tessel.app.
std::filesystem::path locateTargetAppPath(const std::filesystem::path& executable = {});

// The version of the innermost non-helper "*.app" around `executable`, or nullopt.
std::optional<std::string> currentRunningAppVersion(const std::filesystem::path& executable = {});

// ~/.local/opt/Tessel.app: where the set-up installs Tessel for the user.
std::filesystem::path userInstallPath();

}  // namespace kestrel::update
