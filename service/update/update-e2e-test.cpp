// The update actions and systemDiagnostics through the real service binary (the test
// build of kestrel, which alone takes the updater's test settings from its environment).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "service/runtime/kestrel-driver.h"
#include "service/update/bundle-signature.h"
#include "service/update/system-diagnostics.h"
#include "service/update/update-test-support.h"

namespace kestrel::update {
namespace {

using namespace testing;
using kestrel::testing::KestrelOptions;
using kestrel::testing::KestrelProcess;
using tessel::json::Json;
using ::testing::HasSubstr;

class UpdateActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates = makeCertificates(sandbox.root() / "certs");
    server = std::make_unique<TestHttpsServer>(certificates);
    privateKey = sandbox.root() / "release.pem";
    publicKey = generateSigningKey(privateKey);
    fs::create_directories(sandbox.root() / "build/release");
    const fs::path bundle = makeBundle(sandbox.root() / "build/release");
    // Signing comes before packing, since the signature has to travel inside the archive.
    signBundle(bundle, privateKey, "TESSELTEST1");
    archive = sandbox.root() / "build/release.tar.zst";
    archiveFolder(archive, sandbox.root() / "build/release");
    // The path matches the one in the github.com URL that the tests request. The body is read now,
    // so a later change to the archive file needs a new route.
    server->route("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", TestHttpsServer::ok(readFile(archive)));
  }

  // Points the service at the local server, the test authority and the test key, and keeps its
  // cache inside the sandbox. DISPLAY is removed so that the result does not depend on the desktop
  // the tests run from.
  KestrelOptions serviceOptions() {
    KestrelOptions options;
    options.executable = kestrel::testing::testbedExecutable();
    options.withEnvironment("TESSEL_TEST_UPDATE_CONNECT_TO", "127.0.0.1:" + std::to_string(server->port()))
        .withEnvironment("TESSEL_TEST_UPDATE_CA", certificates.caFile.string())
        .withEnvironment("TESSEL_TEST_UPDATE_PUBLIC_KEY", publicKey)
        .withEnvironment("TESSEL_TEST_UPDATE_KEY_ID", "TESSELTEST1")
        .withEnvironment("XDG_CACHE_HOME", (sandbox.root() / "cache").string())
        .withEnvironment("DISPLAY", std::nullopt);
    return options;
  }

  // Requests the update and returns its final line, whether result or error. The caller supplies
  // the digest, so a test can send a wrong one while the size stays that of the real archive.
  Json download(KestrelProcess& service, const std::string& sha) {
    return service.finalLine(service.send("downloadAndPrepareUpdate",
                                          {{"dmgUrl", "https://github.com/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst"},
                                           {"expectedSha256", sha},
                                           {"expectedSize", fs::file_size(archive)},
                                           {"expectedVersion", "1.4.2"},
                                           {"isCritical", true}}));
  }

  // Declared first and so destroyed last, after the server and everything else that was set up
  // from files in this folder.
  Sandbox sandbox;
  TestCertificates certificates;
  std::unique_ptr<TestHttpsServer> server;
  fs::path privateKey, archive;
  std::string publicKey;
};

TEST_F(UpdateActionsTest, AnUpdateIsFoundStagedAndFoundAgainAfterARestart) {
  // A rate-limited reply is a normal result for the metadata action: the test expects status, body
  // and wait to be passed on, not an error.
  server->route("/repos/orvane/tessel/releases/latest", TestHttpsServer::status(429, {"Retry-After: 60"}, "{}"));
  // Kept outside the block so that the answer outlives the first service process.
  Json staged;
  {
    KestrelProcess service(serviceOptions());
    Json metadata = service.finalLine(service.send("fetchUpdateMetadata", {{"source", "github"}}));
    // The header's text "60" arrives as the number 60.
    EXPECT_EQ(metadata["payload"], Json({{"status", 429}, {"body", "{}"}, {"retryAfter", 60}}));

    const std::string id = service.send("downloadAndPrepareUpdate",
                                        {{"dmgUrl", "https://github.com/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst"},
                                         {"expectedSha256", sha256Hex(archive)},
                                         {"expectedSize", fs::file_size(archive)},
                                         {"expectedVersion", "1.4.2"},
                                         {"isCritical", true}});
    // All lines of the request are needed here, since the progress lines come before the final
    // one.
    const auto lines = service.collect(id);
    ASSERT_FALSE(lines.empty());
    staged = lines.back();
    ASSERT_EQ(staged["type"], "result") << staged.dump();
    EXPECT_EQ(staged["payload"]["version"], "1.4.2");
    EXPECT_EQ(staged["payload"]["isCritical"], true);
    EXPECT_EQ(staged["payload"]["source"], "github");
    // A set, because a stage may report several times. It checks that these three stages appear
    // and no other, not the order in which they come.
    std::set<std::string> stages;
    for (const auto& line : lines) {
      if (line["type"] == "progress") stages.insert(line["stage"]);
    }
    EXPECT_EQ(stages, (std::set<std::string>{"downloading", "verifying", "preparing"}));
  }
  // A new process with the same cache folder has nothing in memory, so it can find the staged
  // update only on disk.
  KestrelProcess restarted(serviceOptions());
  Json again = restarted.finalLine(restarted.send("getStagedUpdate", nullptr));
  EXPECT_EQ(again["payload"], staged["payload"]);

  // The page may not name another install place.
  Json refused = restarted.finalLine(restarted.send(
      "installAndRelaunch", {{"stagedAppPath", staged["payload"]["stagedAppPath"]}, {"targetAppPath", "/usr/local/Tessel.app"}}));
  EXPECT_EQ(refused["error"]["code"], "UPDATE_INVALID_STAGED_APP");
  EXPECT_EQ(refused["error"]["message"], "暂存的更新应用损坏或不完整：安装位置与当前应用不一致");
  // The refused install must leave the staged update in place.
  EXPECT_EQ(restarted.finalLine(restarted.send("getStagedUpdate", nullptr))["payload"], staged["payload"]);
}

TEST_F(UpdateActionsTest, AStagedUpdateNotNewerThanTheRunningAppIsDroppedAtLookup) {
  // The service runs from an installed bundle of the given version; 1.4.2 is staged.
  struct Case {
    std::string running;
    bool offered;
  };
  // All three cases share this folder, so each download starts from what the case before it left.
  const fs::path updates = sandbox.root() / "cache/com.orvane.tessel/Updates";
  // Equal, newer and older running versions: only a running 1.4.1 is below the staged 1.4.2 and
  // still gets the offer.
  for (const Case& c : {Case{"1.4.2", false}, Case{"1.5.0", false}, Case{"1.4.1", true}}) {
    const fs::path installed = sandbox.root() / ("installed-" + c.running);
    fs::create_directories(installed);
    BundleOptions options;
    options.version = c.running;
    const fs::path app = makeBundle(installed, options);
    // The service binary is placed inside the bundle because the app to be replaced is found from
    // where the service runs; targetAppPath below has to be this bundle.
    fs::copy_file(kestrel::testing::testbedExecutable(), app / "Contents/MacOS/kestrel");
    KestrelOptions serviceAt = serviceOptions();
    serviceAt.executable = app / "Contents/MacOS/kestrel";
    KestrelProcess service(serviceAt);
    // Staging succeeds even under 1.5.0, so it is the lookup that drops an update which is not
    // newer.
    const Json staged = download(service, sha256Hex(archive));
    ASSERT_EQ(staged["type"], "result") << c.running << ": " << staged.dump();
    EXPECT_EQ(staged["payload"]["targetAppPath"], app.string()) << c.running;

    const Json found = service.finalLine(service.send("getStagedUpdate", nullptr));
    ASSERT_EQ(found["type"], "result") << c.running;
    if (c.offered) {
      EXPECT_EQ(found["payload"], staged["payload"]) << c.running;
      EXPECT_TRUE(fs::exists(updates / "staged.json")) << c.running;
    } else {
      EXPECT_EQ(found["payload"], nullptr) << c.running;
      // Dropping removes both the record and the unpacked app, not just the answer.
      EXPECT_FALSE(fs::exists(updates / "staged.json")) << c.running;
      EXPECT_FALSE(fs::exists(updates / "staged")) << c.running;
    }
  }
}

TEST_F(UpdateActionsTest, DownloadFailuresAreReportedUnderTheDownloadCode) {
  KestrelProcess service(serviceOptions());
  // The digest has the right length but is not the archive's, so the transfer completes and the
  // comparison fails. The message quotes both the expected and the actual value.
  Json tampered = download(service, std::string(64, '0'));
  EXPECT_EQ(tampered["error"]["code"], "UPDATE_DOWNLOAD_FAILED");
  EXPECT_EQ(tampered["error"]["message"], "下载更新失败：更新包校验失败（SHA256 不匹配，预期：" + std::string(64, '0') +
                                              "，实际：" + sha256Hex(archive) + "）");
  EXPECT_EQ(tampered["error"]["recovery"], "请检查网络后重试；当前应用不会被替换");
  // An empty object is accepted as the payload here, just as null is in the other tests.
  EXPECT_EQ(service.finalLine(service.send("getStagedUpdate", Json::object()))["payload"], nullptr);
  // The source is refused before any release is looked up, yet the answer still carries the
  // metadata code and prefix, with the reason after them.
  Json unknown = service.finalLine(service.send("fetchUpdateMetadata", {{"source", "elsewhere"}}));
  EXPECT_EQ(unknown["error"]["code"], "UPDATE_METADATA_FAILED");
  EXPECT_EQ(unknown["error"]["message"], "更新源请求失败：无效的更新下载地址：不支持的更新源");
}

// A cancel for the download's request id while its transfer runs stops the transfer: the download
// answers with the download code and the cancelled transfer's words, and leaves nothing behind.
TEST_F(UpdateActionsTest, ACancelDuringTheTransferEndsTheDownloadAndLeavesNothing) {
  auto stalled = TestHttpsServer::ok(readFile(archive));
  stalled.stallAfter = 1000;  // the rest never comes
  // The full length is announced although the body stops after 1000 bytes, so the client goes on
  // waiting instead of taking the short body for the whole file.
  stalled.head += "\r\nContent-Length: " + std::to_string(fs::file_size(archive));
  // Takes the place of the complete reply that SetUp registered for this path.
  server->route("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", stalled);
  KestrelProcess service(serviceOptions());
  const std::string id = service.send("downloadAndPrepareUpdate",
                                      {{"dmgUrl", "https://github.com/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst"},
                                       {"expectedSha256", sha256Hex(archive)},
                                       {"expectedSize", fs::file_size(archive)},
                                       {"expectedVersion", "1.4.2"}});
  // Waits for progress above 0, so that the cancel arrives in mid-transfer and not before it. Any
  // line that is not progress fails the test at once instead of keeping the loop going.
  for (;;) {
    const auto line = service.readLine();
    ASSERT_TRUE(line) << "the transfer never began";
    ASSERT_EQ((*line)["type"], "progress") << line->dump();
    if ((*line)["stage"] == "downloading" && (*line)["progress"] > 0) break;
  }
  // The cancel names the download by its request id and is a request of its own, with a separate
  // answer checked below.
  const std::string cancel = service.send("cancel", {{"jobId", id}});
  EXPECT_EQ(service.finalLine(id)["error"], Json({{"code", "UPDATE_DOWNLOAD_FAILED"},
                                                  {"message", "下载更新失败：已取消"},
                                                  {"recovery", "请检查网络后重试；当前应用不会被替换"}}));
  EXPECT_EQ(service.finalLine(cancel)["payload"], nullptr);
  // is_empty throws for a path that does not exist, so this also requires the folder itself to
  // remain.
  EXPECT_TRUE(fs::is_empty(sandbox.root() / "cache/com.orvane.tessel/Updates"));
  EXPECT_EQ(service.finalLine(service.send("getStagedUpdate", nullptr))["payload"], nullptr);
}

// A fetch that reaches no server, or one whose certificate is not trusted, tells the person
// which in Chinese; the transfer library's English words go to the service's log only.
TEST_F(UpdateActionsTest, AFailedMetadataFetchSaysItsKindAndLogsTheDetail) {
  // A second authority that did not issue the server's certificate. Trusting it alone makes the
  // handshake with the running server fail.
  const TestCertificates stranger = makeCertificates(sandbox.root() / "other-certs");
  struct Case {
    const char* name;
    std::string connectTo, ca;
    const char* message;
    const char* logged;
  };
  // The first case never gets a connection; the second reaches the real test server and fails only
  // on its certificate. Each pairs the message for the person with a fragment expected in the log.
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:9", certificates.caFile.string(), "更新源请求失败：无法连接到更新服务器", "Couldn't connect to server"},
      {"an untrusted certificate", "127.0.0.1:" + std::to_string(server->port()), stranger.caFile.string(),
       "更新源请求失败：更新服务器的证书未通过校验", "certificate"},
  };
  for (const Case& c : cases) {
    KestrelOptions options = serviceOptions();
    options.withEnvironment("TESSEL_TEST_UPDATE_CONNECT_TO", c.connectTo).withEnvironment("TESSEL_TEST_UPDATE_CA", c.ca);
    // A proxy named in the environment could otherwise take the connection, and the failure would
    // no longer be the one under test.
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) options.withEnvironment(proxy, std::nullopt);
    KestrelProcess service(options);
    const Json answer = service.finalLine(service.send("fetchUpdateMetadata", {{"source", "github"}}));
    EXPECT_EQ(answer["error"]["code"], "UPDATE_METADATA_FAILED") << c.name;
    EXPECT_EQ(answer["error"]["message"], c.message) << c.name << ": " << answer.dump();
    // The service is ended before its log is read, so that everything it wrote is there.
    service.closeInput();
    service.waitExit();
    EXPECT_THAT(service.errorOutput(), HasSubstr("[UpdateService] api.github.com/repos/orvane/tessel/releases/latest: ")) << c.name;
    EXPECT_THAT(service.errorOutput(), HasSubstr(c.logged)) << c.name;
  }
}

// Removes the signature after SetUp has signed the bundle, then packs and serves the archive
// again. The digest sent is that of the new archive, so the download passes that check and gets as
// far as the signature.
TEST_F(UpdateActionsTest, AnUnsignedReleaseIsRefused) {
  fs::remove_all(sandbox.root() / "build/release/Tessel.app/Contents/CodeSignature");
  archiveFolder(archive, sandbox.root() / "build/release");
  server->route("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", TestHttpsServer::ok(readFile(archive)));
  KestrelProcess service(serviceOptions());
  Json answer = download(service, sha256Hex(archive));
  EXPECT_EQ(answer["error"]["code"], "UPDATE_DOWNLOAD_FAILED");
  // Only the fixed start of the message is compared; the detail that follows it is left open.
  EXPECT_THAT(answer["error"]["message"].get<std::string>(), HasSubstr("下载更新失败：更新应用签名校验失败："));
}

TEST_F(UpdateActionsTest, SystemDiagnosticsWithoutADisplay) {
  KestrelProcess service(serviceOptions());
  Json answer = service.finalLine(service.send("systemDiagnostics", nullptr));
  ASSERT_EQ(answer["type"], "result");
  const Json& info = answer["payload"];
  EXPECT_TRUE(info["osVersion"].is_string());
  EXPECT_GE(info["processorCount"].get<int>(), 1);
  EXPECT_GT(info["physicalMemoryBytes"].get<std::int64_t>(), 0);
  // Without a display the two fields are absent from the answer, not null.
  EXPECT_FALSE(info.contains("displayResolution"));
  EXPECT_FALSE(info.contains("displayScale"));
  // This is not the "unavailable" fallback, so it also shows that the service has a summary
  // installed and that it ran.
  EXPECT_EQ(info["photoDiagnostics"], "No Photos diagnostics in the last 7 days.");
}

TEST_F(UpdateActionsTest, SystemDiagnosticsUnderXvfb) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  // Gives a display number from 300 to 899, so that parallel runs seldom collide: process 1234
  // leaves 34 and uses ":334".
  const std::string display = ":" + std::to_string(300 + ::getpid() % 600);
  tessel::process::LaunchOptions xvfb;
  xvfb.executable = "/usr/bin/Xvfb";
  xvfb.arguments = {display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  // This local name hides the fixture's HTTPS server for the rest of the test.
  auto server = tessel::process::ChildProcess::start(xvfb);
  const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
  // Xvfb is ready once its socket exists. 200 waits of 50 ms allow it about 10 seconds; substr(1)
  // drops the colon, so ":334" becomes X334.
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(socket));
  // Sets DISPLAY again after serviceOptions removed it.
  KestrelProcess service(serviceOptions().withEnvironment("DISPLAY", display));
  Json info = service.finalLine(service.send("systemDiagnostics", nullptr))["payload"];
  EXPECT_EQ(info["displayResolution"], "1600 × 1000");
  // A fresh Xvfb has no Xft.dpi resource, so the scale stays 1 and logical pixels equal device
  // pixels.
  EXPECT_EQ(info["displayScale"], 1);
}

// Calls the collector in this process with files and functions of its own, so the values are known
// exactly and need no service.
TEST(SystemDiagnostics, MachineFactsFromTheirFiles) {
  Sandbox sandbox;
  const fs::path root = sandbox.root();
  std::ofstream(root / "os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  std::ofstream(root / "cpuinfo") << "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n";
  std::ofstream(root / "product") << "Test Machine\n";
  // The values follow the member order of DiagnosticsSources: os-release, CPU info, product name,
  // display, photo summary.
  DiagnosticsSources sources{(root / "os-release").string(), (root / "cpuinfo").string(), (root / "product").string(),
                             [] { return DisplayFacts{1511.5, 982.4, 2}; }, [] { return std::string("No Photos diagnostics in the last 7 days."); }};
  SystemDiagnosticsInfo info = collectSystemDiagnostics(sources);
  EXPECT_EQ(info.osVersion, "12.0.0");
  // The kernel release differs between machines, so the check stops just before it.
  EXPECT_THAT(info.osBuild.value_or(""), HasSubstr("Debian GNU/Linux 12 (bookworm), Linux "));
  EXPECT_EQ(info.deviceModel, "Test Machine");
  EXPECT_EQ(info.chipName, "Test CPU @ 3.00GHz");
  // 1511.5 rounds up to 1512 and 982.4 down to 982. The sizes are already logical, so the scale of
  // 2 is reported but not applied again.
  EXPECT_EQ(info.displayResolution, "1512 × 982");
  EXPECT_EQ(info.displayScale, 2);
  EXPECT_EQ(info.photoDiagnostics, "No Photos diagnostics in the last 7 days.");

  // The locale of the person's messages, as the environment gives it.
  struct LocaleCase {
    const char *all, *messages, *lang, *shown;
  };
  // The rows check the precedence LC_ALL, LC_MESSAGES, LANG, and that empty values fall through to
  // POSIX just as unset ones do.
  const LocaleCase locales[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8"},
      {nullptr, nullptr, "C.UTF-8", "C.UTF-8"},
      {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", "en_GB.UTF-8"},
      {"zh_TW.UTF-8", "en_GB.UTF-8", "C.UTF-8", "zh_TW.UTF-8"},
      {"", "", "", "POSIX"},
      {nullptr, nullptr, nullptr, "POSIX"},
  };
  // Copies the values as strings, because setenv and unsetenv may invalidate the pointers getenv
  // returned. An unset variable is kept as nullopt so that it can be unset again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const LocaleCase& l : locales) {
    const std::pair<const char*, const char*> variables[] = {{"LC_ALL", l.all}, {"LC_MESSAGES", l.messages}, {"LANG", l.lang}};
    for (const auto& [name, value] : variables) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    // EXPECT and not ASSERT: a mismatch lets the loop go on, so the environment is still restored
    // below.
    EXPECT_EQ(collectSystemDiagnostics(sources).locale, l.shown);
  }
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

  // Now three sources fail in their own ways: a missing file, no display and a summary that
  // throws. The first two drop their keys from the JSON, while the third leaves a fixed sentence
  // and not the exception's text.
  sources.productNameFile = (root / "missing").string();
  sources.display = [] { return std::optional<DisplayFacts>(); };
  sources.photoSummary = []() -> std::string { throw std::runtime_error("lock file"); };
  const Json json = collectSystemDiagnostics(sources).toJson();
  EXPECT_FALSE(json.contains("deviceModel"));
  EXPECT_FALSE(json.contains("displayResolution"));
  EXPECT_EQ(json["photoDiagnostics"], "Photos diagnostics unavailable.");
}

}  // namespace
}  // namespace kestrel::update
