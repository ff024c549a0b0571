/*
 * Grants and remembered folders are held in memory and mirrored to one JSON file: construction
 * loads it, and each accepted change rewrites it whole while the mutex is held. A grant is
 * resolved and checked on disk before the lock is taken, so slow lookups do not hold up `allows`
 * on other threads. `allows` itself only compares names, so it depends on both sides having been
 * resolved. Text that cannot be written as JSON is turned away on entry, because one such string
 * would make every later save of the whole record fail.
 */
#include "shell/choice-record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"

namespace fs = std::filesystem;

namespace tessel::shell {
namespace {

using json::Json;

// A record larger than this is not ours (4096 grants of long paths stay far below it).
constexpr std::size_t kMaxRecordBytes = 16u << 20;
// Folder dialogs are few; titles beyond this many are not remembered.
constexpr std::size_t kMaxPurposes = 16;

// With a null buffer realpath allocates the result, hence the release through free. A missing path
// or dangling link gives nullopt.
std::optional<fs::path> realPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// Compares whole names, so /m/vid is not below /m/v, and a folder is not below itself. With folder
// /m/v, /m/v/x/c.mov leaves x and c.mov and passes, while /m/v/.x/c.mov stops at .x. Hidden names
// in the folder's own path do not matter.
bool belowWithoutHidden(const fs::path& path, const fs::path& folder) {
  auto [folderEnd, it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (folderEnd != folder.end() || it == path.end()) return false;
  for (; it != path.end(); ++it) {
    const std::string name = it->string();
    if (name.empty() || name.front() == '.') return false;
  }
  return true;
}

}  // namespace

ChoiceRecord::ChoiceRecord(fs::path file) : file_(std::move(file)) { load(); }

void ChoiceRecord::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  // One byte over the limit is asked for, so a file that is too large can be told from one that
  // just fits.
  std::string text(kMaxRecordBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRecordBytes) return;
  try {
    const Json record = json::parse(text);
    if (!record.is_object()) return;
    for (const Json& g : record.value("grants", Json::array())) {
      if (!g.is_object() || !g.contains("path") || !g["path"].is_string()) continue;
      const fs::path p = g["path"].get<std::string>();
      if (!p.is_absolute() || grants_.size() >= kMaxGrants) continue;
      grants_.push_back({p, g.value("folder", false)});
    }
    const Json folders = record.value("lastFolders", Json::object());
    if (folders.is_object()) {
      for (const auto& [purpose, folder] : folders.items()) {
        if (folder.is_string() && lastFolders_.size() < kMaxPurposes) lastFolders_[purpose] = folder.get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // A damaged record reads as empty; the next change writes a good one.
    grants_.clear();
    // The exception may come after some entries were taken in, so both halves are emptied rather
    // than keeping part of a record.
    lastFolders_.clear();
  }
}

// The text is complete before the disk is touched, so a failure to encode it leaves the previous
// file as it was.
void ChoiceRecord::save() const {
  Json grants = Json::array();
  for (const Grant& g : grants_) grants.push_back({{"path", g.path.string()}, {"folder", g.folder}});
  Json folders = Json::object();
  for (const auto& [purpose, folder] : lastFolders_) folders[purpose] = folder.string();
  try {
    const std::string text = json::write(Json{{"grants", grants}, {"lastFolders", folders}});
    paths::createPrivateDirectories(file_.parent_path());
    files::replaceFile(file_, text, 0600);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pantile: cannot keep the chosen files: %s\n", e.what());
  }
}

void ChoiceRecord::grant(const fs::path& chosen) { grant(std::vector<fs::path>{chosen}); }

void ChoiceRecord::grant(const std::vector<fs::path>& chosen) {
  std::vector<Grant> found;
  for (const fs::path& p : chosen) {
    if (!p.is_absolute()) continue;
    auto real = realPath(p);
    struct stat st {};
    // A grant of the root folder would let `allows` pass every path without a hidden name.
    if (!real || *real == "/" || ::stat(real->c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // A name that is not UTF-8 cannot travel through the page's JSON either.
    try {
      (void)json::write(Json(real->string()));
    } catch (const std::exception&) {
      continue;
    }
    found.push_back({*real, S_ISDIR(st.st_mode)});
  }
  if (found.empty()) return;
  // A path chosen again moves to the newest place (once, however often it was chosen now).
  std::set<fs::path> fresh;
  // `insert` reports false for a path already seen: A, B, A becomes A, B. Afterwards `fresh` holds
  // the paths whose older grants are dropped below.
  std::erase_if(found, [&](const Grant& g) { return !fresh.insert(g.path).second; });
  std::lock_guard lock(mutex_);
  std::erase_if(grants_, [&](const Grant& old) { return fresh.contains(old.path); });
  for (Grant& g : found) grants_.push_back(std::move(g));
  // The oldest grants are at the front: 4095 old and 3 new ones make 4098, so the first 2 go.
  if (grants_.size() > kMaxGrants) grants_.erase(grants_.begin(), grants_.end() - static_cast<std::ptrdiff_t>(kMaxGrants));
  save();
}

bool ChoiceRecord::allows(const fs::path& real) const {
  std::lock_guard lock(mutex_);
  return std::any_of(grants_.begin(), grants_.end(),
                     [&](const Grant& g) { return g.folder ? belowWithoutHidden(real, g.path) : real == g.path; });
}

std::optional<fs::path> ChoiceRecord::lastFolder(const std::string& purpose) const {
  std::lock_guard lock(mutex_);
  auto it = lastFolders_.find(purpose);
  std::error_code ec;
  // The error code keeps an unreachable folder from throwing. Its entry stays, so it is offered
  // again once the folder is back.
  if (it == lastFolders_.end() || !fs::is_directory(it->second, ec)) return std::nullopt;
  return it->second;
}

void ChoiceRecord::rememberFolder(const std::string& purpose, const fs::path& folder) {
  if (!folder.is_absolute()) return;
  try {
    (void)json::write(Json(purpose));
    (void)json::write(Json(folder.string()));
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = lastFolders_.find(purpose);
  // When full, a new dialog is refused instead of pushing out a known one; known dialogs can still
  // change their folder.
  if (it == lastFolders_.end() && lastFolders_.size() >= kMaxPurposes) return;
  if (it != lastFolders_.end() && it->second == folder) return;
  lastFolders_[purpose] = folder;
  save();
}

}  // namespace tessel::shell
