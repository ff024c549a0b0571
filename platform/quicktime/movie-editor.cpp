/*
 * Edits a movie's header in memory and writes a new file with it. The constructor loads 'moov' as
 * a tree; setMetadataText and addTimedMetadataTrack change that tree, while the sample data of
 * added tracks waits in added_. Until save() the chunk offsets of added tracks count from the
 * start of their own data. save() makes them absolute, shifts the existing ones, copies the other
 * top-level atoms and appends the added data in an 'mdat' of its own.
 */
#include "platform/quicktime/movie-editor.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <unistd.h>

#include <fmt/format.h>

namespace tessel::quicktime {

namespace {

// Rounds to the nearest tick, so 1/30 s at 600 ticks per second is 20. The negated comparison also
// refuses NaN, and the upper bound stays below 2^53, up to which a double holds whole numbers
// exactly.
std::uint64_t ticks(double seconds, std::uint32_t timescale) {
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds * timescale > 9.0e15) {
    throw QuickTimeError(fmt::format("time {} s cannot be written", seconds));
  }
  return std::uint64_t(std::llround(seconds * timescale));
}

std::uint32_t ticks32(double seconds, std::uint32_t timescale) {
  std::uint64_t t = ticks(seconds, timescale);
  if (t > 0xffffffffu) {
    throw QuickTimeError(fmt::format("time {} s too long for the track", seconds));
  }
  return std::uint32_t(t);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (at + 4 > b.size()) {
    throw QuickTimeError("header too short to update");
  }
  b[at] = std::uint8_t(v >> 24);
  b[at + 1] = std::uint8_t(v >> 16);
  b[at + 2] = std::uint8_t(v >> 8);
  b[at + 3] = std::uint8_t(v);
}

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, std::uint32_t(v >> 32));
  put32(b, at + 4, std::uint32_t(v));
}

// Times past 2040 need the headers' 64-bit form (version 1).
bool needsWideTimes(const HeaderTimes& times) { return (times.created | times.modified) > 0xffffffffu; }

// Flags 3 mark the track as enabled and used in the movie. The duration counts in the movie's time
// scale.
Node trackHeader(std::uint32_t trackId, std::uint32_t duration, const HeaderTimes& times) {
  Writer w;
  if (needsWideTimes(times)) {
    w.versionFlags(1, 3).u64(times.created).u64(times.modified).u32(trackId).u32(0).u64(duration);
  } else {
    w.versionFlags(0, 3).u32(std::uint32_t(times.created)).u32(std::uint32_t(times.modified));
    w.u32(trackId).u32(0).u32(duration);
  }
  w.zeros(8).u16(0).u16(0).u16(0).u16(0).identityMatrix().u32(0).u32(0);
  return Node::leaf(FourCC("tkhd"), std::move(w).take());
}

Node mediaHeader(std::uint32_t timescale, std::uint32_t duration, const HeaderTimes& times) {
  Writer w;
  if (needsWideTimes(times)) {
    w.versionFlags(1, 0).u64(times.created).u64(times.modified).u32(timescale).u64(duration);
  } else {
    w.versionFlags(0, 0).u32(std::uint32_t(times.created)).u32(std::uint32_t(times.modified));
    w.u32(timescale).u32(duration);
  }
  w.u16(0x55C4).u16(0);  // language undetermined, quality 0
  return Node::leaf(FourCC("mdhd"), std::move(w).take());
}

// Durations are in the movie's time scale. A start after zero needs an empty edit first, marked by
// media time -1: for a start at 900 ticks and 20 ticks shown the list is (900, -1), (20, 0).
Node editList(std::uint32_t emptyDuration, std::uint32_t duration) {
  Writer w;
  w.versionFlags(0, 0).u32(emptyDuration ? 2 : 1);
  if (emptyDuration) {
    w.u32(emptyDuration).i32(-1).u16(1).u16(0);
  }
  w.u32(duration).i32(0).u16(1).u16(0);
  return Node::branch(FourCC("edts"), {Node::leaf(FourCC("elst"), std::move(w).take())});
}

// Sample table of n samples stored as one chunk; the chunk offset is relative to the
// track's own data until save() moves it.
Node sampleTable(Node stsd, const std::vector<NewSample>& samples, std::uint32_t mediaTimescale) {
  Writer stts;
  // Equal neighbouring durations are folded into runs: 20, 20, 40 becomes (2, 20), (1, 40).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const auto& s : samples) {
    std::uint32_t d = ticks32(s.duration, mediaTimescale);
    if (!runs.empty() && runs.back().second == d) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, d);
    }
  }
  stts.versionFlags(0, 0).u32(std::uint32_t(runs.size()));
  for (auto [count, delta] : runs) {
    stts.u32(count).u32(delta);
  }
  Writer stsc;
  stsc.versionFlags(0, 0).u32(1).u32(1).u32(std::uint32_t(samples.size())).u32(1);
  Writer stsz;
  stsz.versionFlags(0, 0).u32(0).u32(std::uint32_t(samples.size()));
  for (const auto& s : samples) {
    stsz.u32(std::uint32_t(s.data.size()));
  }
  Writer stco;
  stco.versionFlags(0, 0).u32(1).u32(0);
  return Node::branch(FourCC("stbl"), {
                                          std::move(stsd),
                                          Node::leaf(FourCC("stts"), std::move(stts).take()),
                                          Node::leaf(FourCC("stsc"), std::move(stsc).take()),
                                          Node::leaf(FourCC("stsz"), std::move(stsz).take()),
                                          Node::leaf(FourCC("stco"), std::move(stco).take()),
                                      });
}

// Applies `f` to every chunk offset of a 'trak' tree.
template <class F>
void forEachChunkTable(Node& trak, F&& f) {
  Node* stbl = trak.find("mdia/minf/stbl");
  if (!stbl) {
    return;
  }
  for (auto& c : stbl->children) {
    if (c.type == FourCC("stco") || c.type == FourCC("co64")) {
      f(c);
    }
  }
}

// Rewrites the table in place. An entry is read before its own bytes are overwritten, and the
// table keeps its length, so the reader's view stays good. Entries start at byte 8, after version,
// flags and count: the entry with i = 2 is at 16 in 'stco' and at 24 in 'co64'.
void moveChunkOffsets(Node& table, const std::function<std::uint64_t(std::uint64_t)>& move) {
  bool wide = table.type == FourCC("co64");
  Reader r(table.fields, table.type.text());
  r.skip(4);
  std::uint32_t n = r.u32();
  r.requireEntries(n, wide ? 8 : 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t at = 8 + std::size_t(i) * (wide ? 8 : 4);
    std::uint64_t old = wide ? r.u64() : r.u32();
    std::uint64_t now = move(old);
    if (wide) {
      put64(table.fields, at, now);
    } else if (now > 0xffffffffu) {
      throw QuickTimeError("chunk offset no longer fits 32 bits");
    } else {
      put32(table.fields, at, std::uint32_t(now));
    }
  }
}

// Adds 4 bytes per entry, so it has to run before the size of moov is taken. A table that is
// already 'co64' is left alone, which lets save() run more than once.
void toCo64(Node& table) {
  if (table.type != FourCC("stco")) {
    return;
  }
  Reader r(table.fields, "stco");
  r.skip(4);
  std::uint32_t n = r.u32();
  r.requireEntries(n, 4);
  Writer w;
  w.versionFlags(0, 0).u32(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    w.u64(r.u32());
  }
  table = Node::leaf(FourCC("co64"), std::move(w).take());
}

// Writes to a new file beside the target and puts it in the target's place on commit(). Until then
// the target is untouched, and leaving without commit() removes the temporary file.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& target) : target_(target) {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      temp_ = target;
      temp_ += fmt::format(".{:08x}.partial", random());
      // O_EXCL makes the open fail if the name exists, so no other file is overwritten; that
      // failure, EEXIST, leads to another random name, up to 16 tries. Other errors end the loop
      // at once.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ < 0 && errno != EEXIST) {
        break;
      }
    }
    if (fd_ < 0) {
      throw QuickTimeError(fmt::format("cannot create {}: {}", temp_.string(), std::strerror(errno)));
    }
  }
  ~OutputFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!committed_) {
      ::unlink(temp_.c_str());
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        throw QuickTimeError(fmt::format("cannot write {}: {}", temp_.string(), std::strerror(errno)));
      }
      done += std::size_t(n);
    }
  }

  // The data is flushed to disk before the rename, so that the target name is not given to a file
  // whose contents could still be lost. If the rename fails, committed_ stays false and the
  // destructor removes the temporary file.
  void commit() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw QuickTimeError(fmt::format("cannot finish {}: {}", temp_.string(), std::strerror(errno)));
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw QuickTimeError(fmt::format("cannot replace {}: {}", target_.string(), std::strerror(errno)));
    }
    committed_ = true;
  }

 private:
  std::filesystem::path target_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

MovieEditor::MovieEditor(const std::filesystem::path& input)
    : source_(ByteSource::openFile(input)), movie_(readMovie(source_)), moov_(loadNode(source_, movie_.moov)) {}

// Replaces 'meta' in its place or appends a new one after the other children, so the positions
// kept in added_ stay right.
void MovieEditor::setMetadataText(const std::string& key, const std::string& value) {
  setMovieMetadataText(moov_, key, value);
}

// Checks the spec and builds the whole track first and changes moov_ last, so a spec that is
// refused leaves the tree as it was.
std::uint32_t MovieEditor::addTimedMetadataTrack(const TimedMetadataTrackSpec& spec) {
  if (spec.samples.empty() || spec.mediaTimescale == 0) {
    throw QuickTimeError("a metadata track needs samples and a time scale");
  }
  Node* mvhd = moov_.child(FourCC("mvhd"));
  if (!mvhd || mvhd->fields.empty()) {
    throw QuickTimeError("movie without 'mvhd'");
  }
  // Version 1 has 64-bit times and duration, which move the later fields by 12 bytes. The next
  // track id follows rate, volume, reserved bytes, matrix and preview fields, at byte 96 in
  // version 0 and 108 in version 1.
  bool v1 = mvhd->fields[0] == 1;
  std::size_t durationAt = v1 ? 24 : 16;
  std::size_t nextTrackAt = (v1 ? 32 : 20) + 4 + 2 + 10 + 36 + 24;
  if (mvhd->fields.size() < nextTrackAt + 4) {
    throw QuickTimeError("mvhd too short");
  }
  Reader r(mvhd->fields, "mvhd");
  r.seek(nextTrackAt);
  std::uint32_t trackId = r.u32();
  if (trackId == 0 || trackId == 0xffffffffu) {
    // Next-track id unknown: use one past the largest id present.
    trackId = 1;
    for (const auto& t : movie_.tracks) {
      trackId = std::max(trackId, t.trackId + 1);
    }
  }
  for (const auto& t : movie_.tracks) {
    if (t.trackId == trackId) {
      throw QuickTimeError(fmt::format("track id {} already in use", trackId));
    }
  }

  const std::uint32_t movieScale = movie_.timescale;
  double mediaSeconds = 0;
  Bytes data;
  for (const auto& s : spec.samples) {
    mediaSeconds += s.duration;
    data.insert(data.end(), s.data.begin(), s.data.end());
  }
  // The edit list and track header count in the movie's time scale, the samples in the track's
  // own. With a movie scale of 600, a start of 1.5 s and one sample of 1/30 s give 900 and 20.
  std::uint32_t emptyEdit = ticks32(spec.start, movieScale);
  std::uint32_t shown = ticks32(mediaSeconds, movieScale);
  // Summed from the rounded sample durations, as sampleTable writes them, so that 'mdhd' agrees
  // with 'stts'. Rounding the total instead could give another number.
  std::uint64_t mediaDuration = 0;
  for (const auto& s : spec.samples) {
    mediaDuration += ticks32(s.duration, spec.mediaTimescale);
  }
  if (mediaDuration > 0xffffffffu || std::uint64_t(emptyEdit) + shown > 0xffffffffu) {
    throw QuickTimeError("metadata track too long");
  }

  Writer hdlr;
  hdlr.versionFlags(0, 0).fourcc(FourCC("mhlr")).fourcc(FourCC("meta")).zeros(12).u8(0);
  Writer nmhd;
  nmhd.versionFlags(0, 0);
  Writer urlEntry;
  urlEntry.versionFlags(0, 1);
  Writer dref;
  dref.versionFlags(0, 0).u32(1);
  Node dinf = Node::branch(
      FourCC("dinf"),
      {Node::branch(FourCC("dref"), {Node::leaf(FourCC("url "), std::move(urlEntry).take())}, std::move(dref).take())});
  Node minf = Node::branch(FourCC("minf"), {Node::leaf(FourCC("nmhd"), std::move(nmhd).take()), std::move(dinf),
                                             sampleTable(mebxDescription(spec.keys), spec.samples, spec.mediaTimescale)});
  // The new track was made with the movie: it carries the movie header's times.
  Node mdia = Node::branch(FourCC("mdia"),
                           {mediaHeader(spec.mediaTimescale, std::uint32_t(mediaDuration), movie_.times),
                            Node::leaf(FourCC("hdlr"), std::move(hdlr).take()), std::move(minf)});
  std::uint32_t trackDuration = emptyEdit + shown;
  Node trak = Node::branch(FourCC("trak"),
                           {trackHeader(trackId, trackDuration, movie_.times), editList(emptyEdit, shown), std::move(mdia)});

  // New tracks go after the last existing one, before any udta/meta that follows.
  std::size_t at = moov_.children.size();
  for (std::size_t i = 0; i < moov_.children.size(); ++i) {
    if (moov_.children[i].type == FourCC("trak")) {
      at = i + 1;
    }
  }
  moov_.children.insert(moov_.children.begin() + std::ptrdiff_t(at), std::move(trak));
  for (auto& a : added_) {
    if (a.moovChild >= at) {
      ++a.moovChild;
    }
  }
  added_.push_back({at, std::move(data)});

  mvhd = moov_.child(FourCC("mvhd"));  // the insertion may have moved it
  put32(mvhd->fields, nextTrackAt, trackId + 1);
  std::uint64_t movieDuration = 0;
  {
    Reader d(mvhd->fields, "mvhd");
    d.seek(durationAt);
    movieDuration = v1 ? d.u64() : d.u32();
  }
  // The movie's duration is raised to cover the new track and is not shortened.
  if (trackDuration > movieDuration) {
    if (v1) {
      put64(mvhd->fields, durationAt, trackDuration);
    } else {
      put32(mvhd->fields, durationAt, trackDuration);
    }
  }
  movie_.nextTrackId = trackId + 1;
  return trackId;
}

void MovieEditor::save(const std::filesystem::path& output) {
  // Chunk offsets of the added tracks are relative to their data; decide their width
  // before sizing the moov, as it changes the size.
  std::uint64_t addedBytes = 0;
  for (const auto& a : added_) {
    addedBytes += a.data.size();
  }
  const std::uint64_t oldSize = source_.size();
  // An upper bound on the new file's size: the old moov is still counted in oldSize, and 16 is the
  // larger 'mdat' header. If it fits 32 bits, so do the added offsets. The tables of existing
  // tracks are not widened; moveChunkOffsets throws if an offset outgrows its field.
  if (oldSize + addedBytes + moov_.serializedSize() + 16 > 0xffffffffu) {
    for (auto& a : added_) {
      forEachChunkTable(moov_.children[a.moovChild], toCo64);
    }
  }
  const std::uint64_t newMoovSize = moov_.serializedSize();
  const Atom& oldMoov = movie_.moov;
  const std::int64_t delta = std::int64_t(newMoovSize) - std::int64_t(oldMoov.size);

  std::vector<bool> isAdded(moov_.children.size(), false);
  for (const auto& a : added_) {
    isAdded[a.moovChild] = true;
  }
  // The offsets are made absolute in a copy, so moov_ keeps the relative ones and a second save()
  // starts from them again.
  Node moov = moov_;
  for (std::size_t i = 0; i < moov.children.size(); ++i) {
    if (moov.children[i].type != FourCC("trak") || isAdded[i]) {
      continue;
    }
    forEachChunkTable(moov.children[i], [&](Node& table) {
      moveChunkOffsets(table, [&](std::uint64_t o) -> std::uint64_t {
        // With an old moov from 1000 to 1500 and a new one of 800 bytes, delta is 300: offset 2000
        // becomes 2300, offset 40 stays and 1200 is refused.
        if (o >= oldMoov.end()) {
          return std::uint64_t(std::int64_t(o) + delta);
        }
        if (o >= oldMoov.offset) {
          throw QuickTimeError("a chunk offset points into the movie header");
        }
        return o;
      });
    });
  }
  const std::uint64_t mdatHeader = addedBytes + 8 <= 0xffffffffu ? 8 : 16;
  // The new 'mdat' follows the copied input, whose length changed by delta. For an input of 10,000
  // bytes, delta 300 and a header of 8, the first added data starts at 10,308. The data is written
  // below in the order of added_, which these offsets rely on.
  std::uint64_t dataAt = std::uint64_t(std::int64_t(oldSize) + delta) + mdatHeader;
  for (const auto& a : added_) {
    const std::uint64_t base = dataAt;
    forEachChunkTable(moov.children[a.moovChild],
                      [&](Node& table) { moveChunkOffsets(table, [&](std::uint64_t o) { return o + base; }); });
    dataAt += a.data.size();
  }
  Bytes moovBytes = serialize(moov);
  // delta was worked out from this size, so a difference would make the shifted offsets wrong.
  if (moovBytes.size() != newMoovSize) {
    throw QuickTimeError("movie header changed size while being written");
  }

  OutputFile out(output);
  Bytes buffer;
  for (const Atom& atom : movie_.topLevel) {
    if (atom.offset == oldMoov.offset) {
      out.write(moovBytes);
      continue;
    }
    std::uint64_t pos = atom.offset;
    // An atom whose size field is 0 ran to the end of the file; with data appended after it,
    // it needs its real size.
    std::array<std::uint8_t, 4> sizeField{};
    source_.read(pos, sizeField);
    if (!added_.empty() && sizeField == std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
      if (atom.size > 0xffffffffu) {
        throw QuickTimeError("a final atom of more than 4 GiB cannot be given its size");
      }
      // Replaces the 4 size bytes and copies the rest from the type on. The atom keeps its length,
      // so the offsets worked out above hold.
      Bytes header(4);
      put32(header, 0, std::uint32_t(atom.size));
      out.write(header);
      pos += 4;
    }
    while (pos < atom.end()) {
      std::uint64_t n = std::min<std::uint64_t>(atom.end() - pos, 1u << 20);
      buffer.resize(n);
      source_.read(pos, buffer);
      out.write(buffer);
      pos += n;
    }
  }
  if (!added_.empty()) {
    Writer header;
    if (mdatHeader == 8) {
      header.u32(std::uint32_t(addedBytes + 8)).fourcc(FourCC("mdat"));
    } else {
      // Size 1 says that the real size follows the type as 64 bits. That size includes the header,
      // here 16 bytes.
      header.u32(1).fourcc(FourCC("mdat")).u64(addedBytes + 16);
    }
    out.write(header.data());
    for (const auto& a : added_) {
      out.write(a.data);
    }
  }
  out.commit();
}

}  // namespace tessel::quicktime
