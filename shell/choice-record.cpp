#include "shell/choice-record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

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

std::optional<fs::path> realPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

bool belowWithoutHidden(const fs::path& path, const fs::path& folder) {
  auto [folderEnd, it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (folderEnd != folder.end() || it == path.end()) return false;
  for (; it != path.end(); ++it) {
    const std::string name = it->string();
    if (name.empty() || name.front() == '.') return false;
  }
  return true;
}

// Writes `text` to a new file beside `path` and renames it over `path`.
void replaceFile(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".new";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
  }
}

}  // namespace

ChoiceRecord::ChoiceRecord(fs::path file) : file_(std::move(file)) { load(); }

void ChoiceRecord::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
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
    lastFolders_.clear();
  }
}

void ChoiceRecord::save() const {
  Json grants = Json::array();
  for (const Grant& g : grants_) grants.push_back({{"path", g.path.string()}, {"folder", g.folder}});
  Json folders = Json::object();
  for (const auto& [purpose, folder] : lastFolders_) folders[purpose] = folder.string();
  try {
    const std::string text = json::write(Json{{"grants", grants}, {"lastFolders", folders}});
    paths::createPrivateDirectories(file_.parent_path());
    replaceFile(file_, text);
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
  std::erase_if(found, [&](const Grant& g) { return !fresh.insert(g.path).second; });
  std::lock_guard lock(mutex_);
  std::erase_if(grants_, [&](const Grant& old) { return fresh.contains(old.path); });
  for (Grant& g : found) grants_.push_back(std::move(g));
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
  if (it == lastFolders_.end() && lastFolders_.size() >= kMaxPurposes) return;
  if (it != lastFolders_.end() && it->second == folder) return;
  lastFolders_[purpose] = folder;
  save();
}

}  // namespace tessel::shell
