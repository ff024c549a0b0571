#include "service/photos/photo-library.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "service/generation/live-photo-importer.h"
#include "service/photos/library-files.h"
#include "service/runtime/media-records.h"

namespace fs = std::filesystem;
using tessel::json::Json;

namespace kestrel::photos {
namespace {

fs::path lockPath() { return PhotoLibrary::recordDirectory() / "library.lock"; }
fs::path recordPath() { return PhotoLibrary::recordDirectory() / "library.json"; }
fs::path consentPath() { return PhotoLibrary::recordDirectory() / "consent.json"; }
fs::path scanCachePath() { return tessel::paths::cachesDirectory() / "com.orvane.tessel" / "photo-library-scan.json"; }

// Creates the record folder (0700: it names the user's pictures) and takes the lock.
FileLock lockLibrary() {
  fs::create_directories(PhotoLibrary::recordDirectory());
  return FileLock(lockPath());
}

// ---- record ----

Json assetToJson(const LibraryAsset& a) {
  Json resources = Json::array();
  for (const LibraryResource& r : a.resources) resources.push_back({{"type", r.type}, {"path", r.path}});
  return {{"localIdentifier", a.localIdentifier}, {"mediaType", a.mediaType},   {"mediaSubtypes", a.mediaSubtypes},
          {"creationDate", a.creationDate},       {"savedByTessel", a.savedByTessel},
          {"contentIdentifier", a.contentIdentifier}, {"resources", resources}};
}

std::optional<LibraryAsset> assetFromJson(const Json& j) {
  try {
    LibraryAsset a;
    a.localIdentifier = j.at("localIdentifier").get<std::string>();
    a.mediaType = j.at("mediaType").get<int>();
    a.mediaSubtypes = j.at("mediaSubtypes").get<int>();
    a.creationDate = j.at("creationDate").get<std::string>();
    a.savedByTessel = j.at("savedByTessel").get<bool>();
    a.contentIdentifier = j.at("contentIdentifier").get<std::string>();
    for (const Json& r : j.at("resources")) {
      a.resources.push_back({r.at("type").get<int>(), r.at("path").get<std::string>()});
    }
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The record as it is on disk; a record that does not read lists nothing (entries that do
// not read are skipped rather than losing the rest).
std::vector<LibraryAsset> loadRecord() {
  std::vector<LibraryAsset> assets;
  auto text = tessel::files::readWholeFile(recordPath());
  if (!text) return assets;
  try {
    const Json j = tessel::json::parse(*text);
    for (const Json& item : j.at("assets")) {
      if (auto a = assetFromJson(item)) assets.push_back(std::move(*a));
    }
  } catch (const std::exception&) {
  }
  return assets;
}

void storeRecord(const std::vector<LibraryAsset>& assets) {
  Json list = Json::array();
  for (const LibraryAsset& a : assets) list.push_back(assetToJson(a));
  tessel::files::replaceFile(recordPath(), tessel::json::write(Json{{"version", 1}, {"assets", list}}), 0600);
}

// ---- consent ----

std::vector<ConsentEntry> loadConsent() {
  std::vector<ConsentEntry> entries;
  auto text = tessel::files::readWholeFile(consentPath());
  if (!text) return entries;
  try {
    const Json j = tessel::json::parse(*text);
    for (const Json& e : j.at("entries")) {
      ConsentEntry c;
      c.service = e.at("service").get<std::string>();
      c.client = e.at("client").get<std::string>();
      c.status = e.at("status").get<int>();
      if (e.contains("shared")) c.shared = e.at("shared").get<std::vector<std::string>>();
      entries.push_back(std::move(c));
    }
  } catch (const std::exception&) {
    // An unreadable consent file means nothing was decided: the user is asked again.
    entries.clear();
  }
  return entries;
}

void storeConsent(const std::vector<ConsentEntry>& entries) {
  Json list = Json::array();
  for (const ConsentEntry& c : entries) {
    Json e = {{"service", c.service}, {"client", c.client}, {"status", c.status}};
    if (!c.shared.empty()) e["shared"] = c.shared;
    list.push_back(std::move(e));
  }
  tessel::files::replaceFile(consentPath(), tessel::json::write(Json{{"entries", list}}), 0600);
}

ConsentEntry* findConsent(std::vector<ConsentEntry>& entries, const std::string& service, const std::string& client) {
  for (ConsentEntry& c : entries) {
    if (c.service == service && c.client == client) return &c;
  }
  return nullptr;
}

// ---- scan ----

std::string lowerExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool isPhotoExtension(const std::string& ext) { return ext == "jpg" || ext == "jpeg" || ext == "heic" || ext == "heif"; }

struct ScannedFile {
  std::string path;
  bool photo = false;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::string identifier;  // "" when the file carries none
};

// Walks `root` depth first without entering hidden folders or following links; collects the
// photos and QuickTime movies.
void walk(const fs::path& root, std::vector<ScannedFile>& out, int depth = 0) {
  if (depth > 64) return;
  std::error_code ec;
  fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    // The record and the answers are JSON, which cannot hold such a name.
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(p, out, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string ext = lowerExtension(p);
    const bool photo = isPhotoExtension(ext);
    if (!photo && ext != "mov") continue;
    out.push_back({p.string(), photo, static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, ""});
  }
}

struct CachedRead {
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::string identifier;
};

std::map<std::string, CachedRead> loadScanCache() {
  std::map<std::string, CachedRead> cache;
  auto text = tessel::files::readWholeFile(scanCachePath());
  if (!text) return cache;
  try {
    const Json j = tessel::json::parse(*text);
    for (const auto& [path, e] : j.at("files").items()) {
      cache[path] = {e.at(0).get<std::int64_t>(), e.at(1).get<std::int64_t>(), e.at(2).get<std::string>()};
    }
  } catch (const std::exception&) {
    cache.clear();
  }
  return cache;
}

void storeScanCache(const std::vector<ScannedFile>& files) {
  Json entries = Json::object();
  for (const ScannedFile& f : files) entries[f.path] = Json::array({f.size, f.mtimeNs, f.identifier});
  try {
    fs::create_directories(scanCachePath().parent_path());
    tessel::files::replaceFile(scanCachePath(), tessel::json::write(Json{{"version", 1}, {"files", entries}}), 0600);
  } catch (const std::exception&) {
    // The cache only saves time; without it the next scan reads the files again.
  }
}

// The pictures with their content identifiers; identifiers come from the cache when path,
// size and modification time are unchanged.
std::vector<ScannedFile> scanPictures() {
  std::vector<ScannedFile> files;
  walk(PhotoLibrary::picturesDirectory(), files);
  const std::map<std::string, CachedRead> cache = loadScanCache();
  bool changed = cache.size() != files.size();
  for (ScannedFile& f : files) {
    auto hit = cache.find(f.path);
    if (hit != cache.end() && hit->second.size == f.size && hit->second.mtimeNs == f.mtimeNs) {
      f.identifier = hit->second.identifier;
      continue;
    }
    changed = true;
    f.identifier = f.photo ? LivePhotoImporter::photoIdentifier(f.path).value_or("")
                           : LivePhotoImporter::movieIdentifier(f.path);
  }
  if (changed) storeScanCache(files);
  return files;
}

struct FoundPair {
  std::string photo;
  std::string video;
  std::string identifier;
  std::int64_t mtimeNs = 0;
};

// Pairs photos and movies by content identifier. An identifier held by one photo and one
// movie pairs them; when several hold it, only a photo and a movie with the same folder and
// base name pair.
std::vector<FoundPair> pairFiles(const std::vector<ScannedFile>& files) {
  std::map<std::string, std::vector<const ScannedFile*>> photos, movies;
  for (const ScannedFile& f : files) {
    if (f.identifier.empty()) continue;
    (f.photo ? photos : movies)[f.identifier].push_back(&f);
  }
  std::vector<FoundPair> pairs;
  for (const auto& [id, ps] : photos) {
    auto m = movies.find(id);
    if (m == movies.end()) continue;
    if (ps.size() == 1 && m->second.size() == 1) {
      pairs.push_back({ps[0]->path, m->second[0]->path, id, ps[0]->mtimeNs});
      continue;
    }
    for (const ScannedFile* p : ps) {
      const fs::path stem = fs::path(p->path).replace_extension();
      for (const ScannedFile* v : m->second) {
        if (fs::path(v->path).replace_extension() == stem) pairs.push_back({p->path, v->path, id, p->mtimeNs});
      }
    }
  }
  return pairs;
}

std::string isoDate(std::chrono::system_clock::time_point t) { return SavedAssetResult::timestamp(t); }

std::string isoDateFromNs(std::int64_t ns) {
  return isoDate(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))));
}

// Moves `from` to `to` unless something already has that name.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

constexpr std::string_view kSavePrefix = ".tessel-save-";

// Exactly a name a save gives its hidden copies: the prefix, an upper-case UUID, and the
// extension of a photo or ".mov".
bool isSaveCopyName(std::string_view name) {
  if (name.substr(0, kSavePrefix.size()) != kSavePrefix) return false;
  name.remove_prefix(kSavePrefix.size());
  if (name.size() < 37 || name[36] != '.') return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  const std::string ext(name.substr(37));
  return ext == "mov" || isPhotoExtension(ext);
}

// Removes the hidden copies a killed save left in `folder`: only names a save gives and only
// regular files. Called only while the saves lock is held exclusively, so no other save is
// under way and none of them is a live save's.
void sweepLeftCopies(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!isSaveCopyName(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

// Every save holds the saves lock while its copies exist, shared; a worker killed mid-copy
// lets go of it as it dies, and one that was told to stop holds it until its copies are gone.
// When no save is under way (the lock is free to take exclusively), the copies killed saves
// left are removed and the lock comes back held exclusively; otherwise nothing is touched.
std::optional<FileLock> sweepUnlessSaving(const fs::path& folder) {
  fs::create_directories(PhotoLibrary::recordDirectory());
  std::optional<FileLock> lock = FileLock::tryExclusive(PhotoLibrary::recordDirectory() / "saves.lock");
  if (lock) sweepLeftCopies(folder);
  return lock;
}

// <Pictures>/Tessel when it is a folder of its own (a link would carry the pictures elsewhere).
bool isPlainFolder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the listed files when the save does not complete.
class Uncommitted {
 public:
  void add(fs::path p) { paths_.push_back(std::move(p)); }
  void release() { paths_.clear(); }
  ~Uncommitted() {
    for (const fs::path& p : paths_) ::unlink(p.c_str());
  }

 private:
  std::vector<fs::path> paths_;
};

bool readable(int status) { return status == kAuthorized || status == kLimited; }

// Whether every file of the asset is still there as a regular file.
bool resourcesPresent(const LibraryAsset& a) {
  return !a.resources.empty() && std::all_of(a.resources.begin(), a.resources.end(), [](const LibraryResource& r) {
    struct stat st {};
    return ::lstat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

}  // namespace

fs::path PhotoLibrary::picturesDirectory() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); dir && *dir == '/') return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / "Pictures";
}

fs::path PhotoLibrary::savedDirectory() { return picturesDirectory() / "Tessel"; }

fs::path PhotoLibrary::recordDirectory() { return tessel::paths::applicationSupportDirectory() / "Tessel" / "PhotoLibrary"; }

std::string PhotoLibrary::newLocalIdentifier() { return randomUuid() + "/L0/001"; }

int PhotoLibrary::authorizationStatus(const std::string& service, const std::string& client) {
  auto entries = loadConsent();
  const ConsentEntry* c = findConsent(entries, service, client);
  return c ? c->status : kNotDetermined;
}

std::vector<ConsentEntry> PhotoLibrary::consentEntries() { return loadConsent(); }

void PhotoLibrary::setAuthorizationStatus(const std::string& service, const std::string& client, int status,
                                          std::vector<std::string> shared) {
  FileLock lock = lockLibrary();
  auto entries = loadConsent();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const ConsentEntry& c) { return c.service == service && c.client == client; }),
                entries.end());
  if (status != kNotDetermined) entries.push_back({service, client, status, std::move(shared)});
  storeConsent(entries);
}

int PhotoLibrary::decideIfUndetermined(const std::string& service, const std::string& client, int status) {
  FileLock lock = lockLibrary();
  auto entries = loadConsent();
  if (const ConsentEntry* c = findConsent(entries, service, client)) return c->status;
  if (status == kNotDetermined) return status;
  entries.push_back({service, client, status, {}});
  storeConsent(entries);
  return status;
}

bool PhotoLibrary::resetAuthorization(const std::string& service, const std::string& client) {
  FileLock lock = lockLibrary();
  auto entries = loadConsent();
  const auto before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const ConsentEntry& c) { return c.service == service && c.client == client; }),
                entries.end());
  if (entries.size() == before) return false;
  storeConsent(entries);
  return true;
}

void PhotoLibrary::removeLeftSaveCopies() noexcept {
  try {
    const fs::path folder = savedDirectory();
    if (isPlainFolder(folder)) sweepUnlessSaving(folder);
  } catch (...) {
    // Left for the next save to sweep.
  }
}

std::string PhotoLibrary::saveLivePhoto(const fs::path& photo, const fs::path& video,
                                        std::chrono::system_clock::time_point now,
                                        std::stop_token stop) {
  if (authorizationStatus(kServiceAdd) != kAuthorized) throw NotAuthorized("adding photos is not authorized");

  const fs::path folder = savedDirectory();
  fs::create_directories(folder);
  if (!isPlainFolder(folder)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "Pictures/Tessel is not a folder");
  }

  // The copies are made under hidden names first (the scan passes them by), so the pair
  // appears under its own name only once both halves are whole.
  std::string photoExt = lowerExtension(photo);
  if (!isPhotoExtension(photoExt)) photoExt = "jpg";

  std::optional<FileLock> saving = sweepUnlessSaving(folder);
  if (saving) {
    saving->share();
  } else {
    saving.emplace(recordDirectory() / "saves.lock", FileLock::Mode::shared);
  }

  Uncommitted pending;
  const std::string token = randomUuid();
  const fs::path photoTemp = folder / (std::string(kSavePrefix) + token + "." + photoExt);
  const fs::path videoTemp = folder / (std::string(kSavePrefix) + token + ".mov");
  pending.add(photoTemp);
  if (!tessel::files::copyToNewFile(photo, photoTemp, stop)) throw Stopped("save stopped while copying the photo");
  pending.add(videoTemp);
  if (!tessel::files::copyToNewFile(video, videoTemp, stop)) throw Stopped("save stopped while copying the movie");

  FileLock lock = lockLibrary();
  if (stop.stop_requested()) throw Stopped("save stopped before it was committed");

  std::vector<LibraryAsset> assets = loadRecord();
  // Named as folder exports name their pairs; the hidden copies move under the name whole.
  const std::string name = tessel::files::claimNumberedName(
      folder, tessel::files::timestampedName("Tessel", now), {"." + photoExt, ".mov"}, [&](const std::string& n) {
        const fs::path photoPath = folder / (n + "." + photoExt);
        if (!renameNoReplace(photoTemp, photoPath)) {
          if (errno == EEXIST) return false;
          throw std::system_error(errno, std::generic_category(), "name photo");
        }
        if (!renameNoReplace(videoTemp, folder / (n + ".mov"))) {
          const int error = errno;
          ::rename(photoPath.c_str(), photoTemp.c_str());
          if (error == EEXIST) return false;
          throw std::system_error(error, std::generic_category(), "name movie");
        }
        return true;
      });
  const fs::path photoPath = folder / (name + "." + photoExt);
  const fs::path videoPath = folder / (name + ".mov");
  pending.add(photoPath);
  pending.add(videoPath);

  LibraryAsset asset;
  asset.localIdentifier = newLocalIdentifier();
  asset.creationDate = isoDate(now);
  asset.savedByTessel = true;
  asset.contentIdentifier = LivePhotoImporter::movieIdentifier(videoPath.string());
  asset.resources = {{kResourcePhoto, photoPath.string()}, {kResourcePairedVideo, videoPath.string()}};
  assets.push_back(asset);
  storeRecord(assets);
  pending.release();
  return asset.localIdentifier;
}

std::vector<LibraryAsset> PhotoLibrary::recordedAssets() {
  FileLock lock = lockLibrary();
  return loadRecord();
}

namespace {

// The record brought up to date with the pairs found under Pictures, and stored when that
// changed it: every asset, each with whether its files are there.
//
// Each found pair stands for one asset: the one recorded at its paths, else one recorded
// elsewhere with its content identifier whose files are gone from there (a pair moved within
// Pictures keeps its identifier), else a new one. Saved assets whose files are gone stay
// recorded, as not there (the files may come back); found ones leave the record.
struct Reconciled {
  std::vector<LibraryAsset> assets;
  std::vector<bool> there;
};

Reconciled reconcileWithPictures() {
  const std::vector<FoundPair> found = pairFiles(scanPictures());

  FileLock lock = lockLibrary();
  std::vector<LibraryAsset> assets = loadRecord();
  bool changed = false;
  std::map<std::string, const FoundPair*> foundByPhoto;
  for (const FoundPair& f : found) foundByPhoto[f.photo] = &f;
  std::set<const FoundPair*> claimed;
  const auto foundAt = [&](const LibraryAsset& a) -> const FoundPair* {
    if (a.resources.size() != 2) return nullptr;
    auto f = foundByPhoto.find(a.resources[0].path);
    return f != foundByPhoto.end() && f->second->video == a.resources[1].path ? f->second : nullptr;
  };
  std::vector<bool> inPlace(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const LibraryAsset& a = assets[i];
    if (const FoundPair* f = foundAt(a)) {
      inPlace[i] = claimed.insert(f).second;
    } else if (a.savedByTessel && resourcesPresent(a)) {
      // Still where it was saved, though the scan did not pair it: its photo is no new asset.
      inPlace[i] = true;
      if (auto f = foundByPhoto.find(a.resources.front().path); f != foundByPhoto.end()) claimed.insert(f->second);
    }
  }
  Reconciled r;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    LibraryAsset& a = assets[i];
    bool there = inPlace[i];
    if (!there) {
      const FoundPair* moved = nullptr;
      for (const FoundPair& f : found) {
        if (!a.contentIdentifier.empty() && f.identifier == a.contentIdentifier && !claimed.count(&f)) {
          moved = &f;
          break;
        }
      }
      if (moved) {
        claimed.insert(moved);
        a.resources = {{kResourcePhoto, moved->photo}, {kResourcePairedVideo, moved->video}};
        there = true;
        changed = true;
      } else if (!a.savedByTessel) {
        changed = true;
        continue;
      }
    }
    r.assets.push_back(std::move(a));
    r.there.push_back(there);
  }
  for (const FoundPair& f : found) {
    if (claimed.count(&f)) continue;
    LibraryAsset a;
    a.localIdentifier = PhotoLibrary::newLocalIdentifier();
    a.creationDate = isoDateFromNs(f.mtimeNs);
    a.contentIdentifier = f.identifier;
    a.resources = {{kResourcePhoto, f.photo}, {kResourcePairedVideo, f.video}};
    r.assets.push_back(std::move(a));
    r.there.push_back(true);
    changed = true;
  }
  if (changed) storeRecord(r.assets);
  return r;
}

// The identifiers limited reading was granted.
std::set<std::string> sharedIdentifiers() {
  auto entries = loadConsent();
  const ConsentEntry* c = findConsent(entries, kServiceRead, kHelperAppId);
  return c ? std::set<std::string>(c->shared.begin(), c->shared.end()) : std::set<std::string>{};
}

}  // namespace

std::vector<LibraryAsset> PhotoLibrary::livePhotos() {
  const int status = authorizationStatus(kServiceRead);
  if (!readable(status)) throw NotAuthorized("reading photos is not authorized");

  Reconciled r = reconcileWithPictures();
  const std::set<std::string> shared = status == kLimited ? sharedIdentifiers() : std::set<std::string>{};
  std::vector<LibraryAsset> visible;
  for (std::size_t i = 0; i < r.assets.size(); ++i) {
    LibraryAsset& a = r.assets[i];
    if ((a.mediaSubtypes & kSubtypeLivePhoto) == 0 || !r.there[i]) continue;
    if (status == kLimited && !shared.count(a.localIdentifier)) continue;
    visible.push_back(std::move(a));
  }
  std::stable_sort(visible.begin(), visible.end(), [](const LibraryAsset& x, const LibraryAsset& y) {
    return x.creationDate != y.creationDate ? x.creationDate > y.creationDate : x.localIdentifier < y.localIdentifier;
  });
  return visible;
}

std::vector<LibraryAsset> PhotoLibrary::fetchAssets(const std::vector<std::string>& identifiers) {
  const int status = authorizationStatus(kServiceRead);
  if (!readable(status)) return {};
  std::set<std::string> wanted(identifiers.begin(), identifiers.end());
  if (status == kLimited) {
    const std::set<std::string> shared = sharedIdentifiers();
    for (auto it = wanted.begin(); it != wanted.end();) it = shared.count(*it) ? std::next(it) : wanted.erase(it);
  }
  std::vector<LibraryAsset> result;
  for (LibraryAsset& a : recordedAssets()) {
    if (wanted.count(a.localIdentifier)) result.push_back(std::move(a));
  }
  // One moved within Pictures since it was listed (while the picker was open) is looked for
  // where it is now; one gone keeps its old place, so reading it fails as a missing original.
  if (!std::all_of(result.begin(), result.end(), resourcesPresent)) {
    std::map<std::string, LibraryAsset> now;
    for (LibraryAsset& a : reconcileWithPictures().assets) {
      if (wanted.count(a.localIdentifier)) now.emplace(a.localIdentifier, std::move(a));
    }
    for (LibraryAsset& a : result) {
      if (auto n = now.find(a.localIdentifier); n != now.end()) a = std::move(n->second);
    }
  }
  return result;
}

}  // namespace kestrel::photos
