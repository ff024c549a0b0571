// The in-memory atom road: bounds of every read, the written atoms' exact bytes, the
// sample-table reader over the table shapes real encoders write, and the property list.
#include <gtest/gtest.h>

#include <limits>

#include "platform/quicktime/atom-buffer.h"
#include "platform/quicktime/binary-plist.h"

using namespace tessel::quicktime;
using namespace tessel::quicktime::buffer;

namespace {

Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(std::uint8_t(v));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A track whose sample table is the given stsz/stsc/offset atoms, with one sample
// description and a duration for each sample the stsz counts.
Bytes track(const Bytes& stsz, const Bytes& stsc, const Bytes& offsets) {
  // Four bytes of version and flags, a count of 1, then one description of 16 bytes: its header
  // and 8 zero bytes.
  Bytes stsd = box("stsd", join({be(0, 4), be(1, 4), box("mp4v", Bytes(8, 0))}));
  // The count is read back from offset 16 of the finished stsz, after 8 bytes of header, 4 of
  // version and flags and 4 of fixed size. The durations thus agree with the declared count in the
  // broken cases too.
  Bytes durations = box("stts", join({be(0, 4), be(1, 4), be(number(stsz, 16, 4), 4), be(1, 4)}));
  return box("trak", box("mdia", box("minf", box("stbl", join({stsd, durations, stsz, stsc, offsets})))));
}

// `count` is written as given and not taken from `each`, so a table can claim 60 samples and list
// two. A `fixed` of 0 means that the sizes are listed one by one.
Bytes sizes(std::int64_t fixed, const std::vector<std::int64_t>& each, std::int64_t count) {
  Bytes p = join({be(0, 4), be(fixed, 4), be(count, 4)});
  for (auto s : each) p = join({p, be(s, 4)});
  return box("stsz", p);
}

// Each run holds its first chunk, counted from 1, the samples in each chunk and the sample
// description. It holds until the next run's first chunk.
Bytes chunkRuns(const std::vector<std::array<std::int64_t, 3>>& runs) {
  Bytes p = join({be(0, 4), be(std::int64_t(runs.size()), 4)});
  for (auto r : runs) p = join({p, be(r[0], 4), be(r[1], 4), be(r[2], 4)});
  return box("stsc", p);
}

// `wide` changes the atom's name and the width of its entries together, since a reader learns the
// width from the name.
Bytes chunkOffsets(const std::vector<std::int64_t>& offsets, bool wide = false) {
  Bytes p = join({be(0, 4), be(std::int64_t(offsets.size()), 4)});
  for (auto o : offsets) p = join({p, be(o, wide ? 8 : 4)});
  return box(wide ? "co64" : "stco", p);
}

}  // namespace

TEST(AtomBuffer, NumbersAreBoundsChecked) {
  Bytes eight(8, 0xFF);
  // All nine bytes are there, so it is the width that is refused.
  EXPECT_THROW(number(Bytes(9, 0), 0, 9), QuickTimeError);
  EXPECT_THROW(number(eight, -1, 1), QuickTimeError);
  EXPECT_THROW(number(eight, 8, 1), QuickTimeError);
  // Eight 0xFF bytes are above the signed 64-bit maximum and must throw, not come back as -1.
  EXPECT_THROW(number(eight, 0, 8), QuickTimeError);
  Bytes largest = hex({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(number(largest, 0, 8), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(number(eight, 3, 0), 0);
  // Position 8 is just past the last byte: reading nothing there is allowed, while reading one
  // byte throws.
  EXPECT_EQ(number(eight, 8, 0), 0);
}

TEST(AtomBuffer, ParsesSiblingAtoms) {
  EXPECT_TRUE(atoms(Bytes{}, 0).empty());
  Bytes free = box("free", Bytes{});
  EXPECT_EQ(free, join({hex({0, 0, 0, 8}), text("free")}));
  // The second argument is where parsing starts; starting exactly at the end gives an empty list.
  EXPECT_TRUE(atoms(free, 8).empty());
  // The five bytes left over are too few for an 8-byte header.
  EXPECT_THROW(atoms(join({free, Bytes(5, 0)}), 0), QuickTimeError);

  // A size of 0 means that the atom runs to the end of the data: 8 bytes of header and 3 of
  // content make the 11 expected below, so `data` includes the header.
  Bytes toEnd = join({free, hex({0, 0, 0, 0}), text("mdat"), Bytes(3, 7)});
  auto list = atoms(toEnd, 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].key, "mdat");
  EXPECT_EQ(list[1].offset, 8);
  EXPECT_EQ(list[1].data.size(), 11u);

  // A size of 1 means that the real size follows the name in 8 bytes: 4 + 4 + 8 of header and 8 of
  // content make 24.
  Bytes extended = join({hex({0, 0, 0, 1}), text("mdat"), be(24, 8), Bytes(8, 1)});
  auto big = atoms(extended, 0);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].header, 16);
  // A size of 7 is smaller than the header itself, and the 9 in the next check reaches one byte
  // past the data.
  EXPECT_THROW(atoms(join({hex({0, 0, 0, 7}), text("free")}), 0), QuickTimeError);
  EXPECT_THROW(atoms(join({hex({0, 0, 0, 9}), text("free")}), 0), QuickTimeError);
}

TEST(AtomBuffer, ChildMustBeUnique) {
  Bytes parent = box("moov", join({box("mvhd", Bytes(4, 0)), box("trak", box("mvhd", Bytes{})), box("udta", {})}));
  // The 12 bytes are the 8-byte header and 4 of content, so child returns the whole atom. The 8
  // passed in skips the parent's own header.
  EXPECT_EQ(child(parent, "mvhd", 8).size(), 12u);  // the nested one does not count
  EXPECT_THROW(child(parent, "meta", 8), QuickTimeError);
  Bytes twice = box("moov", join({box("trak", Bytes{}), box("trak", Bytes{})}));
  EXPECT_THROW(child(twice, "trak", 8), QuickTimeError);
}

TEST(AtomBuffer, WritesExactBytes) {
  EXPECT_EQ(be(600, 4), hex({0x00, 0x00, 0x02, 0x58}));
  EXPECT_EQ(be(-1, 4), hex({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(be(1, 2), hex({0x00, 0x01}));
  EXPECT_EQ(le(3, 4), hex({0x03, 0x00, 0x00, 0x00}));

  // Sixty equal durations fold into one run of count 0x3C and duration 0x0A, which makes the atom
  // 8 + 4 + 4 + 8 = 0x18 bytes.
  EXPECT_EQ(stts(std::vector<std::int64_t>(60, 10)),
            join({hex({0, 0, 0, 0x18}), text("stts"), hex({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x3C, 0, 0, 0, 0x0A})}));
  EXPECT_EQ(stts({1}), box("stts", join({be(0, 4), be(1, 4), be(1, 4), be(1, 4)})));
  EXPECT_EQ(stts({10, 10, 20}), box("stts", join({be(0, 4), be(2, 4), be(2, 4), be(10, 4), be(1, 4), be(20, 4)})));

  Bytes stsd = box("stsd", be(0, 8));
  Bytes table = sampleTable(stsd, {Bytes(105, 1)}, {1}, 1000);
  EXPECT_EQ(child(table, "stsd", 8), stsd);
  EXPECT_EQ(child(table, "stsc", 8), box("stsc", join({be(0, 4), be(1, 4), be(1, 4), be(1, 4), be(1, 4)})));
  // The fixed size is 0 and the 105 is listed, even though there is only one sample.
  EXPECT_EQ(child(table, "stsz", 8), box("stsz", join({be(0, 4), be(0, 4), be(1, 4), be(105, 4)})));
  EXPECT_EQ(child(table, "stco", 8), box("stco", join({be(0, 4), be(1, 4), be(1000, 4)})));

  Bytes plain = edit(600, 0);
  EXPECT_EQ(plain.size(), 36u);
  // The 36 bytes are two headers of 8, version and flags, the entry count, and one entry of 12.
  EXPECT_EQ(plain, box("edts", box("elst", join({be(0, 4), be(1, 4), be(600, 4), be(0, 4), be(1, 2), be(0, 2)}))));
  Bytes delayed = edit(1, 290);
  EXPECT_EQ(delayed.size(), 48u);
  // The delay adds an entry of 12 bytes in front, at 8 + 8 + 4 + 4 = 24. Its media time of -1
  // marks an empty edit, so nothing plays for 290 units.
  EXPECT_EQ(Bytes(delayed.begin() + 24, delayed.begin() + 36),
            join({be(290, 4), be(-1, 4), be(1, 2), be(0, 2)}));
}

TEST(AtomBuffer, ReadsSamplesThroughTheirTables) {
  // File: ftyp (16), mdat with 60 samples of 3 bytes from 24.
  Bytes media;
  // Each sample is filled with its own index, so a wrong offset or order shows in the bytes.
  for (int i = 0; i < 60; ++i) media = join({media, Bytes(3, std::uint8_t(i))});
  Bytes file = join({box("ftyp", be(0, 8)), box("mdat", media)});
  std::vector<std::int64_t> eachOffset;
  for (int i = 0; i < 60; ++i) eachOffset.push_back(24 + 3 * i);

  auto one = samples(file, track(sizes(3, {}, 60), chunkRuns({{1, 60, 1}}), chunkOffsets({24})), 60);
  ASSERT_EQ(one.size(), 60u);
  EXPECT_EQ(one[59], Bytes(3, 59));
  auto each = samples(file, track(sizes(3, {}, 60), chunkRuns({{1, 1, 1}}), chunkOffsets(eachOffset)), 60);
  EXPECT_EQ(each, one);
  // The same samples as two chunks of 30, with listed sizes and 8-byte offsets: the second chunk
  // starts at 24 + 30 * 3 = 114.
  auto wide = samples(file, track(sizes(0, std::vector<std::int64_t>(60, 3), 60), chunkRuns({{1, 30, 1}, {2, 30, 1}}),
                                  chunkOffsets({24, 114}, true)), 60);
  EXPECT_EQ(wide, one);

  // The media fills bytes 24 to 203. Offset 20 falls in the mdat header, and offset 25 would end
  // the last sample one byte past the file. One chunk of 59 leaves a sample without a place, and
  // 61 chunks of one hold a sample too many.
  struct Case {
    const char* name;
    Bytes trak;
  } broken[] = {
      {"61 samples", track(sizes(3, {}, 61), chunkRuns({{1, 61, 1}}), chunkOffsets({24}))},
      {"no samples", track(sizes(3, {}, 0), chunkRuns({{1, 1, 1}}), chunkOffsets({24}))},
      {"inside the mdat header", track(sizes(3, {}, 60), chunkRuns({{1, 60, 1}}), chunkOffsets({20}))},
      {"past the mdat", track(sizes(3, {}, 60), chunkRuns({{1, 60, 1}}), chunkOffsets({25}))},
      {"too few in chunks", track(sizes(3, {}, 60), chunkRuns({{1, 59, 1}}), chunkOffsets({24}))},
      {"too many in chunks", track(sizes(3, {}, 60), chunkRuns({{1, 1, 1}}), chunkOffsets(std::vector<std::int64_t>(61, 24)))},
      {"second description", track(sizes(3, {}, 60), chunkRuns({{1, 60, 2}}), chunkOffsets({24}))},
      {"first run not chunk 1", track(sizes(3, {}, 60), chunkRuns({{2, 60, 1}}), chunkOffsets({24}))},
      {"zero-size sample", track(sizes(0, std::vector<std::int64_t>(60, 0), 60), chunkRuns({{1, 60, 1}}), chunkOffsets({24}))},
      {"stsz shorter than its count", track(sizes(0, {3, 3}, 60), chunkRuns({{1, 60, 1}}), chunkOffsets({24}))},
      {"two offset tables", track(sizes(3, {}, 60), chunkRuns({{1, 60, 1}}), join({chunkOffsets({24}), chunkOffsets({24}, true)}))},
  };
  for (const auto& c : broken) {
    EXPECT_THROW(samples(file, c.trak, 60), QuickTimeError) << c.name;
  }
}

TEST(BinaryPlist, WritesTheOneEntryDictionary) {
  Bytes plist = binaryPlist(PlistValue::Dictionary{{"LivePhotoMetadataSetupDataVersion", 1}});
  // The dictionary at 8 points to objects 1 and 2, the key at 11 has its length 0x21 = 33 spelled
  // out, and the integer is at 47 (0x2F). The offset table follows at 49, with 3 entries of one
  // byte, then a 32-byte trailer: 49 + 3 + 32 = 84.
  Bytes expected = join({text("bplist00"), hex({0xD1, 0x01, 0x02, 0x5F, 0x10, 0x21}),
                         text("LivePhotoMetadataSetupDataVersion"), hex({0x10, 0x01, 0x08, 0x0B, 0x2F}),
                         Bytes(6, 0), hex({1, 1}), be(3, 8), be(0, 8), be(49, 8)});
  EXPECT_EQ(plist, expected);
  EXPECT_EQ(plist.size(), 84u);
  EXPECT_EQ(binaryPlist(PlistValue::Dictionary{{"LivePhotoMetadataSetupDataVersion", 1}}), plist);
}

TEST(BinaryPlist, WidensAndRejects) {
  Bytes wide = binaryPlist(PlistValue::Dictionary{{"b", 70000}, {"a", "é"}});
  // keys in order "a", "b"; the UTF-16 text and the 4-byte integer
  EXPECT_EQ(Bytes(wide.begin() + 8, wide.begin() + 13), hex({0xD2, 0x01, 0x02, 0x03, 0x04}));
  // Bytes 13 to 16 hold the two one-letter keys. The accented letter is not ASCII, so it is stored
  // as one UTF-16 unit, 00E9.
  EXPECT_EQ(Bytes(wide.begin() + 17, wide.begin() + 20), hex({0x61, 0x00, 0xE9}));
  // 70000 is 0x11170, too large for two bytes, so the integer takes four.
  EXPECT_EQ(Bytes(wide.begin() + 20, wide.begin() + 25), hex({0x12, 0x00, 0x01, 0x11, 0x70}));
  // A lead byte without its continuation is not valid UTF-8; the next check encodes the surrogate
  // D800, which UTF-8 forbids.
  EXPECT_THROW(binaryPlist(PlistValue(std::string("\xC3"))), QuickTimeError);
  EXPECT_THROW(binaryPlist(PlistValue(std::string("\xED\xA0\x80"))), QuickTimeError);
}
