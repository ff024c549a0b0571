// Renders through the real kestrel when things go wrong around them: the same project id
// twice, working folders left by a service that died, a converter that ignores SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/av/test-media.h"
#include "service/generation/generation-test-support.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::readText;
using tessel::av::testing::run;
using tessel::av::testing::TempDir;

// The answer to a render of a project that is being rendered, here or by another service.
const Json kAlreadyRendering = {
    {"code", "INVALID_PROJECT"}, {"message", "这个项目正在生成中"}, {"recovery", "请等待当前生成完成后再试"}};

fs::path workingRoot(const KestrelProcess& service) { return service.sandbox() / "run" / "Tessel"; }

// Standard output of exiftool for one tag of one file.
std::string exifTag(const std::string& tag, const fs::path& file, const fs::path& scratch) {
  const fs::path out = scratch / "exif.txt";
  EXPECT_EQ(run("sh", {"-c", "exec exiftool -s3 \"$1\" \"$2\" > \"$3\"", "sh", tag, file.string(), out.string()}), 0);
  return readText(out);
}

// Alive and not yet a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RenderFaults, TheSameProjectIdTwiceNeverAnswersABrokenPairAsSuccess) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  fs::create_directory(dir / "out");
  KestrelProcess service(bundled());
  const Json payload = {{"project", singleClipProject("TWICE", clipJson(dir / "a.mov"))}, {"directoryPath", (dir / "out").string()}};
  const std::string first = service.send("renderAndExport", payload);
  const std::string second = service.send("renderAndExport", payload);
  const Json firstAnswer = service.finalLine(first, 120s);
  const Json secondAnswer = service.finalLine(second, 120s);

  // Requests run on their own workers, so either may claim the id first: that one runs,
  // the other is refused while it does.
  const bool firstWon = firstAnswer["type"] == "result";
  const Json& winner = firstWon ? firstAnswer : secondAnswer;
  const Json& loser = firstWon ? secondAnswer : firstAnswer;
  ASSERT_EQ(winner["type"], "result") << firstAnswer.dump() << "\n" << secondAnswer.dump();
  EXPECT_EQ(loser["error"], kAlreadyRendering) << loser.dump();
  const fs::path photo = winner["payload"]["photoPath"].get<std::string>();
  const fs::path movie = winner["payload"]["videoPath"].get<std::string>();
  const std::string movieId = exifTag("-Keys:ContentIdentifier", movie, dir.path());
  EXPECT_EQ(movieId.size(), 37u) << movieId;
  EXPECT_EQ(exifTag("-Apple:MediaGroupUUID", photo, dir.path()), movieId);
  EXPECT_FALSE(fs::exists(workingRoot(service) / "TWICE"));

  // Once it has ended, the id is free again, and a cancel of it still reaches the render.
  const std::string third = service.send("renderAndExport", payload);
  EXPECT_EQ(service.finalLine(third, 120s)["type"], "result");
}

// A clip cut short (a copy that stopped inside its samples: 40 % of a 3 s clip's bytes, or
// right after its index, before any picture) fails the render with a text naming it, sound on
// or off, and its working folder goes. A clip cut only after its last sample, or an intact
// clip shorter than the Live duration, renders.
TEST(RenderFaults, AClipCutShortFailsNamingItAndLeavesNothing) {
  TempDir dir;
  // The index first, as phones write it, so a cut keeps it.
  makeClip(dir / "whole.mov", "testsrc2=s=320x240:r=30:d=3", true, "sine=frequency=440:sample_rate=48000:duration=4",
           {"-movflags", "+faststart"});
  const std::string bytes = readText(dir / "whole.mov");
  std::ofstream(dir / "cut.mov", std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 5);
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  std::ofstream(dir / "index-only.mov", std::ios::binary) << bytes.substr(0, mdat + 4);
  std::ofstream(dir / "trailing-cut.mov", std::ios::binary)
      << bytes << std::string("\0\0\x04\0free", 8) << std::string(512, '\0');  // a 1 KiB box, cut in half
  const Json cutShort = {{"code", "RENDER_FAILED"},
                         {"message", "无法读取 cut.mov"},
                         {"recovery", "请检查文件是否完整，或重新选择文件"}};
  struct Case {
    std::string id;
    std::string clip;
    bool sound;
    int64_t durationMs;
    Json error;  // null: it renders
  } cases[] = {
      {"CUT", "cut.mov", false, 3000, cutShort},
      {"CUT-WITH-SOUND", "cut.mov", true, 3000, cutShort},
      {"CUT-BEFORE-ITS-FIRST-PICTURE", "index-only.mov", true, 3000,
       {{"code", "RENDER_FAILED"}, {"message", "无法读取 index-only.mov"}, {"recovery", "请检查文件是否完整，或重新选择文件"}}},
      {"CUT-AFTER-ITS-SAMPLES", "trailing-cut.mov", true, 3000, nullptr},
      {"SHORTER-THAN-THE-LIVE-DURATION", "whole.mov", true, 4000, nullptr},
  };
  KestrelProcess service(bundled());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Json project = singleClipProject(c.id, clipJson(dir / c.clip, "full", c.sound, 0, 3000));
    project["canvas"]["durationMs"] = c.durationMs;
    const Json last = service.finalLine(service.send("renderAndValidate", {{"project", project}}), 120s);
    if (c.error.is_null()) {
      EXPECT_EQ(last["type"], "result") << last.dump();
    } else {
      EXPECT_EQ(last["error"], c.error) << last.dump();
    }
    EXPECT_FALSE(fs::exists(workingRoot(service) / c.id));
  }
}

// A clip cut off partway (an interrupted copy) is named as unreadable wherever it keeps its
// index, by inspect (so an import refuses it) and by a render. With the index first, as phones
// and sharing apps write it, its headers are whole and state its full duration, but its index
// lists samples past its end; with the index at the end it does not open at all; nor does one
// whose copy stopped inside an index written first, after the movie's header and before its
// first track: that is a cut, not a movie without pictures, nor a format we do not take; nor
// one the render converts first, whose conversion stops at the cut. A clip cut only after its
// last sample is whole: it inspects at its full length and renders.
TEST(RenderFaults, AClipCutShortIsNamedWhereverItKeepsItsIndex) {
  TempDir dir;
  const std::vector<std::string> indexFirst = {"-movflags", "+faststart"};
  const auto share = [](int percent) {
    return [percent](const std::string& bytes) { return bytes.substr(0, bytes.size() * percent / 100); };
  };
  struct Case {
    std::string id;
    std::string clip;
    std::vector<std::string> layout;
    std::function<std::string(const std::string&)> cut;  // the bytes the copy kept
    bool whole;
  } cases[] = {
      {"INDEX-FIRST-40", "index-first-40.mov", indexFirst, share(40), false},
      {"INDEX-FIRST-50", "index-first-50.mov", indexFirst, share(50), false},
      {"INDEX-FIRST-60", "index-first-60.mov", indexFirst, share(60), false},
      {"INDEX-LAST", "index-last.mov", {}, share(40), false},
      {"INSIDE-THE-INDEX", "inside-the-index.mov", indexFirst,
       [](const std::string& bytes) {
         EXPECT_LT(bytes.find("trak"), bytes.find("mdat"));
         return bytes.substr(0, bytes.find("trak") + 4);
       },
       false},
      // One the render converts first (MPEG-4 Part 2): the conversion stops at the cut.
      {"CONVERTED", "converted-50.mov", {"-c:v", "mpeg4", "-movflags", "+faststart"}, share(50), false},
      {"AFTER-ITS-SAMPLES", "after-its-samples.mov", indexFirst,
       [](const std::string& bytes) { return bytes + std::string("\0\0\x04\0free", 8) + std::string(512, '\0'); }, true},
  };
  KestrelProcess service(bundled());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path whole = dir / ("whole-" + c.clip), cut = dir / c.clip;
    makeClip(whole, "testsrc2=s=320x240:r=30:d=3", true, "sine=frequency=440:sample_rate=48000:duration=4", c.layout);
    const std::string bytes = readText(whole);
    ASSERT_EQ(bytes.find("moov") < bytes.find("mdat"), !c.layout.empty()) << "the index lies where the case says";
    std::ofstream(cut, std::ios::binary) << c.cut(bytes);
    const auto unreadable = [&](const char* code) {
      return Json{{"code", code}, {"message", "无法读取 " + c.clip}, {"recovery", "请检查文件是否完整，或重新选择文件"}};
    };

    const Json inspected = service.finalLine(service.send("inspect", {{"path", cut.string()}}), 60s);
    Json project = singleClipProject(c.id, clipJson(cut, "full", true, 0, 3000));
    project["canvas"]["durationMs"] = 3000;
    const Json rendered = service.finalLine(service.send("renderAndValidate", {{"project", project}}), 120s);
    if (c.whole) {
      ASSERT_EQ(inspected["type"], "result") << inspected.dump();
      EXPECT_NEAR(inspected["payload"]["durationMs"].get<double>(), 3000, 100) << inspected.dump();
      EXPECT_EQ(rendered["type"], "result") << rendered.dump();
    } else {
      EXPECT_EQ(inspected["error"], unreadable("VIDEO_READ_FAILED")) << inspected.dump();
      EXPECT_EQ(rendered["error"], unreadable("RENDER_FAILED")) << rendered.dump();
    }
    EXPECT_FALSE(fs::exists(workingRoot(service) / c.id));
  }
  EXPECT_EQ(service.errorOutput().find("[Kestrel] "), std::string::npos) << "all are the service's own errors";
}

TEST(RenderFaults, FoldersOfServicesThatDiedAreRemovedAtStartAndNeverThoseInUse) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  const fs::path run = dir / "run";
  const fs::path root = run / "Tessel";
  fs::create_directories(root);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const auto folder = [&](const std::string& name, std::initializer_list<const char*> files) {
    fs::create_directory(root / name);
    for (const char* f : files) std::ofstream(root / name / f) << "x";
    return root / name;
  };
  const auto age = [](const fs::path& p) {
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), old, 0);
  };
  folder("dead", {".owner", "paired.mov", "cover.jpg"});  // its lock file is held by no one
  age(folder("old-without-lock", {"paired.mov"}));
  folder("fresh-without-lock", {"paired.mov"});           // may be one being made right now
  age(folder("not-ours", {"notes.txt"}));
  const fs::path held = folder("held", {".owner", "paired.mov"});
  // Another service's render holds this one.
  const int lock = ::open((held / ".owner").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Another program's: a FIFO where the lock file would be, which no one ever writes to.
  const auto fifoLocked = [&](const std::string& name) {
    const fs::path made = folder(name, {"paired.mov"});
    EXPECT_EQ(::mkfifo((made / ".owner").c_str(), 0600), 0);
    age(made);
    return made;
  };
  const fs::path fifo = fifoLocked("fifo-lock");

  KestrelProcess service(bundled().withEnvironment("XDG_RUNTIME_DIR", run.string()));
  // The folders are dealt with before any request.
  ASSERT_EQ(service.finalLine(service.send("ping"))["type"], "result") << "the service never began to serve";
  EXPECT_FALSE(fs::exists(root / "dead"));
  EXPECT_FALSE(fs::exists(root / "old-without-lock"));
  EXPECT_TRUE(fs::exists(root / "fresh-without-lock"));
  EXPECT_TRUE(fs::exists(root / "not-ours" / "notes.txt"));
  EXPECT_TRUE(fs::exists(held / "paired.mov"));
  EXPECT_TRUE(fs::exists(fifo / "paired.mov"));

  // A render of the id another service holds is refused and leaves that folder alone; so is one
  // whose folder another program made, whether it was there at the start or came later.
  const fs::path later = fifoLocked("fifo-later");
  for (const char* id : {"held", "fifo-lock", "fifo-later"}) {
    const std::string request = service.send("renderAndValidate", {{"project", singleClipProject(id, clipJson(dir / "a.mov"))}});
    EXPECT_EQ(service.finalLine(request, 120s)["error"], kAlreadyRendering) << id;
  }
  EXPECT_TRUE(fs::exists(held / "paired.mov"));
  EXPECT_TRUE(fs::exists(fifo / "paired.mov"));
  EXPECT_TRUE(fs::exists(later / "paired.mov"));
  ::close(lock);
  // Given up by its owner, it is taken over.
  const std::string again = service.send("renderAndValidate", {{"project", singleClipProject("held", clipJson(dir / "a.mov"))}});
  EXPECT_EQ(service.finalLine(again, 120s)["type"], "result");
  EXPECT_FALSE(fs::exists(held));
}

struct StopCase {
  const char* name;
  int signal;  // 0: a cancel request; -1: end of input
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StubbornConverterTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StubbornConverterTest, LeavesNoProcessAndNoFolderBehind) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  // Ignores SIGTERM, and so does the grandchild it starts (ignored signals are inherited).
  const fs::path converter = dir / "stubborn-ffmpeg";
  std::ofstream(converter) << "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho $$ $! > '" << (dir / "pids").string()
                           << ".new'\nmv '" << (dir / "pids").string() << ".new' '" << (dir / "pids").string()
                           << "'\nwait\n";
  ::chmod(converter.c_str(), 0755);
  KestrelProcess service(bundled().withEnvironment("TESSEL_FFMPEG_PATH", converter.string()));
  const std::string request =
      service.send("renderAndValidate", {{"project", singleClipProject("STUBBORN", clipJson(dir / "broken.mov"))}});
  while (!fs::exists(dir / "pids")) std::this_thread::sleep_for(10ms);
  pid_t child = 0, grandchild = 0;
  std::istringstream(readText(dir / "pids")) >> child >> grandchild;
  ASSERT_TRUE(alive(child) && alive(grandchild));
  ASSERT_TRUE(fs::exists(workingRoot(service) / "STUBBORN" / "compatibility"));

  const StopCase stop = GetParam();
  if (stop.signal == 0) {
    service.send("cancel", {{"jobId", "STUBBORN"}});
    EXPECT_EQ(service.finalLine(request, 60s)["error"]["code"], "TASK_CANCELLED");
  } else {
    if (stop.signal > 0) ASSERT_EQ(::kill(service.pid(), stop.signal), 0);
    else service.closeInput();
    EXPECT_EQ(service.waitExit(), 0);
  }
  EXPECT_FALSE(alive(child));
  // The grandchild may take a moment to be reaped by whoever inherited it.
  for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
  EXPECT_FALSE(fs::exists(workingRoot(service) / "STUBBORN"));
}

INSTANTIATE_TEST_SUITE_P(Stops, StubbornConverterTest,
                         ::testing::Values(StopCase{"Cancel", 0}, StopCase{"EndOfInput", -1},
                                           StopCase{"Terminate", SIGTERM}, StopCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::testing
