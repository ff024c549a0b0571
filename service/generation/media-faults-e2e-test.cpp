// Odd files through the real kestrel: FIFOs, folders and devices named like movies, files
// that are no movies, names that are not UTF-8, and export folders that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/av/test-media.h"
#include "platform/image/image.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::TempDir;

// Each test gets a fresh folder and a service process of its own. The folder is declared before
// the service, so it is made first and removed last, and the process does not lose its files while
// it still runs.
class MediaFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // No one writes to this FIFO, so a plain blocking open for reading would wait forever. ASSERT
    // in SetUp also keeps the test body from running without it.
    ASSERT_EQ(::mkfifo((dir / "fifo.mov").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.mov");
    // Reading this link never reaches an end, so code that reads a whole file before judging it
    // would not come back.
    fs::create_symlink("/dev/zero", dir / "zero.mov");
    std::ofstream(dir / "text.mov") << "this is no movie\n";
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  Json error(const std::string& action, const Json& payload) {
    const auto lines = service.collect(service.send(action, payload), 60s);
    // Exactly one line of type error counts. Anything else, such as a progress line first or
    // silence, is handed back as it came, so the caller's comparison fails and prints it.
    if (lines.size() != 1 || lines[0]["type"] != "error") return lines.empty() ? Json("no answer") : lines.back();
    return lines[0]["error"];
  }

  TempDir dir;
  KestrelProcess service;
};

TEST_F(MediaFaults, InspectAndPreviewSayWhatIsWrongWithTheFile) {
  const Json unsupported = {{"code", "VIDEO_UNSUPPORTED"}, {"message", "暂不支持这个视频格式"}, {"recovery", "请使用 MOV、MP4 或 M4V 视频"}};
  const auto unreadable = [](const std::string& name) {
    return Json{{"code", "VIDEO_READ_FAILED"}, {"message", "无法读取 " + name}, {"recovery", "请检查文件是否完整，或重新选择文件"}};
  };
  const auto noPreview = [](const std::string& name) {
    return Json{{"code", "VIDEO_PREVIEW_READ_FAILED"},
                {"message", "无法读取 " + name + " 的预览"},
                {"recovery", "请检查文件是否完整，或重新选择文件"}};
  };
  const Json noPicture = {{"code", "VIDEO_READ_FAILED"}, {"message", "视频中没有可用画面"}, {"recovery", "请检查视频文件是否完整"}};
  struct Case {
    const char* name;
    Json inspect;
    Json preview;
  };
  // The first three are not regular files and both actions report them as unreadable. text.mov can
  // be read but is no movie, and there the two actions differ: inspect blames the format, the
  // preview the missing picture.
  const Case cases[] = {
      {"fifo.mov", unreadable("fifo.mov"), noPreview("fifo.mov")},
      {"folder.mov", unreadable("folder.mov"), noPreview("folder.mov")},
      {"zero.mov", unreadable("zero.mov"), noPreview("zero.mov")},
      {"text.mov", unsupported, noPicture},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error("inspect", {{"path", path(c.name)}}), c.inspect) << c.name;
    EXPECT_EQ(error("preparePreview", {{"path", path(c.name)}}), c.preview) << c.name;
  }
  EXPECT_EQ(service.errorOutput().find("[Kestrel] "), std::string::npos) << "all are the service's own errors";

  // A name with a NUL in it names no file, though the part before the NUL is a real movie.
  tessel::av::testing::makeMovie(path("real.mov"), {});
  // The length 5 is needed: built from the literal alone, the string would stop at the leading NUL
  // and stay empty, and the request would name the real movie.
  const Json cut = error("preparePreview", {{"path", path("real.mov") + std::string("\0.txt", 5)}});
  EXPECT_EQ(cut["code"], "VIDEO_PREVIEW_READ_FAILED") << cut.dump();
}

TEST_F(MediaFaults, PairingAFifoIsAnsweredAndDoesNotWaitForAWriter) {
  tessel::image::JpegOptions options;
  options.appleMakerNote = {{17, "A1000000-0000-4000-8000-00000000000A"}};
  tessel::image::writeJpeg(dir / "photo.jpg", tessel::image::Bitmap::make(40, 30, tessel::image::PixelFormat::bgra),
                           options);
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  // In the first pair the photo is a real JPEG and just the movie is a FIFO; in the second both
  // are, so whichever file is opened first is covered.
  for (const Json& paths : {Json::array({path("photo.jpg"), path("fifo.mov")}),
                            Json::array({path("fifo.jpg"), path("fifo.mov")})}) {
    const Json answer = error("pairLivePhotos", {{"paths", paths}});
    // error() may return a plain string such as "no answer", which has no code to look up.
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["code"], "INVALID_LIVE_PHOTO") << answer.dump();
  }
}

TEST_F(MediaFaults, ScanFolderPassesOverNamesThatAreNotUtf8AndAnswersTheRest) {
  fs::create_directory(dir / "clips");
  // The bytes ff and fe never occur in UTF-8. In the folder name below, c3 opens a two-byte
  // character but 28 cannot continue it. That makes the two items counted in the log; c.mov is not
  // counted, because the walk does not enter its folder.
  for (const char* name : {"a.mov", "b.mp4", "bad-\xff\xfe.mov"}) std::ofstream(dir / "clips" / name) << "x";
  fs::create_directory(dir / "clips" / "sub-\xc3\x28");
  std::ofstream(dir / "clips" / "sub-\xc3\x28" / "c.mov") << "x";
  const Json answer = service.finalLine(service.send("scanFolder", {{"path", path("clips")}}));
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  EXPECT_EQ(answer["payload"], (Json::array({path("clips/a.mov"), path("clips/b.mp4")})));
  EXPECT_NE(service.errorOutput().find("[MediaLibraryScanner] 2 item(s) with names that are not UTF-8 skipped\n"),
            std::string::npos)
      << service.errorOutput();
}

TEST_F(MediaFaults, AnExportFolderThatCannotBeUsedIsRefusedBeforeTheRender) {
  tessel::av::testing::MovieSpec spec;
  spec.seconds = 2;
  tessel::av::testing::makeMovie(dir / "clip.mov", spec);
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "read-only");
  // Without the write permission the folder can still be listed but takes no new file, hence a
  // different code from a missing folder or a plain file.
  fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  const Json clip = {{"id", "c"}, {"sourcePath", path("clip.mov")}, {"sourceDurationMs", 2000}, {"startTimeMs", 0},
                     {"crop", {{"normalizedCenterX", 0.5}, {"normalizedCenterY", 0.5}, {"scale", 1}}},
                     {"targetSlotId", "full"}, {"audioEnabled", false}, {"coverTimeMs", 0}};
  const Json project = {{"id", "EXPORT"}, {"templateId", "single"},
                        {"canvas", {{"width", 180}, {"height", 320}, {"fps", 30}, {"durationMs", 1000}}},
                        {"clips", Json::array({clip})}, {"coverTimeMs", 0}};
  struct Case {
    std::string folder;
    const char* code;
  };
  std::vector<Case> cases = {{path("missing"), "EXPORT_FOLDER_UNAVAILABLE"}, {path("file"), "EXPORT_FOLDER_UNAVAILABLE"}};
  // Permissions do not hold root back.
  if (::geteuid() != 0) cases.push_back({path("read-only"), "EXPORT_FOLDER_FAILED"});
  for (const Case& c : cases) {
    const auto lines = service.collect(service.send("renderAndExport", {{"project", project}, {"directoryPath", c.folder}}), 60s);
    // A progress line before the refusal would make this two lines or more.
    ASSERT_EQ(lines.size(), 1u) << "refused before any stage began: " << c.folder;
    EXPECT_EQ(lines[0]["error"]["code"], c.code) << c.folder;
  }
}

}  // namespace
}  // namespace kestrel::testing
