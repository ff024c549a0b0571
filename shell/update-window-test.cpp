// One update end to end in the real window under Xvfb. A test bundle laid out like the
// product's (the probing shell as pantile, kestrel_testbed as both copies of kestrel) is
// installed for a sandboxed user; a local HTTPS server with a certificate authority made at
// test time serves the own source's manifest and a signed archive of the next release, whose
// shell carries the page built under the next version. The window finds the release,
// downloads it, shows "重启 v<next>", is pressed, quits, and the updater's relaunch brings up
// the new release: its pantile runs from the swapped bundle, its page shows the new version,
// and the feedback popover opens by itself once, as it does after an update.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/process/process.h"
#include "service/update/bundle-signature.h"
#include "service/update/update-config.h"
#include "service/update/update-test-support.h"
#include "shell/child-processes.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
namespace upd = kestrel::update::testing;
using tessel::json::Json;
using tessel::shell::ChildEvent;
using tessel::shell::ChildProcesses;

namespace {

// The reports of one launch of the probing shell.
std::vector<Json> reportsIn(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(Json::parse(line));
    } catch (const std::exception&) {
      // a line still being written
    }
  }
  return out;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

void replaceFile(const fs::path& target, const fs::path& with) {
  fs::remove(target);
  fs::copy_file(with, target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// A copy of the built bundle with the test programs in place of pantile and kestrel.
fs::path makeTestBundle(const fs::path& folder, const fs::path& shell) {
  const fs::path app = folder / "Tessel.app";
  fs::create_directories(folder);
  fs::copy(TESSEL_BUNDLE, app, fs::copy_options::recursive);
  replaceFile(app / "Contents/MacOS/pantile", shell);
  replaceFile(app / "Contents/MacOS/kestrel", TESSEL_TESTBED);
  replaceFile(app / "Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel", TESSEL_TESTBED);
  return app;
}

// Drops the debug information of every program in the bundle: the release archive shrinks
// to what a shipped one carries.
void stripPrograms(const fs::path& app) {
  std::vector<fs::path> programs;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) programs.push_back(entry.path());
  }
  for (const fs::path& program : programs) {
    tessel::process::LaunchOptions strip;
    strip.executable = "/usr/bin/objcopy";
    strip.arguments = {"--strip-debug", program.string()};
    ASSERT_TRUE(tessel::process::ChildProcess::start(strip).wait().succeeded()) << program;
  }
}

void setPlistVersion(const fs::path& plist, const std::string& from, const std::string& to) {
  std::string text = upd::readFile(plist);
  const std::string old = "<string>" + from + "</string>", now = "<string>" + to + "</string>";
  for (auto at = text.find(old); at != std::string::npos; at = text.find(old, at)) text.replace(at, old.size(), now);
  std::ofstream(plist, std::ios::trunc) << text;
}

class UpdateWindowTest : public ::testing::Test, protected tessel::shell::testing::ChildHarness {
 protected:
  void SetUp() override {
    setenv("TMPDIR", sandbox.root().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  // The relaunched window is no child of ours: it is found by its executable, which lies in
  // this test's own folder, also when the test failed before it saw the window.
  void TearDown() override {
    if (!installedShell.empty()) {
      std::vector<pid_t> left;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && exeOf(std::stoi(name)) == installedShell) left.push_back(std::stoi(name));
      }
      for (pid_t pid : left) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && exeOf(pid) == installedShell; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (exeOf(pid) == installedShell) ::kill(pid, SIGKILL);
      }
    }
    children.stopAll(std::chrono::milliseconds(2000));
  }

  std::string relaunchLog() {
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.root())) {
      if (entry.path().filename() == "relaunch.log") return upd::readFile(entry.path());
    }
    return "(no relaunch log)";
  }

  // The current release, put in place by the install script for the sandboxed user.
  fs::path installCurrentRelease() {
    const fs::path root = sandbox.root();
    makeTestBundle(root / "current", TESSEL_PROBE_SHELL);
    EXPECT_EQ(runTool("/bin/bash", {TESSEL_INSTALL_SCRIPT, (root / "current/Tessel.app").string()}), 0);
    const fs::path installed = root / "home/.local/opt/Tessel.app";
    installedShell = installed / "Contents/MacOS/pantile";
    return installed;
  }

  // The service of either release reaches the test server, trusts its authority and the test
  // key; either shell runs the probe and writes its reports to <pid>.jsonl in `reports`.
  void pointUpdatesAt(const upd::TestHttpsServer& server, const upd::TestCertificates& certificates, const std::string& publicKey,
                      const fs::path& reports) {
    fs::create_directories(reports);
    setenv("TESSEL_TEST_UPDATE_CONNECT_TO", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    setenv("TESSEL_TEST_UPDATE_CA", certificates.caFile.c_str(), 1);
    setenv("TESSEL_TEST_UPDATE_PUBLIC_KEY", publicKey.c_str(), 1);
    setenv("TESSEL_TEST_UPDATE_KEY_ID", "TESSELTEST1", 1);
    setenv("TESSEL_TEST_UPDATE_STALL_SECONDS", "30", 1);  // a busy machine is not what these tests are about
    setenv("TESSEL_PROBE_SCRIPT", TESSEL_UPDATE_PROBE_SCRIPT, 1);
    setenv("TESSEL_PROBE_OUTPUT", reports.c_str(), 1);
  }

  upd::Sandbox sandbox;
  fs::path installedShell;
};

TEST_F(UpdateWindowTest, TheWindowInstallsTheNextReleaseAndComesBackAsIt) {
  const fs::path root = sandbox.root();
  const std::string current = TESSEL_CURRENT_VERSION, next = TESSEL_NEXT_VERSION;

  // The next release, signed with a key made now, and the server that offers it.
  const upd::TestCertificates certificates = upd::makeCertificates(root / "certs");
  upd::TestHttpsServer server(certificates);
  const fs::path privateKey = root / "release.pem";
  const std::string publicKey = kestrel::update::generateSigningKey(privateKey);
  const fs::path nextApp = makeTestBundle(root / "next", TESSEL_NEXT_PROBE_SHELL);
  stripPrograms(nextApp);
  setPlistVersion(nextApp / "Contents/Info.plist", current, next);
  setPlistVersion(nextApp / "Contents/Resources/PantilePhotosHelper.app/Contents/Info.plist", current, next);
  kestrel::update::signBundle(nextApp, privateKey, "TESSELTEST1");
  const fs::path archive = root / "release.tar.zst";
  upd::archiveFolder(archive, root / "next");
  const std::string archiveName = kestrel::update::releaseArchiveName();
  // Half the archive, then nothing until the capsule has shown "downloading": a page whose
  // thread is busy for a while on a loaded machine would otherwise skip straight to ready.
  auto archiveResponse = upd::TestHttpsServer::ok(upd::readFile(archive));
  archiveResponse.holdAfter = archiveResponse.body.size() / 2;
  archiveResponse.release = std::make_shared<std::atomic<bool>>(false);
  server.route("/" + archiveName, archiveResponse);
  const Json manifest = {{"schemaVersion", 1},
                         {"currentVersion", next},
                         {"downloadUrl", "https://download.orvane.com/" + archiveName},
                         {"sha256", upd::sha256Hex(archive)},
                         {"size", fs::file_size(archive)},
                         {"releaseNotes", "测试版本"}};
  server.route("/tessel-download-stats.json", upd::TestHttpsServer::ok(manifest.dump(), {"Content-Type: application/json"}));

  const fs::path installed = installCurrentRelease();
  ASSERT_TRUE(fs::exists(installedShell));

  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path reports = root / "reports";
  pointUpdatesAt(server, certificates, publicKey, reports);

  // Found, downloaded, "重启 v<next>" pressed: the window quits on its own.
  pid_t shell = children.spawn(installedShell.string(), {});
  const fs::path firstReports = reports / (std::to_string(shell) + ".jsonl");
  auto failed = [&] {
    for (const Json& r : reportsIn(firstReports)) {
      if (r.value("state", "") == "downloading") *archiveResponse.release = true;
      if (r.value("state", "") == "failed") return true;
    }
    return false;
  };
  bool quit = false;
  for (int i = 0; i < 1200 && !quit && !failed(); ++i) {
    quit = loop.runUntil([&] { return exitOf(shell).has_value(); }, std::chrono::milliseconds(250));
  }
  const auto first = reportsIn(firstReports);
  std::string seen;
  for (const Json& r : first) seen += r.dump() + "\n";
  std::string errors;
  for (const auto& e : events) {
    if (e.pid == shell && e.kind == ChildEvent::Kind::stderrLine) errors += e.line + "\n";
  }
  ASSERT_TRUE(quit) << "the window did not quit; it showed:\n" << seen << errors << relaunchLog() << "\nprocesses:\n" << processTree(shell);
  EXPECT_EQ(exitOf(shell)->code, 0);
  auto index = [&](const std::function<bool(const Json&)>& match) {
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (match(first[i])) return int(i);
    }
    return -1;
  };
  const int started = index([&](const Json& r) { return r.value("state", "") == "current-version" && r.value("text", Json()) == Json::array({"v" + current}); });
  const int downloading = index([&](const Json& r) { return r.value("state", "") == "downloading" && r.value("label", "") == "正在下载 Tessel v" + next; });
  const int ready = index([&](const Json& r) {
    return r.value("state", "") == "ready-to-install" && r.value("label", "") == "新版本 v" + next + " 已准备就绪" && r.value("text", Json()) == Json::array({"重启", "v" + next});
  });
  const int restarting = index([&](const Json& r) { return r.value("state", "") == "installing"; });
  EXPECT_GE(started, 0) << seen;
  EXPECT_GT(downloading, started) << seen;
  EXPECT_GT(ready, downloading) << seen;
  EXPECT_GT(restarting, ready) << seen;
  const auto requests = server.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/tessel-download-stats.json"), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/" + archiveName), requests.end());

  // The relaunched window reports from a process of its own; its page shows the new version.
  fs::path relaunchedReports;
  std::vector<Json> second;
  for (int i = 0; i < 1200 && second.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& entry : fs::directory_iterator(reports)) {
      if (entry.path().stem() == std::to_string(shell)) continue;
      relaunchedReports = entry.path();
      for (const Json& r : reportsIn(entry.path())) {
        if (r.value("kind", "") == "capsule") second.push_back(r);
      }
    }
  }
  ASSERT_FALSE(second.empty()) << "no relaunched window\n" << relaunchLog();
  const pid_t relaunched = std::stoi(relaunchedReports.stem().string());
  EXPECT_EQ(second.front()["state"], "current-version") << second.front().dump();
  EXPECT_EQ(second.front()["text"], Json::array({"v" + next})) << second.front().dump();
  // The feedback popover opens by itself once after an update, naming the new version.
  auto feedback = [&]() -> std::optional<std::string> {
    for (const Json& r : reportsIn(relaunchedReports)) {
      if (r.value("kind", "") == "feedback") return r.value("text", "");
    }
    return std::nullopt;
  };
  for (int i = 0; i < 600 && !feedback(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(feedback(), "当前版本 " + next + "，欢迎给我反馈👏");
  for (const Json& r : first) EXPECT_NE(r.value("kind", ""), "feedback") << "the popover opened before the update";

  // It runs from the swapped bundle, which is the next release; the old one is gone.
  EXPECT_EQ(exeOf(relaunched), installedShell.string()) << relaunchLog();
  EXPECT_NE(upd::readFile(installed / "Contents/Info.plist").find("<string>" + next + "</string>"), std::string::npos);
  EXPECT_EQ(upd::readFile(installedShell), upd::readFile(nextApp / "Contents/MacOS/pantile"));
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "Tessel.app") << "left behind: " << entry.path();
  }
  EXPECT_NE(relaunchLog().find("SUCCESS: relaunched " + installed.string()), std::string::npos) << relaunchLog();
}

// A tampered archive, on the own source and on GitHub alike: the service refuses each
// download by its checksum, the page reads the manifest once more, finds it unchanged, takes
// the GitHub copy the manifest names by digest, and shows the checksum failure; nothing is
// staged or installed and the window stays.
TEST_F(UpdateWindowTest, ATamperedArchiveIsRefusedFromBothSourcesAndTheWindowStays) {
  const fs::path root = sandbox.root();
  const std::string next = TESSEL_NEXT_VERSION;
  const upd::TestCertificates certificates = upd::makeCertificates(root / "certs");
  upd::TestHttpsServer server(certificates);
  const std::string publicKey = kestrel::update::generateSigningKey(root / "release.pem");
  const std::string archiveName = kestrel::update::releaseArchiveName();
  std::string bytes(2 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string digest(64, 'a');
  const std::string githubAsset = "/orvane/tessel/releases/download/v" + next + "/" + archiveName;
  server.route("/" + archiveName, upd::TestHttpsServer::ok(bytes));
  server.route(githubAsset, upd::TestHttpsServer::ok(bytes));
  const Json manifest = {{"schemaVersion", 1},
                         {"currentVersion", next},
                         {"downloadUrl", "https://download.orvane.com/" + archiveName},
                         {"sha256", digest},
                         {"size", bytes.size()}};
  server.route("/tessel-download-stats.json", upd::TestHttpsServer::ok(manifest.dump(), {"Content-Type: application/json"}));
  const Json release = {{"draft", false},
                        {"prerelease", false},
                        {"tag_name", "v" + next},
                        {"html_url", "https://github.com/orvane/tessel/releases/tag/v" + next},
                        {"assets", Json::array({Json{{"name", archiveName},
                                                     {"browser_download_url", "https://github.com" + githubAsset},
                                                     {"digest", "sha256:" + digest},
                                                     {"size", bytes.size()}}})}};
  server.route("/repos/orvane/tessel/releases/tags/v" + next, upd::TestHttpsServer::ok(release.dump(), {"Content-Type: application/json"}));

  const fs::path installed = installCurrentRelease();
  ASSERT_TRUE(fs::exists(installedShell));
  const std::string installedPlist = upd::readFile(installed / "Contents/Info.plist");
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path reports = root / "reports";
  pointUpdatesAt(server, certificates, publicKey, reports);

  pid_t shell = children.spawn(installedShell.string(), {});
  const fs::path file = reports / (std::to_string(shell) + ".jsonl");
  std::optional<Json> failure;
  for (int i = 0; i < 1200 && !failure && !exitOf(shell); ++i) {
    loop.runUntil([&] { return exitOf(shell).has_value(); }, std::chrono::milliseconds(250));
    for (const Json& r : reportsIn(file)) {
      if (r.value("state", "") == "failed") failure = r;
    }
  }
  std::string seen;
  for (const Json& r : reportsIn(file)) seen += r.dump() + "\n";
  ASSERT_TRUE(failure) << "no failure shown; the window showed:\n" << seen << errorsOf(shell) << "\nprocesses:\n" << processTree(shell);
  const std::string message = failure->value("title", "");
  EXPECT_EQ(message.rfind("下载更新失败：更新包校验失败（SHA256 不匹配，预期：" + digest, 0), 0u) << message;
  EXPECT_EQ(failure->value("text", Json()), Json::array({"重试"})) << failure->dump();
  for (const Json& r : reportsIn(file)) EXPECT_NE(r.value("state", ""), "ready-to-install") << seen;

  const std::vector<std::string> expected = {"/tessel-download-stats.json", "/" + archiveName, "/tessel-download-stats.json",
                                             "/repos/orvane/tessel/releases/tags/v" + next, githubAsset};
  EXPECT_EQ(server.requests(), expected);
  EXPECT_FALSE(exitOf(shell).has_value()) << "the window quit";
  EXPECT_EQ(upd::readFile(installed / "Contents/Info.plist"), installedPlist);
  EXPECT_EQ(relaunchLog(), "(no relaunch log)");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename(), "staged.json") << entry.path();
    EXPECT_NE(entry.path().filename(), "staged") << entry.path();
  }
}

}  // namespace
