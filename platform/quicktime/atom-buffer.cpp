/*
 * Copies atoms and track samples out of a movie held in memory, and builds new atoms from
 * big-endian fields. Parsing is left to the shared readers, which work on views of the caller's
 * bytes, while the results are copies. On the writing side `be` makes the fields, `join` strings
 * them together and `box` puts the header in front, so nested atoms are built from the inside out.
 * Nothing is kept between calls.
 */
#include "platform/quicktime/atom-buffer.h"

#include <algorithm>
#include <limits>

#include "platform/quicktime/movie.h"

namespace tessel::quicktime::buffer {
namespace {

[[noreturn]] void fail(const char* what) { throw QuickTimeError(what); }

}  // namespace

std::int64_t number(ByteView d, std::int64_t o, std::int64_t n) {
  // A negative offset has to be refused before the cast below turns it into a huge one. More than
  // eight bytes would push the first ones out of `v`.
  if (n < 0 || n > 8 || o < 0) fail("read outside the atom");
  Reader r(d);
  r.seek(std::size_t(o));
  std::uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits: 01 02 gives 1 × 256 + 2 = 258. With n = 0
  // the result is 0.
  for (std::uint8_t b : r.take(std::size_t(n))) v = v << 8 | b;
  if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) fail("value too large");
  return std::int64_t(v);
}

std::vector<BufferAtom> atoms(ByteView d, std::int64_t start) {
  // A start outside the buffer is clamped, so one past the end gives an empty range.
  const auto begin = std::uint64_t(std::clamp<std::int64_t>(start, 0, std::int64_t(d.size())));
  std::vector<BufferAtom> out;
  for (const Atom& a : parseAtoms(ByteSource::view(d), begin, d.size())) {
    BufferAtom atom;
    // The type follows the 32-bit size field even when a 64-bit size comes after it, so +4 holds
    // for every header form.
    atom.key.assign(reinterpret_cast<const char*>(d.data()) + a.offset + 4, 4);
    atom.data.assign(d.begin() + std::ptrdiff_t(a.offset), d.begin() + std::ptrdiff_t(a.end()));
    atom.offset = std::int64_t(a.offset);
    atom.header = a.headerSize;
    out.push_back(std::move(atom));
  }
  return out;
}

Bytes child(ByteView d, std::string_view type, std::int64_t start) {
  Bytes found;
  int count = 0;
  // The loop goes on after a match, since only a full pass can show that the type is repeated.
  for (auto& atom : atoms(d, start)) {
    if (atom.key == type) {
      ++count;
      found = std::move(atom.data);
    }
  }
  if (count != 1) fail("missing or repeated atom");
  return found;
}

std::vector<Bytes> samples(ByteView file, ByteView trak, std::int64_t maxSamples) {
  const ByteSource movie = ByteSource::view(file);
  const ByteSource tables = ByteSource::view(trak);
  const auto top = topLevelAtoms(tables);
  if (top.size() != 1) fail("not one track atom");
  // The tables sit in a buffer of their own, but their chunk offsets point into the movie, hence
  // the movie's size here.
  const auto table = readSamples(tables, top.front(), movie.size());
  if (table.empty() || std::int64_t(table.size()) > maxSamples) fail("sample count out of range");

  // Where each top-level media data atom's payload lies; every sample must be inside one.
  std::vector<Atom> mdats;
  for (const Atom& a : topLevelAtoms(movie)) {
    if (a.type == FourCC("mdat")) mdats.push_back(a);
  }
  std::vector<Bytes> out;
  out.reserve(table.size());
  for (const Sample& s : table) {
    if (s.descriptionIndex != 1) fail("sample of a second description");
    if (s.size == 0) fail("empty sample");
    const bool inside = std::any_of(mdats.begin(), mdats.end(), [&](const Atom& m) {
      return s.offset >= m.payloadOffset() && s.size <= m.end() - s.offset;
    });
    if (!inside) fail("sample outside the media data");
    out.push_back(readSampleData(movie, s, std::numeric_limits<std::uint32_t>::max()));
  }
  return out;
}

Bytes be(std::int64_t v, int n) {
  Bytes out(std::size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) {
    int shift = 8 * (n - 1 - i);
    // Shifting a 64-bit value by 64 or more is undefined, so bytes beyond the eighth are filled
    // with the sign instead.
    out[std::size_t(i)] = shift >= 64 ? (v < 0 ? 0xFF : 0) : std::uint8_t(v >> shift);
  }
  return out;
}

Bytes le(std::uint64_t v, int n) {
  Bytes out(std::size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n && i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (8 * i));
  return out;
}

Bytes box(std::string_view type, ByteView payload) {
  // The size counts the four size bytes and four type bytes, so `type` must be four characters
  // long.
  Bytes out = be(std::int64_t(payload.size()) + 8, 4);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes stts(const std::vector<std::int64_t>& durations) {
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  for (auto d : durations) {
    // Only neighbours are merged: 30, 30, 20, 30 becomes (2, 30), (1, 20), (1, 30).
    if (!entries.empty() && entries.back().second == d) {
      ++entries.back().first;
    } else {
      entries.emplace_back(1, d);
    }
  }
  Bytes payload = join({be(0, 4), be(std::int64_t(entries.size()), 4)});
  for (auto [count, delta] : entries) payload = join({payload, be(count, 4), be(delta, 4)});
  return box("stts", payload);
}

Bytes sampleTable(ByteView stsd, const std::vector<Bytes>& samples, const std::vector<std::int64_t>& durations,
                  std::int64_t offset) {
  auto n = std::int64_t(samples.size());
  Bytes stsc = box("stsc", join({be(0, 4), be(1, 4), be(1, 4), be(n, 4), be(1, 4)}));
  // The second field is the common sample size; 0 there means that one size per sample follows.
  Bytes sizes = join({be(0, 4), be(0, 4), be(n, 4)});
  for (const auto& s : samples) sizes = join({sizes, be(std::int64_t(s.size()), 4)});
  Bytes stco = box("stco", join({be(0, 4), be(1, 4), be(offset, 4)}));
  return box("stbl", join({stsd, stts(durations), stsc, box("stsz", sizes), stco}));
}

Bytes edit(std::int64_t duration, std::int64_t empty) {
  Bytes payload = join({be(0, 4), be(empty != 0 ? 2 : 1, 4)});
  // Media time −1 marks the empty edit, and it comes first to delay the media. Edit(2000, 500)
  // writes (500, −1) and then (2000, 0).
  if (empty != 0) payload = join({payload, be(empty, 4), be(-1, 4), be(1, 2), be(0, 2)});
  payload = join({payload, be(duration, 4), be(0, 4), be(1, 2), be(0, 2)});
  return box("edts", box("elst", payload));
}

}  // namespace tessel::quicktime::buffer
