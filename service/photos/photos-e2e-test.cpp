// The Photos actions end to end through `kestrel serve`: the test helper bundle (kestrel with
// the scripted prompt and picker) or the product bundle, workers started from there, the
// library in the sandbox's Pictures folder. Saved pairs are checked with our validator,
// exiftool and ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>

#include "core/model/live-photo-pair.h"
#include "platform/process/test-tools.h"
#include "service/generation/generation-test-support.h"
#include "service/generation/live-photo-importer.h"
#include "service/photos/photo-authorization.h"
#include "service/photos/photo-test-support.h"
#include "service/runtime/heavy-work-queue.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::readText;
using tessel::av::testing::TempDir;
using tessel::process::testing::tool;

const fs::path kHelper = PHOTOS_TEST_HELPER;
const fs::path kUnconfigured = PHOTOS_UNCONFIGURED_HELPER;
const std::string kA = "AAAA0000-0000-4000-8000-00000000000A";
const std::string kB = "BBBB0000-0000-4000-8000-00000000000B";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A source clip made once for every test.
class PhotosEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc2=s=320x240:r=30:d=2.6", "-c:v", "libx264", "-pix_fmt",
                                                  "yuv420p", (media_->path() / "clip.mov").string()}),
              0);
    photos::testing::plainMovie(media_->path());
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // The service from the test helper bundle, answering prompts and the picker from `ui_`.
  std::unique_ptr<KestrelProcess> start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                                        const fs::path& executable = kHelper) {
    KestrelOptions options = KestrelOptions().withExecutable(executable);
    options.withEnvironment("TESSEL_TEST_PHOTO_UI", ui_.string());
    options.withEnvironment("DISPLAY", std::nullopt).withEnvironment("WAYLAND_DISPLAY", std::nullopt);
    for (auto& [k, v] : env) options.withEnvironment(k, v);
    auto service = std::make_unique<KestrelProcess>(options);
    sandbox_ = service->sandbox();
    return service;
  }
  // Points a program's folders at the sandbox of the service start() made, as a second
  // service or a worker of that service sees them.
  void shareSandbox(KestrelOptions& options) const {
    for (const auto& [key, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                   {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "config"},
                                   {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "tmp"}}) {
      options.withEnvironment(key, (sandbox_ / sub).string());
    }
  }
  // Another service on the same Pictures folder and library, its start work done.
  std::unique_ptr<KestrelProcess> startBeside(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    KestrelOptions options = KestrelOptions().withExecutable(kHelper);
    options.withEnvironment("TESSEL_TEST_PHOTO_UI", ui_.string());
    options.withEnvironment("DISPLAY", std::nullopt).withEnvironment("WAYLAND_DISPLAY", std::nullopt);
    for (auto& [k, v] : env) options.withEnvironment(k, v);
    shareSandbox(options);
    auto service = std::make_unique<KestrelProcess>(options);
    EXPECT_EQ(service->finalLine(service->send("ping"))["payload"], "pong");
    return service;
  }
  void answer(const std::string& script) { std::ofstream(ui_) << script << "\n"; }
  std::vector<std::string> shown() { return linesOf(readText(ui_.string() + ".shown")); }

  fs::path pictures() const { return sandbox_ / "home" / "Pictures"; }
  fs::path saved() const { return pictures() / "Tessel"; }
  fs::path library() const { return sandbox_ / "data" / "Tessel" / "PhotoLibrary"; }
  fs::path logs() const { return sandbox_ / "state" / "Tessel" / "logs"; }
  std::string resetLog() const { return readText(logs() / "photo-reset.log"); }

  static Json project(const std::string& id) { return singleClipProject(id, clipJson(media_->path() / "clip.mov")); }

  // No worker left behind and no per-launch folder left in the private temporary folder.
  void expectNothingLeft(const KestrelProcess& service) {
    EXPECT_TRUE(childrenOf(service.pid()).empty());
    std::error_code ec;
    for (auto it = fs::directory_iterator(sandbox_ / "run" / "Tessel", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ADD_FAILURE() << "left behind: " << it->path();
    }
  }

  static inline TempDir* media_ = nullptr;
  TempDir scratch_;
  fs::path ui_ = scratch_.path() / "ui.txt";
  fs::path sandbox_;
};

Json error(const char* code, const char* message, const char* recovery) {
  return {{"code", code}, {"message", message}, {"recovery", recovery}};
}

TEST_F(PhotosEndToEnd, SaveAsksOnceAndPutsAValidLivePhotoIntoPicturesAndTheRecord) {
  answer("add=allow");
  auto service = start();
  const std::string id = service->send("renderAndSave", {{"project", project("SAVE-1")}});
  const auto lines = service->collect(id, 120s);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back()["type"], "result") << lines.back().dump();
  const Json payload = lines.back()["payload"];
  const std::string identifier = payload["localIdentifier"];
  EXPECT_EQ(identifier.substr(36), "/L0/001");
  EXPECT_EQ(payload["savedAt"].get<std::string>().size(), 20u);
  std::vector<std::string> stages;
  for (const Json& line : lines) {
    if (line["type"] == "progress" && (stages.empty() || stages.back() != line["stage"])) stages.push_back(line["stage"]);
  }
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), "requestingPhotoPermission");
  EXPECT_EQ(lines.front()["progress"], 0.02);
  EXPECT_EQ(stages[stages.size() - 2], "saving");
  EXPECT_EQ(stages.back(), "completed");
  EXPECT_EQ(shown(), std::vector<std::string>{
                         "consent add 用于将生成的 Live Photo 添加到“照片”。Tessel 不会上传照片；你可以在 Tessel 的照片权限设置中更改授权。"});

  const auto files = filesUnder(saved());
  ASSERT_EQ(files.size(), 2u);
  const fs::path photo = files[0].extension() == ".jpg" ? files[0] : files[1];
  const fs::path movie = files[0].extension() == ".mov" ? files[0] : files[1];
  EXPECT_EQ(photo.stem(), movie.stem());
  EXPECT_EQ(photo.stem().string().substr(0, 7), "Tessel-");
  // The result says where the photo went.
  EXPECT_EQ(payload.value("photoPath", ""), photo.string());

  // Our validator, exiftool and ffprobe see one Live Photo.
  tessel::core::LivePhotoPair pair(photo.string(), movie.string(),
                                   *LivePhotoImporter::photoIdentifier(photo.string()));
  EXPECT_NO_THROW(tessel::core::TesselMediaEngine::validate(pair, 1500, nullptr));
  const auto still = tool("exiftool", {"-s3", "-MediaGroupUUID", photo.string()});
  const auto motion = tool("exiftool", {"-s3", "-ContentIdentifier", movie.string()});
  ASSERT_TRUE(still.ok && motion.ok);
  EXPECT_EQ(still.out, motion.out);
  EXPECT_EQ(still.out.size(), 37u);
  const auto probe = tool("ffprobe", {"-v", "error", "-show_entries", "format_tags=com.apple.quicktime.content.identifier",
                                      "-of", "csv=p=0", movie.string()});
  EXPECT_EQ(probe.out, still.out);

  const std::string record = readText(library() / "library.json");
  EXPECT_NE(record.find(identifier), std::string::npos);
  EXPECT_NE(record.find(photo.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox_ / "run" / "Tessel" / "SAVE-1"));

  // A second save does not ask again.
  const std::string again = service->send("renderAndSave", {{"project", project("SAVE-2")}});
  EXPECT_EQ(service->finalLine(again, 120s)["type"], "result");
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(filesUnder(saved()).size(), 4u);
  expectNothingLeft(*service);

  const std::string log = resetLog();
  EXPECT_NE(log.find("photo-authorize: enter, status=0"), std::string::npos);
  EXPECT_NE(log.find("promptSuppressed=false"), std::string::npos);
  EXPECT_NE(log.find("photo-authorize: skipped prompt, status=3"), std::string::npos);
  EXPECT_NE(log.find("photo-save: ok"), std::string::npos);
  const std::string diagnostics = readText(logs() / "photo-diagnostics.json");
  EXPECT_NE(diagnostics.find(R"("outcome":"succeeded")"), std::string::npos);
  EXPECT_EQ(diagnostics.find("Tessel-"), std::string::npos);  // no file names
}

// The page asks for preview copies of every stored clip when it starts; a save the person
// starts then goes before the copies still queued (turned clips need a copy each).
TEST_F(PhotosEndToEnd, ASaveStartedBehindHundredsOfQueuedPreviewCopiesIsSavedBeforeThem) {
  constexpr int kCopies = 300;
  tessel::av::testing::makeMovie(scratch_ / "turned-0.mov", {.width = 480, .height = 270, .seconds = 2, .rotate = -90});
  std::string lines;
  for (int i = 0; i < kCopies; ++i) {
    const fs::path clip = scratch_ / ("turned-" + std::to_string(i) + ".mov");
    if (i > 0) fs::copy_file(scratch_ / "turned-0.mov", clip);
    lines += tessel::json::write(Json{{"requestId", "copy-" + std::to_string(i)}, {"action", "preparePreview"},
                                      {"payload", {{"path", clip.string()}}}}) + "\n";
  }
  lines += tessel::json::write(Json{{"requestId", "save"}, {"action", "renderAndSave"},
                                    {"payload", {{"project", project("BEHIND-COPIES")}}}}) + "\n";
  answer("add=allow");
  auto service = start();
  service->write(lines);

  std::size_t copies = 0;
  for (;;) {
    const auto line = service->readLine(120s);
    ASSERT_TRUE(line) << "the save never ended";
    if ((*line)["type"] == "progress") continue;
    if ((*line)["requestId"] != "save") {
      ++copies;
      continue;
    }
    EXPECT_EQ((*line)["type"], "result") << line->dump();
    break;
  }
  EXPECT_LT(copies, std::size_t{kCopies / 2}) << "saved behind the copies";
  EXPECT_EQ(filesUnder(saved()).size(), 2u);
}

// A save the person starts while copies of long 4K clips run on every heavy-work slot: its
// render begins at once and it is saved before any copy ends, the copies pausing for it; every
// copy is still answered.
TEST_F(PhotosEndToEnd, ASaveStartedWhileCopiesRunOnEverySlotIsSavedBeforeAnyEnds) {
  const std::size_t slots = heavyWorkLimit();
  tessel::av::testing::makeMovie(scratch_ / "long-0.mov", {.width = 3840, .height = 2160, .seconds = 4, .fps = 10,
                                                          .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}});
  answer("add=allow");
  auto service = start();
  std::set<std::string> copies;
  for (std::size_t i = 0; i < slots; ++i) {
    const fs::path clip = scratch_ / ("long-" + std::to_string(i) + ".mov");
    if (i > 0) fs::create_hard_link(scratch_ / "long-0.mov", clip);  // another path, another copy
    copies.insert(service->send("preparePreview", {{"path", clip.string()}}));
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (copiesBeingWritten(*service) < slots && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(copiesBeingWritten(*service), slots) << "a copy on every slot";

  const std::string save = service->send("renderAndSave", {{"project", project("BESIDE-COPIES")}});
  std::size_t answered = 0;
  bool rendering = false, savedFirst = false;
  while (answered < copies.size() || !savedFirst) {
    const auto line = service->readLine(300s);
    ASSERT_TRUE(line) << answered << " copies answered";
    if ((*line)["requestId"] == save) {
      if ((*line)["type"] == "progress") {
        // The permission stage comes before the render's turn; the stages after it, in it.
        if (!rendering && (*line)["stage"] != "requestingPhotoPermission") {
          rendering = true;
          EXPECT_EQ(answered, 0u) << "the render began after a copy ended";
        }
        continue;
      }
      ASSERT_EQ((*line)["type"], "result") << line->dump();
      EXPECT_EQ(answered, 0u) << "saved after a copy ended";
      savedFirst = true;
      continue;
    }
    ASSERT_TRUE(copies.count((*line)["requestId"]) && (*line)["type"] == "result") << line->dump();
    ++answered;
  }
  EXPECT_TRUE(rendering);
  EXPECT_EQ(filesUnder(saved()).size(), 2u);
}

// A save of a project that is being rendered or saved is refused at once, before the permission
// step (no stage reported, no prompt shown), with the answer a render of it gets; and a project
// whose save waits for the person's permission is not rendered beside it.
TEST_F(PhotosEndToEnd, ASaveOfAProjectBeingRenderedOrSavedIsRefusedBeforeAnythingElse) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  // A converter that never ends holds a render that needs it; it says when it started.
  const fs::path converter = dir / "held-ffmpeg";
  std::ofstream(converter) << "#!/bin/sh\ntouch '" << (dir / "started").string() << "'\nexec sleep 300\n";
  ::chmod(converter.c_str(), 0755);
  const Json alreadyRendering = error("INVALID_PROJECT", "这个项目正在生成中", "请等待当前生成完成后再试");
  const Json held = singleClipProject("HELD", clipJson(dir / "broken.mov"));

  struct Case {
    const char* name;
    const char* holder;  // the request that holds the project
    std::vector<const char*> refused;
  };
  for (const Case& c : {Case{"being rendered", "renderAndValidate", {"renderAndSave"}},
                        Case{"being saved", "renderAndSave", {"renderAndSave", "renderAndValidate"}}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "started");
    fs::remove(ui_.string() + ".shown");
    // The holding save waits at its prompt until the service ends.
    answer("delay=600000\nadd=allow");
    auto service = start({{"TESSEL_FFMPEG_PATH", converter.string()}});
    const std::string holder = service->send(c.holder, {{"project", held}});
    // Claimed: its first stage is reported (the save asks next; the render converts next).
    const auto first = service->readLine(120s);
    ASSERT_TRUE(first && (*first)["requestId"] == holder && (*first)["type"] == "progress") << (first ? first->dump() : "");
    if (std::string(c.holder) == "renderAndValidate") {
      for (int i = 0; i < 6000 && !fs::exists(dir / "started"); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(fs::exists(dir / "started"));
    } else {
      for (int i = 0; i < 6000 && shown().empty(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(shown().size(), 1u);
    }
    const std::size_t prompts = shown().size();

    for (const char* action : c.refused) {
      const auto lines = service->collect(service->send(action, {{"project", held}}), 60s);
      ASSERT_EQ(lines.size(), 1u) << action << ": refused before any stage";
      EXPECT_EQ(lines[0]["error"], alreadyRendering) << action;
    }
    EXPECT_EQ(shown().size(), prompts) << "the refused save asked for nothing";
    // The holder is not disturbed, and a cancel for it ends it: the render's converter, or the
    // save's prompt still waiting for the person (its window closes with its worker).
    service->send("cancel", {{"jobId", "HELD"}});
    EXPECT_EQ(service->finalLine(holder, 60s)["error"]["code"], "TASK_CANCELLED");
    for (int i = 0; i < 200 && !childrenOf(service->pid()).empty(); ++i) std::this_thread::sleep_for(10ms);
    expectNothingLeft(*service);
  }
}

TEST_F(PhotosEndToEnd, DeniedThenResetThenAllowed) {
  answer("add=deny");
  auto service = start({{"TESSEL_TEST_PHOTO_RESET", "5:20:10000"}});
  const Json denied = error("PHOTO_PERMISSION_DENIED", "没有照片写入权限",
                            "请点击“重新授权”打开 Tessel 的授权窗口并允许添加照片，或改为导出到文件夹。");
  for (const char* id : {"DENIED-1", "DENIED-2"}) {
    const std::string request = service->send("renderAndSave", {{"project", project(id)}});
    const Json last = service->finalLine(request, 60s);
    EXPECT_EQ(last["error"], denied) << last.dump();
  }
  EXPECT_EQ(shown().size(), 1u);  // the decision stands: asked once
  EXPECT_TRUE(filesUnder(pictures()).empty());
  EXPECT_EQ(readText(library() / "library.json"), "");

  const std::string reset = service->send("resetPhotoAuthorization", {{"jobId", "reset-1"}});
  const Json done = service->finalLine(reset, 60s);
  EXPECT_EQ(done["type"], "result") << done.dump();
  EXPECT_TRUE(done["payload"].is_null());
  const std::string log = resetLog();
  EXPECT_NE(log.find("reset requested; fresh status before = 2"), std::string::npos);
  EXPECT_NE(log.find("tessel-photo-permissions reset PhotosAdd com.orvane.tessel.photos-helper → exit 0 stderr=\n"),
            std::string::npos);
  EXPECT_NE(log.find("tessel-photo-permissions reset Photos com.orvane.tessel → exit 0 stderr=\n"), std::string::npos);
  EXPECT_NE(log.find("s (1 polls)"), std::string::npos);

  answer("add=allow");
  const std::string save = service->send("renderAndSave", {{"project", project("ALLOWED")}});
  EXPECT_EQ(service->finalLine(save, 120s)["type"], "result");
  EXPECT_EQ(shown().size(), 2u);  // asked again after the reset
  EXPECT_EQ(filesUnder(saved()).size(), 2u);
}

TEST_F(PhotosEndToEnd, ResetTableWithStaleStatusesFailingToolsAndCancels) {
  // The status never changes: all tools succeed -> pending; a tool fails -> failed.
  auto service = start({{"TESSEL_TEST_PHOTO_RESET", "3:10:10000"}, {"TESSEL_TEST_PHOTO_STATUS", "2"}});
  Json last = service->finalLine(service->send("resetPhotoAuthorization", {{"jobId", "stale"}}), 60s);
  EXPECT_EQ(last["error"]["code"], "PHOTO_PERMISSION_RESET_PENDING") << last.dump();
  EXPECT_EQ(last["error"]["message"], "系统同步照片授权状态较慢");
  EXPECT_NE(resetLog().find("reset not verified within ~3min; treating as pending"), std::string::npos);

  fs::remove(library() / "library.lock");
  fs::create_directories(library() / "library.lock");  // the tool cannot take the library's lock
  last = service->finalLine(service->send("resetPhotoAuthorization", {{"jobId", "failing"}}), 60s);
  EXPECT_EQ(last["error"], error("PHOTO_PERMISSION_RESET_FAILED", "未能自动恢复照片授权",
                                 "请点击“复制修复命令”，在终端中粘贴执行后再重试；也可以改为导出到文件夹。"));
  const auto log = linesOf(resetLog());
  std::size_t failures = 0;
  for (const std::string& line : log) {
    if (line.find("→ exit 1 stderr=tessel-photo-permissions: cannot reset") != std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, 4u);  // one line each, the tool's message kept on its line

  // A job cancelled before its turn runs nothing.
  const std::size_t before = log.size();
  EXPECT_TRUE(service->finalLine(service->send("cancel", {{"jobId", "early"}}))["payload"].is_null());
  last = service->finalLine(service->send("resetPhotoAuthorization", {{"jobId", "early"}}), 60s);
  EXPECT_EQ(last["error"], error("TASK_CANCELLED", "已取消生成", "编辑状态已保留"));
  EXPECT_EQ(linesOf(resetLog()).size(), before);
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, QueuedResetsHoldNoWorkerSoOtherRequestsAreAnswered) {
  // The first reset never verifies; the others wait for their turn behind it, more of them
  // than the service has workers.
  auto service = start({{"TESSEL_TEST_PHOTO_RESET", "100000:50:10000"}, {"TESSEL_TEST_PHOTO_STATUS", "2"}});
  std::set<std::string> resets;
  for (int i = 0; i < 40; ++i) {
    resets.insert(service->send("resetPhotoAuthorization", {{"jobId", "queued-" + std::to_string(i)}}));
  }
  std::set<std::string> others = {service->send("ping"),
                                  service->send("pairLivePhotos", {{"paths", Json::array({(media_->path() / "clip.mov").string()})}}),
                                  service->send("inspect", {{"path", (media_->path() / "clip.mov").string()}})};
  while (!others.empty()) {
    const auto line = service->readLine(60s);
    ASSERT_TRUE(line) << others.size() << " requests not answered";
    EXPECT_EQ(resets.count((*line)["requestId"]), 0u) << "a reset ended first: " << line->dump();
    others.erase((*line)["requestId"]);
  }
  for (int i = 0; i < 40; ++i) service->send("cancel", {{"jobId", "queued-" + std::to_string(i)}});
  for (const std::string& reset : resets) {
    EXPECT_EQ(service->finalLine(reset, 60s)["error"]["code"], "TASK_CANCELLED") << reset;
  }
}

TEST_F(PhotosEndToEnd, AResetWhoseToolCannotStartStillPolls) {
  auto service = start({{"TESSEL_TEST_PHOTO_RESET", "2:10:10000"}}, kUnconfigured);
  const Json last = service->finalLine(service->send("resetPhotoAuthorization", {{"jobId", "r"}}), 60s);
  EXPECT_EQ(last["type"], "result") << last.dump();  // nothing was decided: status 0 verifies
  std::size_t unstartable = 0;
  for (const std::string& line : linesOf(resetLog())) {
    if (line.find("→ exit -1 stderr=cannot start") != std::string::npos) ++unstartable;
  }
  EXPECT_EQ(unstartable, 4u);
}

TEST_F(PhotosEndToEnd, ImportListsThePicturesLivePhotosAndReturnsThePicked) {
  const fs::path plain = media_->path() / "plain-source.mov";
  answer("read=allow\npick=all");
  auto service = start();
  photos::testing::writePair(plain, pictures() / "Phone", "IMG_0001", kA);
  photos::testing::writePair(plain, pictures() / "Phone", "IMG_0002", kB);
  photos::testing::writePhoto(pictures() / "still.jpg", "");

  const Json result = service->finalLine(service->send("importLivePhotosFromLibrary", nullptr), 60s);
  ASSERT_EQ(result["type"], "result") << result.dump();
  ASSERT_EQ(result["payload"].size(), 2u);
  const fs::path imports = sandbox_ / "data" / "Tessel" / "ImportedLivePhotos";
  std::set<std::string> ids;
  for (const Json& item : result["payload"]) {
    ids.insert(item["livePhoto"]["contentIdentifier"]);
    const fs::path photo = item["livePhoto"]["photoPath"].get<std::string>();
    const fs::path movie = item["video"]["path"].get<std::string>();
    EXPECT_EQ(photo.parent_path().parent_path(), imports);
    EXPECT_EQ(photo.parent_path(), movie.parent_path());
    EXPECT_EQ(photo.extension(), ".jpeg");
    EXPECT_EQ(movie.extension(), ".mov");
    EXPECT_TRUE(fs::exists(photo) && fs::exists(movie));
  }
  EXPECT_EQ(ids, (std::set<std::string>{kA, kB}));
  EXPECT_EQ(shown(), (std::vector<std::string>{
                         "consent read 用于从“照片”选择 Live Photo，并读取所选照片的原始照片与动态视频以在本机编辑。Tessel "
                         "不会上传照片。",
                         "picker count=2 title=从照片添加 Live · 最多 10 项 label=在下方图库中选择最多 10 张 Live Photo。"}));

  // Cancel and close choose nothing and leave no import folder; a foreign pick is refused.
  for (const char* pick : {"cancel", "close"}) {
    answer(std::string("pick=") + pick);
    const Json none = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
    EXPECT_EQ(none["payload"], Json::array()) << none.dump();
  }
  answer("pick=foreign");
  const Json foreign = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  EXPECT_EQ(foreign["error"], error("PHOTO_READ_LIMITED", "无法读取所选 Live Photo",
                                    "请在 Tessel 的照片权限设置中允许读取照片，或使用文件配对导入"));
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(imports)) ++folders;
  EXPECT_EQ(folders, 1u);

  // A copy of the pairs elsewhere under Pictures is offered beside them; picking them all
  // brings each Live Photo in once rather than failing the whole import.
  fs::copy(pictures() / "Phone", pictures() / "Backup", fs::copy_options::recursive);
  answer("pick=all");
  const Json copies = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  ASSERT_EQ(copies["type"], "result") << copies.dump();
  std::multiset<std::string> copied;
  for (const Json& item : copies["payload"]) copied.insert(item["livePhoto"]["contentIdentifier"]);
  EXPECT_EQ(copied, (std::multiset<std::string>{kA, kB}));
  EXPECT_EQ(shown().back().rfind("picker count=4 ", 0), 0u) << shown().back();
  fs::remove_all(pictures() / "Backup");

  // Limited access shows only what was shared, under its own title.
  const std::string record = readText(library() / "library.json");
  const Json assets = Json::parse(record)["assets"];
  const std::string sharedId = assets[0]["localIdentifier"];
  std::ofstream(library() / "consent.json")
      << Json{{"entries", Json::array({{{"service", "Photos"}, {"client", "com.orvane.tessel.photos-helper"},
                                        {"status", 4}, {"shared", Json::array({sharedId})}}})}}.dump();
  answer("pick=all");
  const Json limited = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  ASSERT_EQ(limited["payload"].size(), 1u) << limited.dump();
  EXPECT_EQ(limited["payload"][0]["livePhoto"]["contentIdentifier"], assets[0]["contentIdentifier"]);
  // Its label's advice is what the permission dialog offers for a limited grant.
  EXPECT_EQ(shown().back(), "picker count=1 title=添加 Live · 仅能导入已授权的照片 label=在图库中选择最多 10 张 Live Photo。"
                            "若找不到，请在 Tessel 的照片权限设置中将“读取照片”改为“允许”，或使用“添加素材”导入文件。");
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, AnEmptyLibraryOpensThePickerWithItsOwnLabel) {
  answer("read=allow\npick=cancel");
  auto service = start();
  fs::create_directories(pictures());
  photos::testing::writePhoto(pictures() / "still.jpg", "");  // a photo, but no Live Photo
  const Json last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  EXPECT_EQ(last["payload"], Json::array()) << last.dump();
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[1], "picker count=0 title=从照片添加 Live · 最多 10 项 label=当前可访问的照片图库中没有找到 Live Photo。"
                        "请检查“图片”文件夹，或使用“添加素材”导入原始照片和 MOV 文件。");
}

TEST_F(PhotosEndToEnd, ImportNamesAHeicOriginalByItsContentAndAMissingOriginalIsAFailedDownload) {
  answer("add=allow\nread=allow\npick=all");
  auto service = start();
  const fs::path plain = media_->path() / "plain-source.mov";
  photos::testing::writePhoto(scratch_.path() / "still.jpg", kA, 64, 48);
  fs::create_directories(pictures() / "Phone");
  ASSERT_TRUE(tool("heif-enc", {"-q", "80", (scratch_.path() / "still.jpg").string(), "-o",
                                (pictures() / "Phone" / "IMG_0003.HEIC").string()}).ok);
  photos::testing::writePairedMovie(plain, pictures() / "Phone" / "IMG_0003.MOV", kA);

  Json last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  ASSERT_EQ(last["type"], "result") << last.dump();
  ASSERT_EQ(last["payload"].size(), 1u);
  const fs::path photo = last["payload"][0]["livePhoto"]["photoPath"].get<std::string>();
  EXPECT_EQ(photo.extension(), ".heic");
  EXPECT_EQ(last["payload"][0]["livePhoto"]["contentIdentifier"], kA);
  EXPECT_EQ(fs::path(last["payload"][0]["video"]["path"].get<std::string>()).extension(), ".mov");

  // A saved Live Photo whose movie has gone since is not offered, so picking every one offered
  // imports the others.
  ASSERT_EQ(service->finalLine(service->send("renderAndSave", {{"project", project("GONE")}}), 120s)["type"], "result");
  for (const fs::path& file : filesUnder(saved())) {
    if (file.extension() == ".mov") fs::remove(file);
  }
  last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  ASSERT_EQ(last["type"], "result") << last.dump();
  ASSERT_EQ(last["payload"].size(), 1u);
  EXPECT_EQ(last["payload"][0]["livePhoto"]["contentIdentifier"], kA);

  // One whose movie goes while the picker is open: its original cannot be had.
  answer("read=allow\ndelay=1500\npick=all");
  const std::size_t before = shown().size();
  const std::string id = service->send("importLivePhotosFromLibrary", Json::object());
  for (int i = 0; i < 600 && shown().size() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shown().size(), before + 1) << "the picker is open";
  fs::remove(pictures() / "Phone" / "IMG_0003.MOV");
  last = service->finalLine(id, 60s);
  EXPECT_EQ(last["error"], error("PHOTO_RESOURCE_DOWNLOAD_FAILED", "无法读取或下载 Live Photo 原片",
                                 "请检查照片读取权限、原片文件和磁盘空间后重试；也可以使用文件配对导入"));
  EXPECT_NE(resetLog().find("photo-import: failed code=PHOTO_RESOURCE_DOWNLOAD_FAILED"), std::string::npos);
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, ImportRefusalsCarryTheReadErrors) {
  answer("read=deny");
  auto service = start();
  Json last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  EXPECT_EQ(last["error"], error("PHOTO_READ_DENIED", "没有照片读取权限",
                                 "请在 Tessel 的照片权限设置中允许读取照片，或使用文件配对导入"));
  EXPECT_NE(resetLog().find("photo-import: failed code=PHOTO_READ_DENIED"), std::string::npos);
}

// A damaged Live Photo under Pictures (an interrupted copy from a phone whose index came
// first, so the scan still pairs it; a movie too short to use) ends the import naming the
// person's own file, never the numbered copy made in the import folder, and leaves nothing.
TEST_F(PhotosEndToEnd, ADamagedLivePhotoIsNamedByThePersonsOwnFile) {
  const fs::path plain = media_->path() / "plain-source.mov";
  const fs::path indexFirst = scratch_.path() / "index-first.mov";
  ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", plain.string(),
                                                "-c", "copy", "-movflags", "+faststart", indexFirst.string()}),
            0);
  const fs::path brief = scratch_.path() / "brief.mov";
  tessel::av::testing::makeMovie(brief, {.seconds = 0.8});
  struct Case {
    const char* what;
    std::function<void(const fs::path& movie)> damage;
    Json error;
  };
  const Case cases[] = {
      {"cut short",
       [&](const fs::path& movie) {
         photos::testing::writePairedMovie(indexFirst, movie, kB);
         fs::resize_file(movie, fs::file_size(movie) * 3 / 5);
       },
       error("VIDEO_READ_FAILED", "无法读取 IMG_0009.MOV", "请检查文件是否完整，或重新选择文件")},
      {"too short", [&](const fs::path& movie) { photos::testing::writePairedMovie(brief, movie, kB); },
       error("VIDEO_TOO_SHORT", "IMG_0009.MOV 只有 0.8 秒，至少需要 1.0 秒",
             "请选择更长的视频；接近 3 秒的 Live Photo 视频会自动补齐末帧")},
  };
  answer("read=allow\npick=all");
  auto service = start();
  photos::testing::writePair(plain, pictures() / "Phone", "IMG_0001", kA);
  photos::testing::writePhoto(pictures() / "Phone" / "IMG_0009.JPG", kB);
  for (const Case& c : cases) {
    c.damage(pictures() / "Phone" / "IMG_0009.MOV");
    const Json last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
    EXPECT_EQ(last["error"], c.error) << c.what << ": " << last.dump();
    EXPECT_EQ(shown().back().rfind("picker count=2 ", 0), 0u) << c.what << ": " << shown().back();
    EXPECT_TRUE(fs::is_empty(sandbox_ / "data" / "Tessel" / "ImportedLivePhotos")) << c.what;
  }
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, AnImportAnswerNamingFilesOutsideItsFolderIsRefused) {
  const fs::path outside = scratch_.path() / "elsewhere.mov";
  const Json item = {{"video", {{"path", outside.string()}, {"durationMs", 1500}, {"width", 160}, {"height", 120},
                                {"codec", "avc1"}}},
                     {"livePhoto", {{"photoPath", (scratch_.path() / "elsewhere.jpeg").string()},
                                    {"contentIdentifier", kA}, {"width", 40}, {"height", 30},
                                    {"motionWidth", 160}, {"motionHeight", 120}}}};
  auto service = start({{"TESSEL_TEST_PHOTO_IMPORT_ANSWER", Json{{"imported", Json::array({item})}}.dump()}});
  const Json last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  EXPECT_EQ(last["error"], error("PHOTO_IMPORT_FAILED", "照片服务没有返回导入结果", "请重新尝试，或使用文件配对导入"));
  EXPECT_TRUE(fs::is_empty(sandbox_ / "data" / "Tessel" / "ImportedLivePhotos"));
}

TEST_F(PhotosEndToEnd, PrivacySettingsOpenTheWorkersPermissionDialog) {
  answer("settings=3,2");
  auto service = start({{"DISPLAY", ":97"}});
  const Json last = service->finalLine(service->send("openPhotoPrivacySettings", Json::object()));
  EXPECT_EQ(last["type"], "result") << last.dump();
  const std::string expected =
      R"({"entries":[{"client":"com.orvane.tessel.photos-helper","service":"PhotosAdd","status":3},)"
      R"({"client":"com.orvane.tessel.photos-helper","service":"Photos","status":2}]})";
  std::string consent;
  for (int i = 0; i < 400 && (consent = readText(library() / "consent.json")) != expected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consent, expected);
  EXPECT_EQ(shown(), std::vector<std::string>{"settings add=0 read=0"});

  // Adding never decided, reading limited: the person widens reading only. Adding stays
  // undecided, so the next save asks.
  std::ofstream(library() / "consent.json")
      << Json{{"entries", Json::array({{{"service", "Photos"}, {"client", "com.orvane.tessel.photos-helper"},
                                        {"status", 4}, {"shared", Json::array()}}})}}.dump();
  answer("settings=,3\nadd=allow");
  ASSERT_EQ(service->finalLine(service->send("openPhotoPrivacySettings", Json::object()))["type"], "result");
  const auto statusOf = [&](const std::string& which) -> std::optional<int> {
    const std::string text = readText(library() / "consent.json");
    if (text.empty()) return std::nullopt;
    const Json record = Json::parse(text);
    for (const Json& entry : record["entries"]) {
      if (entry["service"] == which) return entry["status"].get<int>();
    }
    return std::nullopt;
  };
  for (int i = 0; i < 400 && statusOf("Photos") != 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(statusOf("Photos"), 3);
  EXPECT_EQ(statusOf("PhotosAdd"), std::nullopt);
  EXPECT_EQ(shown().back(), "settings add=0 read=4");
  const Json saved = service->finalLine(service->send("renderAndSave", {{"project", project("ASKS")}}), 120s);
  EXPECT_EQ(saved["type"], "result") << saved.dump();
  EXPECT_EQ(shown().back().rfind("consent add ", 0), 0u) << shown().back();
  EXPECT_EQ(statusOf("PhotosAdd"), 3);
}

// The per-launch answer folders of the private temporary folder.
std::set<fs::path> workerFolders(const fs::path& sandbox) {
  std::set<fs::path> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(sandbox / "run" / "Tessel", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("photo-worker-")) found.insert(it->path());
  }
  return found;
}

// The permission dialog stays open after its request is answered; a service that ends meanwhile
// (its input closed, or asked to terminate) closes it and removes its folder before it exits.
TEST_F(PhotosEndToEnd, AServiceThatEndsWithThePermissionDialogOpenClosesItAndLeavesNothing) {
  answer("delay=60000\nsettings=3,3");
  for (const bool terminate : {false, true}) {
    fs::remove(ui_.string() + ".shown");
    auto service = start({{"DISPLAY", ":97"}});
    ASSERT_EQ(service->finalLine(service->send("openPhotoPrivacySettings", Json::object()))["type"], "result");
    for (int i = 0; i < 600 && shown().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(shown().size(), 1u) << "the dialog never opened";
    ASSERT_EQ(workerFolders(sandbox_).size(), 1u);
    if (terminate) {
      ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
    } else {
      service->closeInput();
    }
    EXPECT_EQ(service->waitExit(), 0) << terminate;
    EXPECT_TRUE(workerFolders(sandbox_).empty()) << terminate;
    EXPECT_FALSE(fs::exists(library() / "consent.json")) << terminate;  // closed, not answered
  }
}

// A service that is killed cannot clean up: the next service to start removes the answer
// folders of services that are gone, and keeps those of a service that still runs.
TEST_F(PhotosEndToEnd, AStartRemovesTheAnswerFoldersOfKilledServicesOnly) {
  answer("delay=60000\nsettings=3,3");
  auto killed = start({{"DISPLAY", ":97"}});
  ASSERT_EQ(killed->finalLine(killed->send("openPhotoPrivacySettings", Json::object()))["type"], "result");
  for (int i = 0; i < 600 && shown().size() < 1; ++i) std::this_thread::sleep_for(50ms);
  const std::set<fs::path> killedFolders = workerFolders(sandbox_);
  ASSERT_EQ(killedFolders.size(), 1u);

  auto living = startBeside({{"DISPLAY", ":97"}});
  ASSERT_EQ(living->finalLine(living->send("openPhotoPrivacySettings", Json::object()))["type"], "result");
  for (int i = 0; i < 600 && shown().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  std::set<fs::path> livingFolders = workerFolders(sandbox_);
  for (const fs::path& folder : killedFolders) livingFolders.erase(folder);
  ASSERT_EQ(livingFolders.size(), 1u);

  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  killed->waitExit();
  EXPECT_EQ(workerFolders(sandbox_).size(), 2u) << "a killed service removed its folder";
  startBeside();
  EXPECT_EQ(workerFolders(sandbox_), livingFolders);

  living->closeInput();
  EXPECT_EQ(living->waitExit(), 0);
  EXPECT_TRUE(workerFolders(sandbox_).empty());
}

// openPhotos hands Pictures/Tessel (else Pictures) to the desktop's folder handler, here a
// script the sandbox's mimeapps.list names, which records what it was given.
TEST_F(PhotosEndToEnd, OpenPhotosShowsTheSavedFolderInTheFolderHandler) {
  const fs::path handler = scratch_.path() / "handler.sh";
  const fs::path opened = scratch_.path() / "opened.txt";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".part' && mv '"
                         << opened.string() << ".part' '" << opened.string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  const fs::path noSystemHandlers = scratch_.path() / "data-dirs";
  fs::create_directories(noSystemHandlers);
  const fs::path bundled = bundleDirectory() / "Contents/MacOS/kestrel";
  const auto installHandler = [&] {
    fs::create_directories(sandbox_ / "data" / "applications");
    std::ofstream(sandbox_ / "data" / "applications" / "tessel-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << handler.string() << " %f\n"
        << "MimeType=inode/directory;\n";
    fs::create_directories(sandbox_ / "config");
    std::ofstream(sandbox_ / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=tessel-test-folders.desktop\n";
  };
  struct Case {
    bool handler;
    bool savedFolder;  // Pictures/Tessel exists, not only Pictures
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    auto service = start({{"XDG_DATA_DIRS", noSystemHandlers.string()}}, bundled);
    fs::create_directories(c.savedFolder ? saved() : pictures());
    if (c.handler) installHandler();
    fs::remove(opened);
    const Json last = service->finalLine(service->send("openPhotos", Json::object()));
    if (!c.handler) {
      EXPECT_EQ(last["error"], error("PHOTO_APP_UNAVAILABLE", "无法打开“照片”", "请在文件管理器中打开“图片”文件夹"));
      continue;
    }
    EXPECT_EQ(last["type"], "result") << last.dump();
    EXPECT_TRUE(last["payload"].is_null());
    for (int i = 0; i < 600 && !fs::exists(opened); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readText(opened), (c.savedFolder ? saved() : pictures()).string()) << c.savedFolder;
  }
}

TEST_F(PhotosEndToEnd, CancellingAnImportStopsItsWorkerAndRemovesItsFolder) {
  answer("read=allow\ndelay=20000\npick=all");
  auto service = start();
  const std::string id = service->send("importLivePhotosFromLibrary", Json::object());
  for (int i = 0; i < 600 && shown().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(shown().size(), 2u);  // the picker is open
  service->send("cancel", {{"jobId", id}});
  const Json last = service->finalLine(id, 30s);
  EXPECT_EQ(last["type"], "result");
  EXPECT_EQ(last["payload"], Json::array());
  EXPECT_TRUE(filesUnder(sandbox_ / "data" / "Tessel" / "ImportedLivePhotos").empty());
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sandbox_ / "data" / "Tessel" / "ImportedLivePhotos")) ++folders;
  EXPECT_EQ(folders, 0u);
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, WorkersThatTimeOutOrDieAreReportedAndLeaveNothing) {
  // Three polls 50 ms apart, a prompt answered after 3 s: the client gives up first.
  answer("add=allow\nread=allow\ndelay=3000\npick=all");
  auto service = start({{"TESSEL_TEST_PHOTO_POLLS", "3:50"}});
  Json last = service->finalLine(service->send("renderAndSave", {{"project", project("SLOW")}}), 60s);
  EXPECT_EQ(last["error"], error("PHOTO_WORKER_FAILED", "照片后台服务未能完成", "请重新启动 App 后重试，或改为导出到文件夹"));
  last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  EXPECT_EQ(last["error"]["code"], "PHOTO_IMPORT_TIMEOUT");
  EXPECT_EQ(last["error"]["message"], "照片导入等待超过 2 分钟");
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, ASaveWorkerStoppedAtTheTimeOutAddsNothing) {
  answer("add=allow");
  auto service = start({{"TESSEL_TEST_PHOTO_POLLS", "40:50"}, {"TESSEL_TEST_PHOTO_SAVE_DELAY", "6000"}});
  const Json last = service->finalLine(service->send("renderAndSave", {{"project", project("STOPPED")}}), 120s);
  EXPECT_EQ(last["error"]["message"], "照片后台服务未能完成") << last.dump();
  std::this_thread::sleep_for(6500ms);  // past the moment the worker would have saved
  EXPECT_TRUE(filesUnder(pictures()).empty());
  EXPECT_EQ(readText(library() / "library.json").find("/L0/001"), std::string::npos);
  expectNothingLeft(*service);
}

// A movie that arrives slowly (a large one on a slow disk): a FIFO fed a little at a time,
// open for as long as the object lives.
class SlowMovie {
 public:
  explicit SlowMovie(const fs::path& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    feeder_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      const std::string chunk(16384, 'm');
      std::size_t written = 0;
      while (!done_) {
        if (written < (8u << 20) && ::write(fd, chunk.data(), chunk.size()) > 0) {
          written += chunk.size();
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      ::close(fd);
    });
  }
  ~SlowMovie() {
    done_ = true;
    feeder_.join();
  }

 private:
  fs::path path_;
  std::atomic<bool> done_{false};
  std::thread feeder_;
};

TEST_F(PhotosEndToEnd, AStoppedSaveLeavesNothingAndAKilledSavesCopiesGoAtTheNextStartOrSave) {
  answer("add=allow");
  auto service = start();
  ASSERT_EQ(service->finalLine(service->send("renderAndSave", {{"project", project("FIRST")}}), 120s)["type"], "result");
  ASSERT_EQ(filesUnder(saved()).size(), 2u);
  const auto kept = filesUnder(saved());

  const fs::path cover = scratch_.path() / "cover.jpg";
  photos::testing::writePhoto(cover, kA);
  const auto hiddenCopies = [&] {
    std::vector<fs::path> found;
    for (const fs::path& file : filesUnder(saved())) {
      if (file.filename().string().rfind(".tessel-save-", 0) == 0) found.push_back(file);
    }
    return found;
  };
  // The save worker as the client starts it, in the service's sandbox, interrupted once its
  // copy of the movie has begun: SIGTERM (then SIGKILL if it never ends, as the client
  // does after its grace), SIGKILL at once, or the death of the process that started it
  // (a shell standing in for the service). The movie stalls, so a copy that does not look
  // at the stop never ends. Returns whether it ended by itself, its answer and the hidden
  // copies it left.
  struct Interrupted {
    bool ended;
    std::string response;
    std::vector<fs::path> left;
  };
  enum class Interruption { stop, kill, serviceDies };
  const auto interruptedSave = [&](const std::string& name, Interruption how) {
    const auto before = hiddenCopies();
    const auto ours = [&] {
      std::vector<fs::path> made;
      for (const fs::path& file : hiddenCopies()) {
        if (std::find(before.begin(), before.end(), file) == before.end()) made.push_back(file);
      }
      return made;
    };
    const fs::path folder = scratch_.path() / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    SlowMovie movie(scratch_.path() / (name + ".mov"));
    std::vector<std::string> save = {"photo-save", (folder / "response.json").string(), cover.string(),
                                     (scratch_.path() / (name + ".mov")).string()};
    KestrelOptions options = KestrelOptions().withExecutable(kHelper).withArguments(save);
    const fs::path workerPid = folder / "worker.pid";
    if (how == Interruption::serviceDies) {
      const std::string script = "\"$@\" & echo $! > '" + workerPid.string() + "'; wait";
      save.insert(save.begin(), {"-c", script, "sh", kHelper.string()});
      options = KestrelOptions().withExecutable("/bin/sh").withArguments(save);
    }
    shareSandbox(options);
    KestrelProcess worker(options);
    const auto copying = [&] {
      for (const fs::path& file : ours()) {
        std::error_code ec;
        if (file.extension() == ".mov" && fs::file_size(file, ec) > 0) return true;
      }
      return false;
    };
    for (int i = 0; i < 1200 && !copying(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(copying()) << name;
    bool endedByItself = false;
    if (how == Interruption::serviceDies) {
      ::kill(worker.pid(), SIGKILL);
      worker.waitExit(10s);
      const auto done = [&] { return fs::exists(folder / "response.json") && ours().empty(); };
      for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(50ms);
      endedByItself = done();
      if (!endedByItself) ::kill(std::stoi(readText(workerPid)), SIGKILL);
      return Interrupted{endedByItself, readText(folder / "response.json"), ours()};
    }
    if (how == Interruption::stop) {
      ::kill(worker.pid(), SIGTERM);
      endedByItself = worker.waitExit(20s).has_value();
    }
    if (!endedByItself) ::kill(worker.pid(), SIGKILL);
    worker.waitExit(10s);
    return Interrupted{endedByItself, readText(folder / "response.json"), ours()};
  };

  // Stopped: the copy ends at the stop, removes what it wrote and answers. A worker whose
  // service dies is stopped the same way.
  for (const auto& [name, how] : {std::pair{"stopped", Interruption::stop}, {"orphaned", Interruption::serviceDies}}) {
    const Interrupted stopped = interruptedSave(name, how);
    EXPECT_TRUE(stopped.ended) << name << ": the worker went on copying after the stop";
    EXPECT_NE(stopped.response.find("PHOTO_SAVE_FAILED"), std::string::npos) << name << ": " << stopped.response;
    EXPECT_TRUE(hiddenCopies().empty()) << name;
    EXPECT_EQ(filesUnder(saved()), kept) << name;
  }

  // Killed: its copies stay until a service start or a save finds no other save under way.
  const auto left = interruptedSave("killed", Interruption::kill).left;
  ASSERT_EQ(left.size(), 2u);  // the photo's and the movie's

  // Names a save never gives, a folder and a link with a save's name: none of them is ours.
  const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const fs::path linkTarget = scratch_.path() / "mine.jpg";
  std::ofstream(linkTarget) << "x";
  std::vector<fs::path> strangers;
  for (const std::string& name : std::vector<std::string>{
           ".tessel-save-" + uuid + ".png", ".tessel-save-" + uuid + ".mov.part",
           ".tessel-save-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.mov", ".tessel-save-x.mov", "tessel-save-" + uuid + ".mov"}) {
    std::ofstream(saved() / name) << "x";
    strangers.push_back(saved() / name);
  }
  fs::create_directory(saved() / (".tessel-save-" + uuid + ".jpg"));
  fs::create_symlink(linkTarget, saved() / (".tessel-save-" + uuid + ".heic"));
  const auto expectStrangersKept = [&](const char* after) {
    for (const fs::path& file : strangers) EXPECT_TRUE(fs::exists(file)) << after << ": " << file;
    EXPECT_TRUE(fs::is_directory(saved() / (".tessel-save-" + uuid + ".jpg"))) << after;
    EXPECT_TRUE(fs::is_symlink(saved() / (".tessel-save-" + uuid + ".heic"))) << after;
    EXPECT_TRUE(fs::exists(linkTarget)) << after;
  };

  // While a save is under way (it holds the saves lock), its copies are not touched: not by
  // another save, not by a service that starts.
  const fs::path live = saved() / ".tessel-save-1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D.mov";
  std::ofstream(live) << "live";
  const int saving = ::open((library() / "saves.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(saving, LOCK_SH), 0);
  ASSERT_EQ(service->finalLine(service->send("renderAndSave", {{"project", project("DURING")}}), 120s)["type"], "result");
  startBeside();
  EXPECT_TRUE(fs::exists(live));
  for (const fs::path& file : left) EXPECT_TRUE(fs::exists(file)) << file;
  ::close(saving);

  // A service that starts with no save under way sweeps them, and only them, though no one
  // saves again.
  startBeside();
  EXPECT_FALSE(fs::exists(live));
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  expectStrangersKept("start");

  // So does the next save.
  const auto leftAgain = interruptedSave("killed-again", Interruption::kill).left;
  ASSERT_EQ(leftAgain.size(), 2u);
  ASSERT_EQ(service->finalLine(service->send("renderAndSave", {{"project", project("AFTER")}}), 120s)["type"], "result");
  for (const fs::path& file : leftAgain) EXPECT_FALSE(fs::exists(file)) << file;
  expectStrangersKept("save");
  EXPECT_EQ(readText(library() / "library.json").find("tessel-save"), std::string::npos);
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, ASaveThatFailsIsReportedLoggedAndLeavesNothing) {
  answer("add=allow");
  auto service = start();
  fs::create_directories(pictures());
  std::ofstream(saved()) << "not a folder";
  const Json last = service->finalLine(service->send("renderAndSave", {{"project", project("FAILS")}}), 120s);
  EXPECT_EQ(last["error"], error("PHOTO_SAVE_FAILED", "无法保存到“照片”", "请检查照片图库状态和磁盘空间后重试"));
  EXPECT_NE(resetLog().find("photo-save: failed code=PHOTO_SAVE_FAILED"), std::string::npos);
  const Json events = Json::parse(readText(logs() / "photo-diagnostics.json"));
  Json failed;
  for (const Json& event : events) {
    if (event["operation"] == "save" && event["outcome"] == "failed") failed = event;
  }
  ASSERT_FALSE(failed.is_null()) << events.dump();
  EXPECT_EQ(failed["errors"], Json::parse(R"([{"domain":"NSPOSIXErrorDomain","code":20}])"));
  EXPECT_EQ(filesUnder(pictures()), std::vector<fs::path>{saved()});
  EXPECT_EQ(readText(library() / "library.json").find("/L0/001"), std::string::npos);
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, AWorkerThatDiesWithoutAnAnswerIsAnEarlyExit) {
  answer("add=allow\ndelay=20000");
  auto service = start();
  const std::string id = service->send("renderAndSave", {{"project", project("KILLED")}});
  std::vector<pid_t> workers;
  for (int i = 0; i < 600 && (workers = childrenOf(service->pid())).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(workers.size(), 1u);
  for (int i = 0; i < 600 && shown().empty(); ++i) std::this_thread::sleep_for(50ms);
  ::kill(workers[0], SIGKILL);
  const Json last = service->finalLine(id, 30s);
  EXPECT_EQ(last["error"], error("PHOTO_WORKER_FAILED", "照片导入服务意外退出", "请重试，或使用文件配对导入"));
  expectNothingLeft(*service);
}

TEST_F(PhotosEndToEnd, MisconfiguredMissingAndWindowlessWorkersGiveTheirErrors) {
  answer("add=allow\nread=allow");
  {
    auto service = start({}, kUnconfigured);
    const Json expected = error("PHOTO_PERMISSION_CONFIGURATION_ERROR", "此版本的照片权限配置异常",
                                "系统无法为此版本弹出照片授权框。请安装修复后的 Tessel，或改为导出到文件夹；在 Tessel 的照片权限设置中无法修复此问题。");
    EXPECT_EQ(service->finalLine(service->send("renderAndSave", {{"project", project("CONF")}}), 60s)["error"], expected);
    EXPECT_EQ(service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s)["error"], expected);
    EXPECT_TRUE(shown().empty());
  }
  {
    auto service = start({}, kestrelExecutable());  // not inside any .app
    const Json last = service->finalLine(service->send("renderAndSave", {{"project", project("MISSING")}}), 60s);
    EXPECT_EQ(last["error"], error("PHOTO_WORKER_MISSING", "照片授权服务不可用", "请重新安装 Tessel 后重试"));
  }
  {
    // The product bundle without a display: no prompt, the not-completed wordings.
    auto service = start({}, bundleDirectory() / "Contents/MacOS/kestrel");
    Json last = service->finalLine(service->send("renderAndSave", {{"project", project("HEADLESS")}}), 60s);
    EXPECT_EQ(last["error"]["code"], "PHOTO_PERMISSION_UNAVAILABLE") << last.dump();
    EXPECT_EQ(last["error"]["message"], "未能完成照片写入授权");
    last = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
    EXPECT_EQ(last["error"]["code"], "PHOTO_READ_UNAVAILABLE");
    EXPECT_EQ(service->finalLine(service->send("openPhotoPrivacySettings", Json::object()))["error"]["code"],
              "SETTINGS_UNAVAILABLE");
    // Each copy that did not happen says what was not copied.
    EXPECT_EQ(service->finalLine(service->send("copyRepairCommands", Json::object()))["error"],
              error("DIAGNOSTICS_COPY_FAILED", "未能复制修复命令", "请重新尝试；也可以改为导出到文件夹。"));
    EXPECT_EQ(service->finalLine(service->send("copyDiagnosticText", {{"text", "x"}}))["error"],
              error("DIAGNOSTICS_COPY_FAILED", "未能复制诊断日志", "请重新尝试，或通过邮件反馈"));
    EXPECT_NE(resetLog().find("promptSuppressed=false"), std::string::npos);
    expectNothingLeft(*service);
  }
}

TEST(HelperBundle, ItsInfoPlistCarriesTheUsageTextsThePromptsShow) {
  for (const fs::path& plist : {bundleDirectory() / "Contents/Resources/PantilePhotosHelper.app/Contents/Info.plist",
                                kHelper.parent_path().parent_path() / "Info.plist"}) {
    const std::string text = readText(plist);
    EXPECT_NE(text.find(std::string("<string>") + photos::kReadUsageText + "</string>"), std::string::npos) << plist;
    EXPECT_NE(text.find(std::string("<string>") + photos::kAddUsageText + "</string>"), std::string::npos) << plist;
  }
}

}  // namespace
}  // namespace kestrel::testing
