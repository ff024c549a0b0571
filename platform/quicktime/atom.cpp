/*
 * Reads atoms from memory or a file and turns untrusted sizes into checked ranges. A ByteSource
 * checks each request against its total size and then hands it to a memory or file implementation.
 * splitAtoms() does the header parsing for a single level; the child, path and first-match
 * functions reach deeper levels by calling it again on a parent's payload range. The resulting
 * Atom values hold only positions, so the same source must be passed along with them later. Once a
 * payload has been loaded, Reader steps through its fields with a cursor that fails instead of
 * passing the end.
 */
#include "platform/quicktime/atom.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tessel::quicktime {

// The cast to an unsigned byte stops a negative char from setting the higher bits. "moov" becomes
// 0x6d6f6f76, the same value the literal constructor gives.
FourCC FourCC::fromText(std::string_view text) {
  if (text.size() != 4) {
    throw QuickTimeError(fmt::format("'{}' is not a four-character code", text));
  }
  std::uint32_t v = 0;
  for (char c : text) {
    v = v << 8 | std::uint8_t(c);
  }
  return FourCC(v);
}

std::string FourCC::text() const {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto c = std::uint8_t(value >> shift);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// ---- sources -------------------------------------------------------------------------

class ByteSource::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::uint64_t size() const = 0;
  // The range is already checked against size().
  virtual void readChecked(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

namespace {

class MemoryImpl final : public ByteSource::Impl {
 public:
  // owned_ is declared before view_ and so is initialised first; the view then points into this
  // object's own vector. Swapping the two members would make the view refer to a vector not yet
  // constructed.
  MemoryImpl(Bytes owned) : owned_(std::move(owned)), view_(owned_) {}
  MemoryImpl(ByteView view) : view_(view) {}
  std::uint64_t size() const override { return view_.size(); }
  void readChecked(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // memcpy requires valid pointers even for a length of zero, and an empty span or vector may
    // hold null.
    if (!out.empty()) {
      std::memcpy(out.data(), view_.data() + offset, out.size());
    }
  }

 private:
  Bytes owned_;
  ByteView view_;
};

// Owns the descriptor and closes it on destruction. Copying is disabled because two owners would
// close the same descriptor twice.
class FileImpl final : public ByteSource::Impl {
 public:
  FileImpl(int fd, std::uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  ~FileImpl() override { ::close(fd_); }
  FileImpl(const FileImpl&) = delete;
  FileImpl& operator=(const FileImpl&) = delete;

  std::uint64_t size() const override { return size_; }
  void readChecked(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      // pread takes an explicit offset and leaves the shared file position alone, which lets
      // several threads read through one descriptor. It may return fewer bytes than asked, so the
      // loop continues from what has been done.
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // A file that shrank after opening reads short: treat it as truncated input.
        throw QuickTimeError(fmt::format("cannot read {}: {}", name_, n < 0 ? std::strerror(errno) : "file shrank"));
      }
      done += std::size_t(n);
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::string name_;
};

}  // namespace

ByteSource ByteSource::fromBytes(Bytes bytes) { return ByteSource(std::make_shared<MemoryImpl>(std::move(bytes))); }

ByteSource ByteSource::view(ByteView bytes) { return ByteSource(std::make_shared<MemoryImpl>(bytes)); }

ByteSource ByteSource::openFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; only regular files pass.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw QuickTimeError(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  // No FileImpl owns the descriptor yet, so this failure path has to close it by hand.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw QuickTimeError(fmt::format("{} is not a regular file", path.string()));
  }
  // The flag was needed only while opening. Failure to clear it is ignored.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ByteSource(std::make_shared<FileImpl>(fd, std::uint64_t(st.st_size), path.string()));
}

std::uint64_t ByteSource::size() const { return impl_->size(); }

void ByteSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::uint64_t total = impl_->size();
  // Subtracting from total avoids the overflow that offset + size could have. With 100 bytes in
  // total, a read of 20 at offset 90 fails because only 10 remain. The offset test must come
  // first, or the subtraction would wrap.
  if (offset > total || out.size() > total - offset) {
    throw QuickTimeError(fmt::format("read of {} bytes at {} runs past the end ({})", out.size(), offset, total));
  }
  impl_->readChecked(offset, out);
}

Bytes ByteSource::read(std::uint64_t offset, std::uint64_t length) const {
  std::uint64_t total = impl_->size();
  if (offset > total || length > total - offset) {
    throw QuickTimeError(fmt::format("read of {} bytes at {} runs past the end ({})", length, offset, total));
  }
  Bytes out(length);
  impl_->readChecked(offset, out);
  return out;
}

// ---- atoms ---------------------------------------------------------------------------

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

}  // namespace

namespace {

// parseAtoms; with `untilCut`, an atom that runs past `end` (or a header cut in two) ends the
// list instead of failing it.
std::vector<Atom> splitAtoms(const ByteSource& source, std::uint64_t begin, std::uint64_t end, bool untilCut) {
  // This check lets the loop below rely on end - p and read headers without leaving the source.
  if (end > source.size() || begin > end) {
    throw QuickTimeError("atom range lies outside its source");
  }
  std::vector<Atom> atoms;
  std::uint64_t p = begin;
  while (p < end) {
    // In each pair of checks the untilCut one comes first, so the same shortage ends the list
    // quietly in that mode and throws in the other.
    if (untilCut && end - p < 8) break;
    if (end - p < 8) {
      throw QuickTimeError(fmt::format("{} stray bytes at {}", end - p, p));
    }
    if (atoms.size() >= kMaxSiblings) {
      throw QuickTimeError("too many sibling atoms");
    }
    std::array<std::uint8_t, 16> head{};
    source.read(p, std::span(head.data(), 8));
    Atom atom;
    atom.offset = p;
    atom.type = FourCC(be32(head.data() + 4));
    std::uint64_t size = be32(head.data());
    atom.headerSize = 8;
    // A size of 1 is a marker: the real size follows the type as 64 bits and counts all 16 header
    // bytes.
    if (size == 1) {
      if (untilCut && end - p < 16) break;
      if (end - p < 16) {
        throw QuickTimeError(fmt::format("truncated extended size at {}", p));
      }
      source.read(p + 8, std::span(head.data() + 8, 8));
      size = be64(head.data() + 8);
      atom.headerSize = 16;
    } else if (size == 0) {
      // An atom of size 0 takes everything up to end, so it is the last of its level. With
      // untilCut it counts as whole, since nothing shows that bytes are missing.
      size = end - p;
    }
    // The 16-byte user type is counted as header, giving a headerSize of 24, or 32 with an
    // extended size. payloadOffset() therefore points past it.
    if (atom.type == FourCC("uuid")) {
      if (untilCut && end - p < atom.headerSize + 16u) break;
      if (end - p < atom.headerSize + 16u) {
        throw QuickTimeError(fmt::format("truncated uuid atom at {}", p));
      }
      std::array<std::uint8_t, 16> user{};
      source.read(p + atom.headerSize, user);
      atom.userType = user;
      atom.headerSize += 16;
    }
    // Only a plausible size that passes the end counts as a cut. A size smaller than its own
    // header falls through to the error below in both modes.
    if (untilCut && size >= atom.headerSize && size > end - p) break;
    // The lower bound also protects payloadSize(), whose unsigned subtraction would wrap for a
    // size below headerSize.
    if (size < atom.headerSize || size > end - p) {
      throw QuickTimeError(fmt::format("atom '{}' at {} claims {} bytes, {} available", atom.type.text(), p, size, end - p));
    }
    atom.size = size;
    atoms.push_back(atom);
    // The size is at least 8 here, so the loop always advances, and it is at most end - p, so p
    // cannot pass end.
    p += size;
  }
  return atoms;
}

}  // namespace

std::vector<Atom> parseAtoms(const ByteSource& source, std::uint64_t begin, std::uint64_t end) {
  return splitAtoms(source, begin, end, false);
}

std::vector<Atom> topLevelAtoms(const ByteSource& source) { return parseAtoms(source, 0, source.size()); }

std::vector<Atom> topLevelAtomsBeforeCut(const ByteSource& source) {
  return splitAtoms(source, 0, source.size(), true);
}

std::optional<std::uint32_t> childrenOffset(const ByteSource& source, const Atom& atom) {
  switch (atom.type.value) {
    case FourCC("moov").value:
    case FourCC("trak").value:
    case FourCC("mdia").value:
    case FourCC("minf").value:
    case FourCC("stbl").value:
    case FourCC("dinf").value:
    case FourCC("edts").value:
    case FourCC("udta").value:
    case FourCC("tref").value:
    case FourCC("gmhd").value:
    case FourCC("ilst").value:
    case FourCC("mvex").value:
    case FourCC("moof").value:
    case FourCC("traf").value:
    case FourCC("sinf").value:
    case FourCC("wave").value:
      return 0;
    case FourCC("stsd").value:
      return 8;  // version, flags, entry count
    // As in 'stsd', four bytes of version and flags and a 32-bit entry count precede the children.
    case FourCC("dref").value:
      return 8;
    case FourCC("meta").value: {
      // QuickTime's 'meta' starts with its 'hdlr' child at once; the ISO form has a
      // 4-byte version and flags field first.
      if (atom.payloadSize() >= 8) {
        std::array<std::uint8_t, 8> head{};
        source.read(atom.payloadOffset(), head);
        // A child begins with its size and then its type, so 'hdlr' at byte 4 means the first
        // child starts at byte 0. In the ISO form those bytes hold the first child's size, and its
        // type comes at byte 8.
        if (be32(head.data() + 4) == FourCC("hdlr").value) {
          return 0;
        }
      }
      // A 'meta' with fewer than four payload bytes cannot hold the version field and is treated
      // as a leaf. With exactly four it is a container without children.
      return atom.payloadSize() >= 4 ? std::optional<std::uint32_t>(4) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::vector<Atom> childAtoms(const ByteSource& source, const Atom& parent, std::uint32_t skip) {
  // Without this check the start of the child range could lie beyond the parent's end.
  if (skip > parent.payloadSize()) {
    throw QuickTimeError(fmt::format("atom '{}' is too short for its fields", parent.type.text()));
  }
  return parseAtoms(source, parent.payloadOffset() + skip, parent.end());
}

std::vector<Atom> childAtoms(const ByteSource& source, const Atom& parent) {
  auto skip = childrenOffset(source, parent);
  if (!skip) {
    return {};
  }
  return childAtoms(source, parent, *skip);
}

namespace {

// A trailing slash is accepted because nothing is left after it. A leading or doubled slash gives
// an empty part, which fromText() rejects.
std::vector<FourCC> splitPath(std::string_view path) {
  std::vector<FourCC> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    parts.push_back(FourCC::fromText(path.substr(0, slash)));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// Each call matches the first path element against one level and passes the rest down. Only
// matching atoms are opened, so malformed content under other types goes unnoticed.
void collect(const ByteSource& source, const std::vector<Atom>& level, std::span<const FourCC> path,
             std::vector<Atom>& out) {
  if (path.empty()) {
    return;
  }
  for (const Atom& atom : level) {
    if (atom.type != path.front()) {
      continue;
    }
    if (path.size() == 1) {
      out.push_back(atom);
    } else {
      collect(source, childAtoms(source, atom), path.subspan(1), out);
    }
  }
}

}  // namespace

std::vector<Atom> findAll(const ByteSource& source, const std::vector<Atom>& roots, std::string_view path) {
  auto parts = splitPath(path);
  // Recursion in collect() goes one level per path element, so this limit also bounds its depth.
  if (parts.size() > std::size_t(kMaxDepth)) {
    throw QuickTimeError("atom path too long");
  }
  std::vector<Atom> out;
  collect(source, roots, parts, out);
  return out;
}

std::vector<Atom> findAll(const ByteSource& source, const Atom& root, std::string_view path) {
  return findAll(source, childAtoms(source, root), path);
}

// The full list of matches is built first, so a malformed atom on a later matching branch fails
// the call even when an earlier branch has a match.
std::optional<Atom> findFirst(const ByteSource& source, const std::vector<Atom>& roots, std::string_view path) {
  auto all = findAll(source, roots, path);
  if (all.empty()) {
    return std::nullopt;
  }
  return all.front();
}

std::optional<Atom> findFirst(const ByteSource& source, const Atom& root, std::string_view path) {
  return findFirst(source, childAtoms(source, root), path);
}

Atom findOne(const ByteSource& source, const Atom& root, std::string_view path) {
  auto all = findAll(source, root, path);
  if (all.size() != 1) {
    throw QuickTimeError(fmt::format("'{}' in '{}': expected one, found {}", path, root.type.text(), all.size()));
  }
  return all.front();
}

Bytes payload(const ByteSource& source, const Atom& atom, std::uint64_t limit) {
  if (atom.payloadSize() > limit) {
    throw QuickTimeError(fmt::format("atom '{}' is too large ({} bytes)", atom.type.text(), atom.payloadSize()));
  }
  return source.read(atom.payloadOffset(), atom.payloadSize());
}

// ---- reader --------------------------------------------------------------------------

ByteView Reader::take(std::size_t n) {
  // On failure the cursor stays where it was. The returned view refers to the reader's underlying
  // bytes and is usable only while those exist.
  if (n > remaining()) {
    fail(fmt::format("needs {} bytes at {}, has {}", n, pos_, remaining()));
  }
  ByteView out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

void Reader::seek(std::size_t position) {
  // Seeking exactly to the end is allowed and leaves nothing remaining.
  if (position > bytes_.size()) {
    fail(fmt::format("seek to {} past {}", position, bytes_.size()));
  }
  pos_ = position;
}

std::uint8_t Reader::u8() { return take(1)[0]; }

std::uint16_t Reader::u16() {
  auto b = take(2);
  return std::uint16_t(b[0] << 8 | b[1]);
}

std::uint32_t Reader::u24() {
  auto b = take(3);
  return std::uint32_t(b[0]) << 16 | std::uint32_t(b[1]) << 8 | b[2];
}

std::uint32_t Reader::u32() { return be32(take(4).data()); }

std::uint64_t Reader::u64() { return be64(take(8).data()); }

void Reader::requireEntries(std::uint64_t count, std::uint64_t entrySize) const {
  // Dividing avoids the overflow of count * entrySize. With 20 bytes left and 8-byte entries, 20 /
  // 8 gives 2, so a count of 3 fails. An entry size of zero accepts any count.
  if (entrySize != 0 && count > remaining() / entrySize) {
    fail(fmt::format("table of {} entries does not fit in {} bytes", count, remaining()));
  }
}

void Reader::fail(std::string_view why) const { throw QuickTimeError(fmt::format("{}: {}", what_, why)); }

}  // namespace tessel::quicktime
