/*
 * Exports chosen library assets as files that the pairing step can read. exportAssets turns the
 * identifiers into a sorted list without repeats, fetches the assets, and for each one picks its
 * single photo and movie, checks the photo's format from its first bytes and copies both into the
 * target folder. The paths gathered on the way, with a map back to the original file names, go to
 * LivePhotoImporter::pair, which makes the result. The helpers throw a ServiceError on the first
 * problem, so pairing runs only when every copy succeeded.
 */
#include "service/photos/photo-library-importer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "platform/files/files.h"
#include "service/generation/live-photo-importer.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-wording.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

// Covers three cases in exportAssets: fewer assets fetched than asked for, an identifier absent
// from the result, and an asset that is not a Live Photo.
ServiceError readLimited() {
  return {"PHOTO_READ_LIMITED", "无法读取所选 Live Photo", wording::kReadLimitedRecovery};
}
ServiceError resourcesMissing() {
  return {"PHOTO_LIVE_RESOURCES_MISSING", "所选照片没有完整的原始 Live Photo 资源",
          "请选择仍保留动态资源的 Live Photo，或导出未修改原片后使用文件配对导入"};
}
ServiceError formatUnsupported() {
  return {"PHOTO_LIVE_FORMAT_UNSUPPORTED", "暂不支持这张 Live Photo 的原片格式", "请选择 HEIC 或 JPEG 原片，或使用文件配对导入"};
}
ServiceError downloadFailed() {
  return {"PHOTO_RESOURCE_DOWNLOAD_FAILED", "无法读取或下载 Live Photo 原片",
          wording::kResourceUnreadableRecovery};
}

// The photo's file name extension by its content: "jpeg" or "heic"; "" for another format.
// A file that cannot be read is a failed download.
std::string photoExtension(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  const tessel::files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw downloadFailed();
  unsigned char head[12] = {};
  const ssize_t n = ::read(fd.get(), head, sizeof head);
  if (n < 0) throw downloadFailed();
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return "jpeg";
  // All 12 bytes are needed, since the brand sits in bytes 8 to 11. Only this first brand is
  // compared, so a file that names a listed brand later in its header still counts as another
  // format.
  if (n == 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
    const std::string brand(reinterpret_cast<const char*>(head + 8), 4);
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "mif1" ||
        brand == "msf1" || brand == "hevc" || brand == "hevx") {
      return "heic";
    }
  }
  return "";
}

// Copies `from` into a new file `name` of the open folder.
void writeResource(const std::string& from, int folder, const std::string& name) {
  const tessel::files::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw downloadFailed();
  // O_EXCL makes a name that is already taken an error, reported like any other failed copy.
  tessel::files::FileDescriptor out(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw downloadFailed();
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(in.get(), buffer, sizeof buffer);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take less than it was given: with 65536 bytes read and 40000 written, the next
    // turn writes the remaining 25536 from offset 40000. A result of 0 counts as failure, so the
    // loop cannot spin without progress.
    for (ssize_t done = 0; ok && done < r;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  // Some file systems report a write error only at close, so its result counts towards success.
  if (!out.close()) ok = false;
  if (!ok) throw downloadFailed();
}

tessel::files::FileDescriptor openFolder(const fs::path& path) {
  tessel::files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw downloadFailed();
  return fd;
}

}  // namespace

// Positions are returned rather than types: {9, 1} gives (1, 0). Other types are passed over, but
// a second photo or movie is refused because the choice would be ambiguous.
std::pair<std::size_t, std::size_t> PhotoLibraryImporter::originalResourceIndices(const std::vector<int>& types) {
  std::vector<std::size_t> photos, videos;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] == kResourcePhoto) photos.push_back(i);
    if (types[i] == kResourcePairedVideo) videos.push_back(i);
  }
  if (photos.size() != 1 || videos.size() != 1) throw resourcesMissing();
  return {photos.front(), videos.front()};
}

std::vector<ImportedLivePhoto> PhotoLibraryImporter::exportAssets(const std::vector<std::string>& identifiers,
                                                                  const fs::path& folder) {
  if (identifiers.empty()) return {};
  // Repeats must go before the size check below: {b, a, b} becomes {a, b}, for which two fetched
  // assets are enough.
  const std::set<std::string> distinct(identifiers.begin(), identifiers.end());
  const std::vector<std::string> list(distinct.begin(), distinct.end());
  const std::vector<LibraryAsset> fetched = PhotoLibrary::fetchAssets(list);
  if (fetched.size() != list.size()) throw readLimited();
  // The pointers refer into fetched, which must stay unchanged while this map is used.
  std::map<std::string, const LibraryAsset*> byId;
  for (const LibraryAsset& a : fetched) byId[a.localIdentifier] = &a;

  const tessel::files::FileDescriptor target = openFolder(folder);
  std::vector<std::string> paths;
  // The pairing's messages name the person's own files, never the copies' numbered names.
  std::map<std::string, std::string> shownNames;
  // Copies of one Live Photo (a folder copied within Pictures) share its content identifier,
  // which pairing takes for one: it is brought in once.
  std::set<std::string> contentIdentifiers;
  for (std::size_t n = 0; n < list.size(); ++n) {
    auto it = byId.find(list[n]);
    if (it == byId.end()) throw readLimited();
    const LibraryAsset& asset = *it->second;
    if ((asset.mediaSubtypes & kSubtypeLivePhoto) == 0) throw readLimited();
    // Assets without a content identifier are not treated as copies of each other. A skipped copy
    // still uses up its number, so the files may be named 0 and 2 with no 1.
    if (!asset.contentIdentifier.empty() && !contentIdentifiers.insert(asset.contentIdentifier).second) continue;
    std::vector<int> types;
    for (const LibraryResource& r : asset.resources) types.push_back(r.type);
    const auto [p, v] = originalResourceIndices(types);
    const std::string extension = photoExtension(asset.resources[p].path);
    if (extension.empty()) throw formatUnsupported();
    const std::string photoName = std::to_string(n) + "." + extension;
    const std::string videoName = std::to_string(n) + ".mov";
    writeResource(asset.resources[p].path, target.get(), photoName);
    writeResource(asset.resources[v].path, target.get(), videoName);
    // Each new path is the key for the name of the file it came from, so "0.heic" in the folder
    // can be shown as "IMG_0001.HEIC".
    for (const auto& [name, original] : {std::pair{photoName, p}, {videoName, v}}) {
      paths.push_back((folder / name).string());
      shownNames[paths.back()] = fs::path(asset.resources[original].path).filename().string();
    }
  }
  return LivePhotoImporter::pair(paths, shownNames);
}

}  // namespace kestrel::photos
