// Real movies made by ffmpeg at test time: the Live Photo metadata is written by our
// editor and read back by our reader and by ffprobe and exiftool as independent oracles.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/av/test-media.h"
#include "platform/process/test-tools.h"
#include "platform/quicktime/live-photo.h"

namespace tessel::quicktime {
namespace {

namespace fs = std::filesystem;
using av::testing::TempDir;

constexpr const char* kIdentifier = "6F1D2A33-4B5C-4D6E-8F70-8192A3B4C5D6";

using process::testing::tool;

Bytes fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> videoSamples(const fs::path& path) {
  auto source = ByteSource::openFile(path);
  auto movie = readMovie(source);
  auto video = movie.tracksOf(FourCC("vide"));
  EXPECT_EQ(video.size(), 1u);
  std::vector<Bytes> out;
  for (const auto& s : readSamples(source, *video.front())) {
    out.push_back(readSampleData(source, s));
  }
  return out;
}

class LivePhotoMovie : public ::testing::TestWithParam<bool> {
 protected:
  // A 3 s movie; with the parameter set its moov comes first (faststart), so growing the
  // moov moves the media data and every chunk offset must follow.
  fs::path makeMovie(const std::string& name) {
    av::testing::MovieSpec spec;
    spec.seconds = 3;
    if (GetParam()) {
      spec.extra = {"-movflags", "+faststart"};
    }
    fs::path path = dir_ / name;
    av::testing::makeMovie(path, spec);
    return path;
  }
  TempDir dir_;
};

TEST_P(LivePhotoMovie, WrittenMetadataReadsBackThroughOurReaderAndTheOracles) {
  fs::path input = makeMovie("in.mov");
  fs::path output = dir_ / "paired.mov";
  auto before = videoSamples(input);
  writeLivePhotoMetadata(input, output, kIdentifier, 1500);

  // Our reader: identifier, the one still-image-time group, the video untouched.
  auto source = ByteSource::openFile(output);
  auto movie = readMovie(source);
  EXPECT_EQ(readContentIdentifier(source, movie), kIdentifier);
  EXPECT_NEAR(movie.durationSeconds(), 3.0, 0.001);
  auto meta = movie.tracksOf(FourCC("meta"));
  ASSERT_EQ(meta.size(), 1u);
  auto groups = readTimedMetadata(source, movie, *meta.front());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_DOUBLE_EQ(groups[0].start, 1.5);
  EXPECT_NEAR(groups[0].duration, 1.0 / 30, 0.001);  // the edit shows it in whole movie ticks
  const auto* item = findItem(groups[0], kStillImageTimeIdentifier);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->dataType, kInt8DataType);
  EXPECT_EQ(item->value, Bytes{0});
  EXPECT_EQ(videoSamples(output), before);

  // ffprobe reads it without a warning of its own (it names every track it has no decoder
  // for, a mebx track included) and sees the data track, the tag and the marker's time.
  auto probe = tool("ffprobe", {"-v", "warning", "-show_streams", "-show_format", output.string()});
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.err, "Unsupported codec with id 0 for input stream 1\n");
  EXPECT_NE(probe.out.find("TAG:com.apple.quicktime.content.identifier=" + std::string(kIdentifier)), std::string::npos)
      << probe.out;
  EXPECT_NE(probe.out.find("codec_tag_string=mebx"), std::string::npos) << probe.out;
  auto packets = tool("ffprobe", {"-v", "error", "-select_streams", "1", "-show_entries", "packet=pts_time,size",
                                  "-of", "compact", output.string()});
  EXPECT_EQ(packets.out, "packet|pts_time=1.500000|size=9\n");
  // ffmpeg decodes every frame: the moved chunk offsets still point at the frames.
  auto decode = tool("ffmpeg", {"-v", "error", "-nostdin", "-i", output.string(), "-map", "0:v", "-f", "null", "-"});
  EXPECT_TRUE(decode.ok);
  EXPECT_EQ(decode.err, "");

  // exiftool: the identifier, the still-image-time sample in the timed metadata, no warning.
  // (exiftool times samples without the edit list, so the time is ffprobe's to check.)
  auto exif = tool("exiftool", {"-ee", "-G1", "-a", "-s", "-ContentIdentifier", "-StillImageTime", "-Warning",
                                "-validate", output.string()});
  EXPECT_TRUE(exif.ok);
  EXPECT_NE(exif.out.find("ContentIdentifier               : " + std::string(kIdentifier)), std::string::npos)
      << exif.out;
  EXPECT_NE(exif.out.find("StillImageTime                  : 0"), std::string::npos) << exif.out;
  EXPECT_NE(exif.out.find("Validate                        : OK"), std::string::npos) << exif.out;
  EXPECT_EQ(exif.out.find("Warning"), std::string::npos) << exif.out;
}

TEST_P(LivePhotoMovie, RewritingInPlaceReplacesTheIdentifierAndKeepsOtherItems) {
  fs::path path = makeMovie("clip.mov");
  {
    MovieEditor editor(path);
    editor.setMetadataText("com.example.note", "kept");
    editor.setMetadataText(kContentIdentifierKey, "OLD");
    editor.save(path);
  }
  writeLivePhotoMetadata(path, path, kIdentifier, 0);
  auto source = ByteSource::openFile(path);
  auto movie = readMovie(source);
  auto items = readMovieMetadata(source, movie);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].key, "com.example.note");
  EXPECT_EQ(items[0].stringValue(), "kept");
  EXPECT_EQ(readContentIdentifier(source, movie), kIdentifier);
  auto meta = movie.tracksOf(FourCC("meta"));
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta.front()->trackId, 2u);
  EXPECT_DOUBLE_EQ(readTimedMetadata(source, movie, *meta.front()).at(0).start, 0.0);
  // Nothing is left beside the file.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

INSTANTIATE_TEST_SUITE_P(MoovPlacement, LivePhotoMovie, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MoovFirst" : "MoovLast"; });

TEST(MovieEditor, FinalAtomRunningToTheEndGetsItsSize) {
  TempDir dir;
  fs::path path = dir / "open-ended.mov";
  av::testing::MovieSpec spec;
  spec.extra = {"-movflags", "+faststart"};
  av::testing::makeMovie(path, spec);
  // Make the final mdat's size field 0 ("to the end of the file").
  Bytes bytes = fileBytes(path);
  auto atoms = topLevelAtoms(ByteSource::view(bytes));
  ASSERT_EQ(atoms.back().type, FourCC("mdat"));
  std::fill_n(bytes.begin() + std::ptrdiff_t(atoms.back().offset), 4, 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  writeLivePhotoMetadata(path, dir / "out.mov", kIdentifier, 500);
  auto source = ByteSource::openFile(dir / "out.mov");
  auto movie = readMovie(source);
  auto top = movie.topLevel;
  ASSERT_GE(top.size(), 2u);
  EXPECT_EQ(top[top.size() - 2].size, atoms.back().size);
  EXPECT_EQ(readTimedMetadata(source, movie, *movie.tracksOf(FourCC("meta")).front()).at(0).items.at(0).value, Bytes{0});
  auto decode = tool("ffmpeg", {"-v", "error", "-nostdin", "-i", (dir / "out.mov").string(), "-f", "null", "-"});
  EXPECT_TRUE(decode.ok);
  EXPECT_EQ(decode.err, "");
}

TEST(MovieEditor, UnreadableInputFailsAndLeavesNoOutput) {
  TempDir dir;
  av::testing::writeText(dir / "bad.mov", "not a movie at all");
  EXPECT_THROW(writeLivePhotoMetadata(dir / "bad.mov", dir / "out.mov", kIdentifier, 0), QuickTimeError);
  EXPECT_THROW(writeLivePhotoMetadata(dir / "missing.mov", dir / "out.mov", kIdentifier, 0), QuickTimeError);
  EXPECT_FALSE(fs::exists(dir / "out.mov"));
}

}  // namespace
}  // namespace tessel::quicktime
