#include "service/generation/media-library-scanner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "service/generation/generation-texts.h"
#include "service/runtime/diagnostics-log.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel {

namespace fs = std::filesystem;

namespace {

ServiceError folderUnavailable() {
  return ServiceError("SOURCE_FOLDER_UNAVAILABLE", texts::kSourceFolderUnreadable, texts::kSourceFolderRecovery);
}

struct CollatorDeleter {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorDeleter>;

// The user's locale for sorting. The POSIX locale's rules order by code point, which would
// put every capital first; it sorts like the root locale instead.
std::string collationLocale() {
  const std::string name = uloc_getDefault();
  if (name.empty() || name.rfind("en_US_POSIX", 0) == 0 || name == "c" || name == "posix") return "root";
  return name;
}

CollatorPtr makeCollator() {
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr collator(ucol_open(collationLocale().c_str(), &status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(ucol_open("", &status));
  }
  if (!collator) return nullptr;
  // Secondary strength: letter case and width do not count, accents do.
  ucol_setStrength(collator.get(), UCOL_SECONDARY);
  status = U_ZERO_ERROR;
  ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  return collator;
}

int collate(const UCollator* collator, const std::string& a, const std::string& b) {
  if (!collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                              static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string lowerExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// Dot and dot-dot removed, without touching the file system (a link named in the path is
// kept as named). Relative paths are taken from the working folder.
fs::path standardized(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.is_relative()) {
    std::error_code ec;
    p = (fs::current_path(ec) / p).lexically_normal();
  }
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

const std::set<std::string>& MediaLibraryScanner::supportedExtensions() {
  static const std::set<std::string> extensions = {"mov", "mp4", "m4v"};
  return extensions;
}

int MediaLibraryScanner::compare(const std::string& a, const std::string& b) {
  const CollatorPtr collator = makeCollator();
  return collate(collator.get(), a, b);
}

std::vector<std::string> MediaLibraryScanner::scan(const std::string& path) {
  const fs::path root = standardized(path);
  struct stat st {};
  if (path.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw folderUnavailable();

  std::vector<std::string> found;
  std::error_code ec;
  // A folder we may not list would otherwise look like an empty one.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw folderUnavailable();
  if (std::unique_ptr<DIR, int (*)(DIR*)> probe(::opendir(root.c_str()), &::closedir); !probe) throw folderUnavailable();

  const auto& extensions = supportedExtensions();
  // A name that is not UTF-8 cannot travel in an answer: it is passed over (with what lies
  // under it) so the rest of the folder is still answered.
  std::size_t notUtf8 = 0;
  // Errors met on the way are passed over: the walk goes on with the next entry it can reach
  // (a failed step leaves the iterator at its end, which ends the loop).
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec), ec.clear()) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() == '.') {
      it.disable_recursion_pending();
      continue;
    }
    if (!isUtf8(name)) {
      it.disable_recursion_pending();
      ++notUtf8;
      continue;
    }
    if (!extensions.count(lowerExtension(entry.path()))) continue;
    // The entry itself, not what a link points at: links and folders named .mov are skipped.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || status.type() != fs::file_type::regular) continue;
    found.push_back(entry.path().string());
  }

  if (notUtf8 > 0) {
    logDiagnostic("[MediaLibraryScanner] ", std::to_string(notUtf8) + " item(s) with names that are not UTF-8 skipped");
  }

  const CollatorPtr collator = makeCollator();
  std::stable_sort(found.begin(), found.end(),
                   [&](const std::string& a, const std::string& b) { return collate(collator.get(), a, b) < 0; });
  return found;
}

}  // namespace kestrel
