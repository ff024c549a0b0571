// In-memory tests of the atom toolkit: parsing, bounds, tree round trips, sample tables,
// metadata items and timed metadata descriptions, and hostile tables.
#include <gtest/gtest.h>

#include "platform/quicktime/atom-writer.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"

namespace tessel::quicktime {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes be32(std::uint32_t v) { return Writer().u32(v).data(); }

// Each row gives the bytes and the atom sizes expected from them, headers included, or says that
// the parse must be refused.
TEST(AtomParse, SplitsSiblingsAndHonoursSizeForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::uint64_t> sizes;  // empty with `fails`
    bool fails;
  };
  // A size field of 1 sends the reader to the 64-bit size after the type. That size is 24: a
  // 16-byte header and 8 bytes of payload.
  Bytes extended = cat({be32(1), Writer().fourcc(FourCC("mdat")).u64(24).zeros(8).data()});
  // The refused rows each break one bound. Five stray bytes cannot hold an 8-byte header; size 7
  // is smaller than the header it counts; 100 is claimed where 8 bytes exist; 15 is below the 16
  // bytes of an extended header. The all-ones size would wrap around if it were simply added to an
  // offset. In the size 0 row, 4 + 4 + 5 bytes remain, hence 13.
  std::vector<Case> cases = {
      {"empty", {}, {}, false},
      {"two atoms", cat({box(FourCC("free"), Bytes{}), box(FourCC("skip"), Bytes{1, 2})}), {8, 10}, false},
      {"size 0 runs to the end", cat({box(FourCC("free"), Bytes{}), be32(0), Writer().fourcc(FourCC("mdat")).zeros(5).data()}), {8, 13}, false},
      {"extended size", extended, {24}, false},
      {"five stray bytes", cat({box(FourCC("free"), Bytes{}), Bytes{0, 0, 0, 9, 'x'}}), {}, true},
      {"size below header", cat({be32(7), Writer().fourcc(FourCC("free")).data()}), {}, true},
      {"size past the end", cat({be32(100), Writer().fourcc(FourCC("free")).data()}), {}, true},
      {"extended size below 16", cat({be32(1), Writer().fourcc(FourCC("mdat")).u64(15).data()}), {}, true},
      {"extended size truncated", cat({be32(1), Writer().fourcc(FourCC("mdat")).u32(0).data()}), {}, true},
      {"huge extended size", cat({be32(1), Writer().fourcc(FourCC("mdat")).u64(~0ull).data()}), {}, true},
  };
  for (const auto& c : cases) {
    auto source = ByteSource::view(c.bytes);
    if (c.fails) {
      EXPECT_THROW(topLevelAtoms(source), QuickTimeError) << c.name;
      continue;
    }
    auto atoms = topLevelAtoms(source);
    ASSERT_EQ(atoms.size(), c.sizes.size()) << c.name;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      EXPECT_EQ(atoms[i].size, c.sizes[i]) << c.name;
    }
  }
  auto atoms = topLevelAtoms(ByteSource::view(extended));
  EXPECT_EQ(atoms[0].headerSize, 16u);
  // The payload starts after the long header: 24 − 16 = 8.
  EXPECT_EQ(atoms[0].payloadSize(), 8u);
}

// A copy cut short: the atoms it holds whole come back, the one it holds part of and what
// would follow do not; a size no atom can have is still refused.
TEST(AtomParse, BeforeACutTheWholeAtomsComeBack) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::uint64_t> sizes;  // empty with `fails`
    bool fails;
  };
  const Bytes free = box(FourCC("free"), Bytes{});
  // The second atom of the first cut row claims 100 bytes but has 28, so only the 8-byte 'free' is
  // returned. Size 7 differs from the cuts: no further bytes could make it valid, so it throws
  // even here.
  const std::vector<Case> cases = {
      {"whole", cat({free, box(FourCC("skip"), Bytes{1, 2})}), {8, 10}, false},
      {"cut inside the second", cat({free, be32(100), Writer().fourcc(FourCC("mdat")).zeros(20).data()}), {8}, false},
      {"cut inside a header", cat({free, Bytes{0, 0, 0, 9, 'x'}}), {8}, false},
      {"cut inside an extended size", cat({free, be32(1), Writer().fourcc(FourCC("mdat")).u32(0).data()}), {8}, false},
      {"size below header", cat({free, be32(7), Writer().fourcc(FourCC("free")).data()}), {}, true},
  };
  for (const auto& c : cases) {
    auto source = ByteSource::view(c.bytes);
    if (c.fails) {
      EXPECT_THROW(topLevelAtomsBeforeCut(source), QuickTimeError) << c.name;
      continue;
    }
    // The sizes are gathered first so that one comparison covers both their number and their
    // order.
    std::vector<std::uint64_t> sizes;
    for (const Atom& atom : topLevelAtomsBeforeCut(source)) sizes.push_back(atom.size);
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// The 16-byte user type counts as header. The atom is 8 + 16 + 3 = 27 bytes long, which leaves a
// payload of 3.
TEST(AtomParse, UuidAtomsCarryTheirUserType) {
  Bytes user(16, 0xAB);
  Bytes atom = box(FourCC("uuid"), {user, Bytes{1, 2, 3}});
  auto atoms = topLevelAtoms(ByteSource::view(atom));
  ASSERT_EQ(atoms.size(), 1u);
  ASSERT_TRUE(atoms[0].userType);
  EXPECT_EQ((*atoms[0].userType)[0], 0xAB);
  EXPECT_EQ(atoms[0].payloadSize(), 3u);
  // A uuid atom too short for its user type fails.
  Bytes shortUuid = box(FourCC("uuid"), Bytes(10, 0));
  // Only 10 bytes follow the 8-byte header, short of the 16 that a user type takes.
  EXPECT_THROW(topLevelAtoms(ByteSource::view(shortUuid)), QuickTimeError);
}

// The nine bytes are used up exactly by one 64-bit read and one 8-bit read, so the next read must
// throw.
TEST(Reader, ChecksEveryRead) {
  Bytes b{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  Reader r(b);
  EXPECT_EQ(r.i64(), INT64_MAX);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_THROW(r.u8(), QuickTimeError);
  Reader table(b);
  // Three entries of 4 bytes need 12 where 9 are left; two need 8 and fit.
  EXPECT_THROW(table.requireEntries(3, 4), QuickTimeError);
  EXPECT_NO_THROW(table.requireEntries(2, 4));
  // In 32-bit arithmetic this product would wrap to 1 and seem to fit, so the check has to hold
  // for the largest counts too.
  EXPECT_THROW(table.requireEntries(0xffffffffu, 0xffffffffu), QuickTimeError);
  auto source = ByteSource::view(b);
  // The range ends at 10, one byte past the end.
  EXPECT_THROW(source.read(5, 5), QuickTimeError);
  // Offset plus length wraps to 1 here, so a plain test of the sum against the size would let it
  // through.
  EXPECT_THROW(source.read(~0ull, 2), QuickTimeError);
  // An empty read exactly at the end is allowed.
  EXPECT_EQ(source.read(9, 0).size(), 0u);
}

// Checks the byte order against literal bytes, so that an error shared by writer and reader cannot
// cancel out: 600 is 0x0258, written 00 00 02 58.
TEST(AtomWriter, WritesBigEndianFieldsAndCompactHeaders) {
  EXPECT_EQ(Writer().u32(600).data(), (Bytes{0, 0, 2, 0x58}));
  EXPECT_EQ(Writer().i32(-1).data(), (Bytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(Writer().u16(1).data(), (Bytes{0, 1}));
  EXPECT_EQ(box(FourCC("free"), Bytes{}), (Bytes{0, 0, 0, 8, 'f', 'r', 'e', 'e'}));
}

// A small moov: mvhd, one trak with a sample table, and a QuickTime meta.
Node sampleMoov() {
  // The movie timescale is 1000 and its duration 3000, so it lasts 3 s. The tests that compute
  // seconds rely on this.
  Writer mvhd;
  mvhd.versionFlags(0, 0).u32(0).u32(0).u32(1000).u32(3000).u32(0x10000).u16(0x100).zeros(10).identityMatrix().zeros(24).u32(2);
  Writer tkhd;
  tkhd.versionFlags(0, 3).u32(0).u32(0).u32(1).u32(0).u32(3000).zeros(8).zeros(8).identityMatrix().u32(320 << 16).u32(240 << 16);
  // The media has a timescale of its own, 30 units a second; 90 units are the same 3 s.
  Writer mdhd;
  mdhd.versionFlags(0, 0).u32(0).u32(0).u32(30).u32(90).u16(0x55C4).u16(0);
  Writer hdlr;
  hdlr.versionFlags(0, 0).u32(0).fourcc(FourCC("vide")).zeros(12).u8(0);
  // Three samples of 5 bytes, each lasting 30 units or 1 s, all in one chunk under description 1.
  // The chunk offset 0 is a placeholder, since the place of the media data is known only once a
  // file is put together. The 'stsd' takes its version and entry count as bytes ahead of its
  // child.
  Node stbl = Node::branch(FourCC("stbl"), {Node::branch(FourCC("stsd"), {Node::leaf(FourCC("avc1"), Bytes(78, 0))},
                                                         Writer().u32(0).u32(1).data()),
                                            Node::leaf(FourCC("stts"), Writer().u32(0).u32(1).u32(3).u32(30).data()),
                                            Node::leaf(FourCC("stsc"), Writer().u32(0).u32(1).u32(1).u32(3).u32(1).data()),
                                            Node::leaf(FourCC("stsz"), Writer().u32(0).u32(5).u32(3).data()),
                                            Node::leaf(FourCC("stco"), Writer().u32(0).u32(1).u32(0).data())});
  Node trak = Node::branch(
      FourCC("trak"),
      {Node::leaf(FourCC("tkhd"), tkhd.data()),
       Node::branch(FourCC("mdia"), {Node::leaf(FourCC("mdhd"), mdhd.data()), Node::leaf(FourCC("hdlr"), hdlr.data()),
                                     Node::branch(FourCC("minf"), {std::move(stbl)})})});
  // The metadata starts with one unrelated key, so tests can check that setting another key leaves
  // it in place.
  return Node::branch(FourCC("moov"), {Node::leaf(FourCC("mvhd"), mvhd.data()), std::move(trak),
                                       movieMetadataAtom({{"com.example.other", "x"}})});
}

// Loading into nodes and serializing must give back identical bytes, which also covers fields the
// tree does not interpret, such as those ahead of the children in 'stsd'.
TEST(AtomTree, LoadsAndWritesBackTheSameBytes) {
  Bytes moov = serialize(sampleMoov());
  auto source = ByteSource::view(moov);
  auto top = topLevelAtoms(source);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(serialize(loadNode(source, top[0])), moov);
  // Paths start at the type of the atoms in `top` itself, so 'moov' is part of them.
  auto hdlrs = findAll(source, top, "moov/trak/mdia/hdlr");
  ASSERT_EQ(hdlrs.size(), 1u);
  EXPECT_TRUE(findFirst(source, top, "moov/meta/keys"));
  // The sample movie has no edit list, so this search must come back empty rather than throw.
  EXPECT_FALSE(findFirst(source, top, "moov/trak/edts"));
  EXPECT_THROW(loadNode(source, top[0], 10), QuickTimeError);  // over the size budget
}

// Both recursive routes, the tree loader and the walk, must stop at a depth limit with an error
// before 200 levels use up the stack.
TEST(AtomTree, DeepNestingFailsInsteadOfRecursingWithoutEnd) {
  Bytes nested = box(FourCC("free"), Bytes{});
  for (int i = 0; i < 200; ++i) {
    // Wraps from the inside out; 'moov' is used because its payload is read as further atoms.
    nested = box(FourCC("moov"), nested);
  }
  auto source = ByteSource::view(nested);
  EXPECT_THROW(loadNode(source, topLevelAtoms(source)[0]), QuickTimeError);
  EXPECT_THROW(walk(source, topLevelAtoms(source), [](const Atom&, int) {}), QuickTimeError);
}

// A file: ftyp, media data with three 5-byte samples, then the moov.
struct TestFile {
  Bytes bytes;
  // Starts out empty and is pointed at `bytes` once they are complete. It reads from them, so they
  // must outlive it and stay unchanged.
  ByteSource source = ByteSource::view({});
  Movie movie;
};

// Builds a whole file around `moov`, letting `tables` change the sample table before it is
// serialized. The moov must contain trak/mdia/minf/stbl, as the result of the search is
// dereferenced unchecked.
TestFile fileWith(Node moov, const std::function<void(Node& stbl, std::uint32_t mdatPayload)>& tables) {
  Bytes ftyp = box(FourCC("ftyp"), Writer().fourcc(FourCC("qt  ")).u32(0).data());
  // Each sample repeats its own number, so a read from a wrong offset shows up in the bytes.
  Bytes mdat = box(FourCC("mdat"), Bytes{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3});
  // The 'ftyp' takes 16 bytes and the 'mdat' header 8, so the first sample lies at 24. With the
  // moov placed last, tables that grow or shrink do not move the media.
  std::uint32_t mdatPayload = std::uint32_t(ftyp.size() + 8);
  tables(*moov.find("trak/mdia/minf/stbl"), mdatPayload);
  TestFile f;
  // The order matters: the bytes are completed, then viewed, then parsed.
  f.bytes = cat({ftyp, mdat, serialize(moov)});
  f.source = ByteSource::view(f.bytes);
  f.movie = readMovie(f.source);
  return f;
}

// Removes the old table before adding the new one, so that the type does not appear twice. The new
// table goes last among the children.
void replace(Node& stbl, FourCC type, Bytes payload) {
  stbl.removeChildren(type);
  stbl.children.push_back(Node::leaf(type, std::move(payload)));
}

// Describes the same three samples in different table forms; every form must lead to the same
// bytes and decode times.
TEST(SampleTable, ReadsSizesChunksAndTimesInTheirForms) {
  struct Case {
    const char* name;
    std::function<void(Node&, std::uint32_t)> tables;
  };
  std::vector<Case> cases = {
      {"fixed size, one chunk", [](Node& s, std::uint32_t at) { replace(s, FourCC("stco"), Writer().u32(0).u32(1).u32(at).data()); }},
      {"size table, chunk per sample, co64",
       [](Node& s, std::uint32_t at) {
         // A common size of 0 means the three sizes that follow are used.
         replace(s, FourCC("stsz"), Writer().u32(0).u32(0).u32(3).u32(5).u32(5).u32(5).data());
         replace(s, FourCC("stsc"), Writer().u32(0).u32(1).u32(1).u32(1).u32(1).data());
         // Takes out the 32-bit offsets so that 'co64' is the only offset table.
         s.removeChildren(FourCC("stco"));
         replace(s, FourCC("co64"), Writer().u32(0).u32(3).u64(at).u64(at + 5).u64(at + 10).data());
       }},
      {"two runs, compact sizes",
       [](Node& s, std::uint32_t at) {
         s.removeChildren(FourCC("stsz"));
         // The compact table gives its field width, here 8 bits, and then one byte per sample
         // size.
         replace(s, FourCC("stz2"), Writer().u32(0).u24(0).u8(8).u32(3).u8(5).u8(5).u8(5).data());
         // Two runs: from chunk 1 on there are two samples a chunk, from chunk 2 on one. The
         // second chunk therefore starts after two samples, at + 10.
         replace(s, FourCC("stsc"), Writer().u32(0).u32(2).u32(1).u32(2).u32(1).u32(2).u32(1).u32(1).data());
         replace(s, FourCC("stco"), Writer().u32(0).u32(2).u32(at).u32(at + 10).data());
       }},
  };
  for (const auto& c : cases) {
    auto f = fileWith(sampleMoov(), c.tables);
    ASSERT_EQ(f.movie.tracks.size(), 1u) << c.name;
    auto samples = readSamples(f.source, f.movie.tracks[0]);
    ASSERT_EQ(samples.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      // Sample i must hold five bytes of i + 1, and its decode time is the sum of the durations
      // before it: 0, 30, 60.
      EXPECT_EQ(readSampleData(f.source, samples[i]), Bytes(5, std::uint8_t(i + 1))) << c.name;
      EXPECT_EQ(samples[i].decodeTime, 30 * i) << c.name;
    }
  }
}

// Each row changes the valid table in one respect, and reading it must end in QuickTimeError.
TEST(SampleTable, HostileTablesFailWithoutAllocatingTheirClaims) {
  struct Case {
    const char* name;
    std::function<void(Node&, std::uint32_t)> tables;
  };
  // The false counts test different bounds. A size or chunk table can be held against the bytes in
  // its atom, but with a fixed size there are no entries, so the atom's length cannot disprove the
  // count. The other rows set tables against each other or against the file: one chunk of one
  // sample for three samples, two runs both starting at chunk 1, description 2 of a list of one,
  // times for two samples out of three.
  std::vector<Case> cases = {
      {"size table count lies", [](Node& s, std::uint32_t) { replace(s, FourCC("stsz"), Writer().u32(0).u32(0).u32(0xffffffff).u32(5).data()); }},
      {"fixed size count lies", [](Node& s, std::uint32_t) { replace(s, FourCC("stsz"), Writer().u32(0).u32(5).u32(0xffffffff).data()); }},
      {"chunk count lies", [](Node& s, std::uint32_t) { replace(s, FourCC("stco"), Writer().u32(0).u32(0x40000000).u32(0).data()); }},
      {"sample outside the file", [](Node& s, std::uint32_t) { replace(s, FourCC("stco"), Writer().u32(0).u32(1).u32(0xfffffff0).data()); }},
      {"too few chunks", [](Node& s, std::uint32_t at) {
         replace(s, FourCC("stsc"), Writer().u32(0).u32(1).u32(1).u32(1).u32(1).data());
         replace(s, FourCC("stco"), Writer().u32(0).u32(1).u32(at).data());
       }},
      {"runs out of order", [](Node& s, std::uint32_t) { replace(s, FourCC("stsc"), Writer().u32(0).u32(2).u32(1).u32(1).u32(1).u32(1).u32(1).u32(1).data()); }},
      {"description index past the list", [](Node& s, std::uint32_t) { replace(s, FourCC("stsc"), Writer().u32(0).u32(1).u32(1).u32(3).u32(2).data()); }},
      {"times for too few samples", [](Node& s, std::uint32_t) { replace(s, FourCC("stts"), Writer().u32(0).u32(1).u32(2).u32(30).data()); }},
      {"no chunk offsets", [](Node& s, std::uint32_t) { s.removeChildren(FourCC("stco")); }},
      {"two size tables", [](Node& s, std::uint32_t) { s.children.push_back(Node::leaf(FourCC("stz2"), Writer().u32(0).u32(8).u32(0).data())); }},
      {"truncated table", [](Node& s, std::uint32_t) { replace(s, FourCC("stsc"), Writer().u32(0).u32(1).u32(1).data()); }},
  };
  for (const auto& c : cases) {
    // Built outside the expectation, so readMovie has to accept these files; the refusal must come
    // from readSamples.
    auto f = fileWith(sampleMoov(), c.tables);
    EXPECT_THROW(readSamples(f.source, f.movie.tracks[0]), QuickTimeError) << c.name;
  }
}

TEST(SampleTable, EditListsPlaceSamplesOnTheMovieTimeline) {
  // The tables stay as they are, with chunk offset 0. That still lies within the file, and this
  // test looks only at times.
  auto f = fileWith(sampleMoov(), [](Node&, std::uint32_t) {});
  // A copy, so that edits can be set on it without touching the parsed movie.
  Track track = f.movie.tracks[0];
  auto samples = readSamples(f.source, track);
  // An empty edit of 0.5 s, then the media from its second sample on.
  track.edits = {{500, -1, 0x10000}, {2000, 30, 0x10000}};
  // Edit durations count in movie units and media times in track units: 500 / 1000 is 0.5 s, while
  // media time 30 / 30 is 1 s, where the second sample begins. The first sample is not shown, and
  // the other two start at 0.5 s and 1.5 s.
  auto shown = presentedSamples(f.movie, track, samples);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_DOUBLE_EQ(shown[0].start, 0.5);
  EXPECT_EQ(shown[0].sample.decodeTime, 30u);
  EXPECT_DOUBLE_EQ(shown[1].start, 1.5);
  // Without edits the decode times are the presentation times.
  track.edits.clear();
  // The third sample decodes at 60, and 60 / 30 = 2 s.
  EXPECT_DOUBLE_EQ(presentedSamples(f.movie, track, samples)[2].start, 2.0);
}

TEST(MovieMetadata, ReadsSetsAndReplacesTextItems) {
  Node moov = sampleMoov();
  setMovieMetadataText(moov, kContentIdentifierKey, "FIRST");
  // Setting the same key again must replace its value, which is why two items are expected below
  // and not three.
  setMovieMetadataText(moov, kContentIdentifierKey, "8A2B4C1D-0000-4000-8000-00000000ABCD");
  Bytes bytes = serialize(moov);
  auto source = ByteSource::view(bytes);
  // Only the `moov` member is filled in; the metadata readers are called here without readMovie.
  Movie movie;
  movie.moov = topLevelAtoms(source)[0];
  auto items = readMovieMetadata(source, movie);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].key, "com.example.other");
  // The identifier puts the key's namespace, 'mdta', and a slash in front of the key.
  EXPECT_EQ(items[1].identifier(), "mdta/com.apple.quicktime.content.identifier");
  EXPECT_EQ(readContentIdentifier(source, movie), "8A2B4C1D-0000-4000-8000-00000000ABCD");
}

TEST(MovieMetadata, MetaAtomHasTheQuickTimeLayout) {
  Bytes meta = serialize(movieMetadataAtom({{kContentIdentifierKey, "ABC"}}));
  // hdlr 33, keys 62 (one 46-byte key), ilst with one item holding a 19-byte 'data'.
  EXPECT_EQ(meta.size(), 8u + 33 + 62 + 8 + 8 + 19);
  // Size 0x13 is 19: the header takes 8 bytes, the type and locale 8, the text 3. Type 1 marks
  // UTF-8 text.
  Bytes data = {0, 0, 0, 0x13, 'd', 'a', 't', 'a', 0, 0, 0, 1, 0, 0, 0, 0, 'A', 'B', 'C'};
  // Searches the whole atom, so only the item's bytes are fixed here and not their position.
  EXPECT_TRUE(std::search(meta.begin(), meta.end(), data.begin(), data.end()) != meta.end());
}

// Writes a description, reads its keys back and then does the same with one sample. One key uses a
// well-known data type and the other a custom name, as the two are stored differently.
TEST(TimedMetadata, MebxDescriptionRoundTripsKeysAndDataTypes) {
  std::vector<TimedMetadataKey> keys = {
      {kStillImageTimeIdentifier, kInt8DataType, 1},
      {"mdta/com.example.info", "com.example.custom-type", 2},
  };
  Bytes stsd = serialize(mebxDescription(keys));
  auto source = ByteSource::view(stsd);
  // The 'mebx' entry is the only child of 'stsd', found after the version and entry count.
  auto entries = childAtoms(source, topLevelAtoms(source)[0]);
  ASSERT_EQ(entries.size(), 1u);
  auto read = readMebxKeys(source, entries[0]);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].identifier, kStillImageTimeIdentifier);
  EXPECT_EQ(read[0].dataType, kInt8DataType);
  EXPECT_EQ(read[0].localId, 1u);
  EXPECT_EQ(read[1].dataType, "com.example.custom-type");
  // int8 is stored in its well-known numeric form: namespace 0, type 65.
  Bytes dtyp = {0, 0, 0, 0x10, 'd', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 65};
  EXPECT_TRUE(std::search(stsd.begin(), stsd.end(), dtyp.begin(), dtyp.end()) != stsd.end());

  // The item is 9 bytes long: 4 for the size, 4 for the local id and 1 for the value. The two
  // empty members add nothing.
  Bytes sample = metadataSample({{1, {}, {}, Bytes{0}}});
  EXPECT_EQ(sample, (Bytes{0, 0, 0, 9, 0, 0, 0, 1, 0}));
  // The sample carries only the local id, which has to match one in the description for a reader
  // to learn the key and type.
  auto items = parseMetadataSample(sample);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].localId, 1u);
  EXPECT_EQ(items[0].value, Bytes{0});
}

}  // namespace
}  // namespace tessel::quicktime
