#include "service/update/release-archive.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "platform/files/files.h"

namespace kestrel::update {
namespace fs = std::filesystem;
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive's message for the last failure; it may have none.
std::string errorText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// The path's components with "." dropped; empty when it is absolute or has "..".
bool plainComponents(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !parts.empty();
}

// The folders a link at `entryParts` passes through on its way to `target`, each as a path
// relative to the extraction folder; nothing when the target is absolute or climbs out.
// Judged on the names alone, as if every folder passed through were a plain folder: the
// caller makes that true by refusing links through links.
struct LinkWalk {
  std::vector<std::string> passedThrough;
};
std::optional<LinkWalk> walkLink(const std::vector<std::string>& entryParts, const std::string& target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::vector<std::string> where(entryParts.begin(), entryParts.end() - 1);
  const auto joined = [&] {
    std::string text;
    for (const auto& p : where) text += (text.empty() ? "" : "/") + p;
    return text;
  };
  LinkWalk walk;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos || target.find_first_not_of('/', slash) == std::string::npos;
    if (part == "..") {
      if (where.empty()) return std::nullopt;
      where.pop_back();
    } else if (!part.empty() && part != ".") {
      where.push_back(part);
      // Every named step but the end is a folder the link leads through.
      if (!last) walk.passedThrough.push_back(joined());
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return walk;
}

// Whether `path` is `folder` or lies inside it.
bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// After unpacking: every link resolved against what is really on disk must stay beneath the
// folder (a link that leads nowhere is left alone). A second line behind the name checks; a
// kernel without openat2 leaves those alone.
void checkLinksResolveBeneath(const fs::path& destination, const std::vector<std::string>& links) {
  const tessel::files::FileDescriptor root(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw ArchiveError("cannot open the unpacked folder");
  for (const std::string& link : links) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root.get(), link.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
    } else if (errno == ENOSYS) {
      break;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
      throw ArchiveError("refused link that does not resolve inside: " + link);
    }
  }
}

}  // namespace

void extractReleaseArchive(const fs::path& archivePath, const fs::path& destination,
                           std::stop_token stop) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw ArchiveError(std::string("cannot open the archive: ") + errorText(in.get()));
  }
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  // libarchive's own guards as a second line behind the checks below (entries are written
  // under the destination's absolute path, so absolute paths as such cannot be refused there).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::uint64_t entries = 0, bytes = 0;
  std::vector<std::string> parts;
  std::vector<std::string> links;  // entries that are links, so nothing is written or linked through them
  std::vector<std::string> passedThrough;  // folders that links pass through, so none becomes a link later
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw ArchiveError(std::string("damaged archive: ") + errorText(in.get()));
    if (stop.stop_requested()) throw ArchiveError("cancelled");
    if (++entries > kMaxEntries) throw ArchiveError("too many entries");
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    if (!plainComponents(name, parts)) throw ArchiveError("refused path: " + name);
    std::string relative;
    for (const auto& p : parts) relative += (relative.empty() ? "" : "/") + p;
    for (const auto& link : links) {
      if (relative == link || relative.rfind(link + "/", 0) == 0) throw ArchiveError("refused path through a link: " + name);
    }
    if (archive_entry_hardlink(entry)) throw ArchiveError("refused hard link: " + name);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      const std::optional<LinkWalk> walk = target ? walkLink(parts, target) : std::nullopt;
      if (!walk) throw ArchiveError("refused link leading out: " + name);
      // A chain such as d -> ., e -> d/.. climbs one level per link although each looks
      // harmless on its own: no link may lead through another, in either order of entries.
      for (const auto& folder : walk->passedThrough) {
        for (const auto& link : links) {
          if (within(folder, link)) throw ArchiveError("refused link through a link: " + name);
        }
      }
      for (const auto& folder : passedThrough) {
        if (within(folder, relative)) throw ArchiveError("refused link through a link: " + name);
      }
      passedThrough.insert(passedThrough.end(), walk->passedThrough.begin(), walk->passedThrough.end());
      links.push_back(relative);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw ArchiveError("refused special file: " + name);
    }
    if (type == AE_IFREG) {
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
        bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
      }
      if (bytes > kMaxBytes) throw ArchiveError("archive too large");
    }
    archive_entry_set_pathname(entry, (destination / relative).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, ::geteuid());
    archive_entry_set_gid(entry, ::getegid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      throw ArchiveError(std::string("cannot write ") + name + ": " + errorText(out.get()));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      for (;;) {
        int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) throw ArchiveError(std::string("damaged archive: ") + errorText(in.get()));
        written += size;
        if (written > static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))) {
          throw ArchiveError("entry larger than stated: " + name);
        }
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          throw ArchiveError(std::string("cannot write ") + name + ": " + errorText(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      throw ArchiveError(std::string("cannot write ") + name + ": " + errorText(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    throw ArchiveError(std::string("cannot finish: ") + errorText(out.get()));
  }
  checkLinksResolveBeneath(destination, links);
}

}  // namespace kestrel::update
