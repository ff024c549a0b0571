// The Photos actions end to end through `kestrel serve`: the test helper bundle (kestrel with
// the scripted prompt and picker) or the product bundle, workers started from there, the
// library in the sandbox's Pictures folder. Saved pairs are checked with our validator,
// exiftool and ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "core/model/live-photo-pair.h"
#include "platform/process/test-tools.h"
#include "service/generation/live-photo-importer.h"
#include "service/photos/photo-test-support.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::TempDir;
using tessel::process::testing::tool;

const fs::path kHelper = PHOTOS_TEST_HELPER;
const fs::path kUnconfigured = PHOTOS_UNCONFIGURED_HELPER;
const std::string kA = "AAAA0000-0000-4000-8000-00000000000A";
const std::string kB = "BBBB0000-0000-4000-8000-00000000000B";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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

// Processes whose parent is `parent` (zombies included).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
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
  void answer(const std::string& script) { std::ofstream(ui_) << script << "\n"; }
  std::vector<std::string> shown() { return linesOf(readText(ui_.string() + ".shown")); }

  fs::path pictures() const { return sandbox_ / "home" / "Pictures"; }
  fs::path saved() const { return pictures() / "Tessel"; }
  fs::path library() const { return sandbox_ / "data" / "Tessel" / "PhotoLibrary"; }
  fs::path logs() const { return sandbox_ / "state" / "Tessel" / "logs"; }
  std::string resetLog() const { return readText(logs() / "photo-reset.log"); }

  static Json project(const std::string& id) {
    const Json clip = {{"id", "clip-1"},
                       {"sourcePath", (media_->path() / "clip.mov").string()},
                       {"sourceDurationMs", 2600},
                       {"startTimeMs", 0},
                       {"crop", {{"normalizedCenterX", 0.5}, {"normalizedCenterY", 0.5}, {"scale", 1}}},
                       {"targetSlotId", "full"},
                       {"audioEnabled", false},
                       {"coverTimeMs", 200}};
    return {{"id", id},
            {"templateId", "single"},
            {"canvas", {{"width", 180}, {"height", 320}, {"fps", 30}, {"durationMs", 1500}}},
            {"clips", Json::array({clip})},
            {"coverTimeMs", 500}};
  }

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
                         "consent add 用于将生成的 Live Photo 添加到“照片”。Tessel 不会上传照片；你可以在“系统设置”中更改授权。"});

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

TEST_F(PhotosEndToEnd, DeniedThenResetThenAllowed) {
  answer("add=deny");
  auto service = start({{"TESSEL_TEST_PHOTO_RESET", "5:20:10000"}});
  const Json denied = error("PHOTO_PERMISSION_DENIED", "没有照片写入权限",
                            "请点击“重新授权”唤起系统授权框并允许添加照片，或改为导出到文件夹。");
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
                         "consent read 用于从“照片”选择 Live Photo，并读取所选照片的原始照片与动态视频以在本机编辑。原片可能需要从 "
                         "iCloud 下载，Tessel 不会上传照片。",
                         "picker count=2 title=从照片添加 Live · 最多 10 项 label=在下方图库中选择最多 10 张 Live Photo。"}));

  // Cancel and close choose nothing and leave no import folder; a foreign pick is refused.
  for (const char* pick : {"cancel", "close"}) {
    answer(std::string("pick=") + pick);
    const Json none = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
    EXPECT_EQ(none["payload"], Json::array()) << none.dump();
  }
  answer("pick=foreign");
  const Json foreign = service->finalLine(service->send("importLivePhotosFromLibrary", Json::object()), 60s);
  EXPECT_EQ(foreign["error"]["code"], "PHOTO_READ_LIMITED");
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(imports)) ++folders;
  EXPECT_EQ(folders, 1u);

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
  EXPECT_NE(shown().back().find("title=添加 Live · 仅能导入已授权的照片"), std::string::npos);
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
                                "系统无法为此版本弹出照片授权框。请安装修复后的 Tessel，或改为导出到文件夹；在系统设置中无法修复此问题。");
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
    for (const char* action : {"copyRepairCommands", "copyDiagnosticText"}) {
      last = service->finalLine(service->send(action, {{"text", "x"}}));
      EXPECT_EQ(last["error"], error("DIAGNOSTICS_COPY_FAILED", "未能复制诊断日志", "请重新尝试，或通过邮件反馈"));
    }
    EXPECT_NE(resetLog().find("promptSuppressed=false"), std::string::npos);
    expectNothingLeft(*service);
  }
}

}  // namespace
}  // namespace kestrel::testing
