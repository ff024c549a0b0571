// Unpacking a downloaded release archive (tar, any compression libarchive reads, zstd in
// practice) into a fresh private folder, refusing whatever could write outside it.
//
// Refused, and nothing further written: absolute paths, ".." components, symbolic links
// whose target is absolute or leads out of the folder, a link whose target leads through
// another link (whichever comes first in the archive), hard links, device files, FIFOs and
// sockets, writing through an earlier link, more than kMaxEntries entries or kMaxBytes
// bytes of content. Once unpacked, every link must resolve beneath the folder on disk.
// Modes keep only the permission bits (no set-id bits).
// Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>

namespace kestrel::update {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t kMaxEntries = 100000;
inline constexpr std::uint64_t kMaxBytes = std::uint64_t(4) << 30;

// Unpacks `archive` into `destination`, which must exist and be empty. A stop of `stop`,
// seen between entries, throws ArchiveError("cancelled"). On any
// failure what was written stays in `destination` for the caller to remove.
void extractReleaseArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           std::stop_token stop = {});

}  // namespace kestrel::update
