#include "platform/quicktime/atom-buffer.h"

#include <limits>

namespace tessel::quicktime::buffer {
namespace {

[[noreturn]] void fail(const char* what) { throw QuickTimeError(what); }

}  // namespace

std::int64_t number(ByteView d, std::int64_t o, std::int64_t n) {
  if (n < 0 || n > 8 || o < 0 || o > std::int64_t(d.size()) || n > std::int64_t(d.size()) - o) {
    fail("read outside the atom");
  }
  std::uint64_t v = 0;
  for (std::int64_t i = 0; i < n; ++i) v = v << 8 | d[std::size_t(o + i)];
  if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) fail("value too large");
  return std::int64_t(v);
}

std::vector<BufferAtom> atoms(ByteView d, std::int64_t start) {
  std::vector<BufferAtom> out;
  const std::int64_t length = std::int64_t(d.size());
  std::int64_t p = start < 0 ? 0 : start;
  while (p < length) {
    if (length - p < 8) fail("stray bytes after the atoms");
    std::int64_t size = number(d, p, 4);
    std::int64_t header = 8;
    if (size == 1) {
      size = number(d, p + 8, 8);
      header = 16;
    }
    if (size == 0) size = length - p;
    if (size < header || size > length - p) fail("atom size out of range");
    BufferAtom atom;
    atom.key.assign(reinterpret_cast<const char*>(d.data()) + p + 4, 4);
    atom.data.assign(d.begin() + p, d.begin() + p + size);
    atom.offset = p;
    atom.header = header;
    out.push_back(std::move(atom));
    if (out.size() > kMaxSiblings) fail("too many atoms");
    p += size;
  }
  return out;
}

Bytes child(ByteView d, std::string_view type, std::int64_t start) {
  Bytes found;
  int count = 0;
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
  Bytes stbl = child(child(child(trak, "mdia", 8), "minf", 8), "stbl", 8);
  Bytes stsz = child(stbl, "stsz", 8);
  Bytes stsc = child(stbl, "stsc", 8);

  std::int64_t count = number(stsz, 16, 4);
  std::int64_t fixed = number(stsz, 12, 4);
  if (count <= 0 || count > maxSamples) fail("sample count out of range");
  std::vector<std::int64_t> sizes;
  for (std::int64_t i = 0; i < count; ++i) sizes.push_back(fixed != 0 ? fixed : number(stsz, 20 + 4 * i, 4));

  std::int64_t m = number(stsc, 12, 4);
  if (m <= 0 || m > maxSamples || std::int64_t(stsc.size()) != 16 + 12 * m) fail("bad sample-to-chunk table");
  struct Run { std::int64_t first, perChunk; };
  std::vector<Run> runs;
  for (std::int64_t j = 0; j < m; ++j) {
    Run run{number(stsc, 16 + 12 * j, 4), number(stsc, 20 + 12 * j, 4)};
    if ((j == 0 && run.first != 1) || run.perChunk < 1 || number(stsc, 24 + 12 * j, 4) != 1) {
      fail("bad sample-to-chunk entry");
    }
    runs.push_back(run);
  }

  std::vector<BufferAtom> offsetTables;
  for (auto& atom : atoms(stbl, 8)) {
    if (atom.key == "stco" || atom.key == "co64") offsetTables.push_back(std::move(atom));
  }
  if (offsetTables.size() != 1) fail("missing or repeated chunk offsets");
  const Bytes& co = offsetTables[0].data;
  std::int64_t width = offsetTables[0].key == "co64" ? 8 : 4;
  std::int64_t k = number(co, 12, 4);
  if (k <= 0 || k > maxSamples || std::int64_t(co.size()) != 16 + k * width) fail("bad chunk offset table");

  // Where each top-level media data atom lies; sample bytes are taken from the file itself.
  struct Span { std::int64_t offset, header, size; };
  std::vector<Span> mdats;
  {
    const std::int64_t length = std::int64_t(file.size());
    std::int64_t p = 0;
    while (p < length) {
      if (length - p < 8) fail("stray bytes after the atoms");
      std::int64_t size = number(file, p, 4), header = 8;
      if (size == 1) {
        size = number(file, p + 8, 8);
        header = 16;
      }
      if (size == 0) size = length - p;
      if (size < header || size > length - p) fail("atom size out of range");
      if (std::string_view(reinterpret_cast<const char*>(file.data()) + p + 4, 4) == "mdat") {
        mdats.push_back(Span{p, header, size});
      }
      p += size;
    }
  }

  std::vector<Bytes> out;
  for (std::int64_t c = 0; c < k; ++c) {
    std::int64_t position = number(co, 16 + c * width, width);
    const Run* run = nullptr;
    for (const auto& r : runs) {
      if (r.first <= c + 1) run = &r;
    }
    if (!run) fail("chunk without a sample-to-chunk entry");
    for (std::int64_t s = 0; s < run->perChunk; ++s) {
      auto i = std::int64_t(out.size());
      if (i >= count) fail("more samples in chunks than sizes");
      std::int64_t size = sizes[std::size_t(i)];
      if (size <= 0) fail("empty sample");
      bool inside = false;
      for (const auto& m : mdats) {
        inside = inside || (position >= m.offset + m.header && size <= m.offset + m.size - position);
      }
      if (!inside) fail("sample outside the media data");
      out.emplace_back(file.begin() + position, file.begin() + position + size);
      position += size;
    }
  }
  if (std::int64_t(out.size()) != count) fail("sample count mismatch");
  return out;
}

Bytes be(std::int64_t v, int n) {
  Bytes out(std::size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) {
    int shift = 8 * (n - 1 - i);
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
  Bytes sizes = join({be(0, 4), be(0, 4), be(n, 4)});
  for (const auto& s : samples) sizes = join({sizes, be(std::int64_t(s.size()), 4)});
  Bytes stco = box("stco", join({be(0, 4), be(1, 4), be(offset, 4)}));
  return box("stbl", join({stsd, stts(durations), stsc, box("stsz", sizes), stco}));
}

Bytes edit(std::int64_t duration, std::int64_t empty) {
  Bytes payload = join({be(0, 4), be(empty != 0 ? 2 : 1, 4)});
  if (empty != 0) payload = join({payload, be(empty, 4), be(-1, 4), be(1, 2), be(0, 2)});
  payload = join({payload, be(duration, 4), be(0, 4), be(1, 2), be(0, 2)});
  return box("edts", box("elst", payload));
}

}  // namespace tessel::quicktime::buffer
