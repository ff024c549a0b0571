// The updater against a real HTTPS server on 127.0.0.1 with a certificate authority made at
// test time, real signed bundles and release archives, in a sandboxed HOME.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/runtime/handler.h"
#include "service/runtime/service-error.h"
#include "service/runtime/update-service-error.h"
#include "service/update/bundle-signature.h"
#include "service/update/bundle-validation.h"
#include "service/update/https-get.h"
#include "service/update/update-actions.h"
#include "service/update/update-service.h"
#include "service/update/update-test-support.h"
#include "service/update/updates-folder.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

#include <csignal>

namespace kestrel::update {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// signBundle and the configuration must be given the same id; a bundle signed under another id
// than the configured one is refused.
constexpr const char* kKeyId = "TESSELTEST1";

// Gives each test its own folder tree, server, certificates and signing key. The helpers form a
// chain: signedArchive builds the release file, publish serves it and measures it, envelope turns
// the measurements into a request, and downloadAndPrepare is then called with that and a context.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the server is built from the certificates, and the configuration at the
    // end needs the running server, the certificates and the public key.
    certificates = makeCertificates(sandbox.root() / "certs");
    server = std::make_unique<TestHttpsServer>(certificates);
    privateKey = sandbox.root() / "keys/release.pem";
    fs::create_directories(privateKey.parent_path());
    publicKey = generateSigningKey(privateKey);
    setUpdateConfigurationForTesting(testConfiguration(*server, certificates, publicKey, kKeyId));
  }
  // The configuration lives outside the fixture and points at this test's server, which goes away
  // with the fixture, so it is put back to the default one.
  void TearDown() override { setUpdateConfigurationForTesting({}); }

  // The progress callback captures this, so a context must not outlive the fixture. The id is what
  // ties a context to registry.cancel("r1"): a cancel for another id would not reach it.
  RequestContext context(const std::string& requestId = "r1") {
    return RequestContext(
        requestId, "test",
        [this](std::string_view stage, double fraction) {
          // The lock is still held while onProgress runs, so a hook must not lock progressMutex
          // itself; std::mutex is not recursive.
          std::lock_guard lock(progressMutex);
          progress.emplace_back(std::string(stage), fraction);
          // Most tests set no hook, and calling an empty std::function throws, hence the test
          // before the call.
          if (onProgress) onProgress(stage, fraction);
        },
        registry, gate, stop.get_token());
  }

  // A signed release archive of a bundle with `version`; returns {path on server, sha, size}.
  struct Published {
    std::string url, sha256;
    std::int64_t size;
  };
  // Size and digest are taken from the same file the route serves, so an envelope made from the
  // result is right by construction; a test that wants a mismatch changes the envelope afterwards.
  Published publish(const std::string& serverPath, const fs::path& archive) {
    server->route(serverPath, TestHttpsServer::ok(readFile(archive)));
    // The address names github.com because the download accepts only known release addresses; the
    // bytes still come from the local server, which finds its answer by the path.
    return {"https://github.com" + serverPath, sha256Hex(archive), static_cast<std::int64_t>(fs::file_size(archive))};
  }
  // Tweak runs after signing, so whatever it edits no longer agrees with the signature. A tweak
  // that needs a valid signature has to sign again itself. Calls with the same name share one
  // build folder, so a test that builds several bundles gives each its own name.
  fs::path signedArchive(const std::string& version, const std::string& name = "release",
                         const std::function<void(const fs::path& bundle)>& tweak = {}, bool sign = true) {
    const fs::path folder = sandbox.root() / "build" / name;
    fs::create_directories(folder);
    BundleOptions options;
    options.version = version;
    const fs::path bundle = makeBundle(folder, options);
    if (sign) signBundle(bundle, privateKey, kKeyId);
    if (tweak) tweak(bundle);
    // The archive lies beside the folder it packs, not in it: name "r3" gives build/r3 and
    // build/r3.tar.zst. Otherwise the archive would be among its own input.
    const fs::path archive = sandbox.root() / "build" / (name + ".tar.zst");
    archiveFolder(archive, folder);
    return archive;
  }
  // The version is what the caller claims, independent of what the bundle holds, which lets a test
  // ask for 1.4.2 and serve 1.4.1. No expected source is set; the download then reports "github"
  // for a github.com address.
  DownloadUpdateEnvelope envelope(const Published& p, const std::string& version = "1.4.2") {
    DownloadUpdateEnvelope e;
    e.dmgUrl = p.url;
    e.expectedSha256 = p.sha256;
    e.expectedSize = p.size;
    e.expectedVersion = version;
    e.releaseNotes = "notes";
    return e;
  }
  // What is left in the updates folder besides the install lock and the log.
  std::vector<std::string> updatesEntries() {
    std::vector<std::string> names;
    // Every entry counts, so after an install the lock and the log are in the list too. The
    // iterator throws if the folder does not exist.
    for (const auto& entry : fs::directory_iterator(updatesDirectory())) names.push_back(entry.path().filename());
    // Directory order is unspecified, while the tests compare against fixed lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Archives are unpacked under run, so an empty list after a download, good or failed, shows that
  // the unpacked copy was removed.
  std::vector<std::string> mountFolders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "run")) names.push_back(entry.path().filename());
    return names;
  }

  // Declared first so that it is destroyed last, after the server and the other members that work
  // with files below its root.
  Sandbox sandbox;
  TestCertificates certificates;
  std::unique_ptr<TestHttpsServer> server;
  fs::path privateKey;
  std::string publicKey;
  CancellationRegistry registry;
  PhotoResetGate gate;
  // No test requests a stop through this; cancellation is exercised through the registry instead.
  std::stop_source stop;
  std::mutex progressMutex;
  std::vector<std::pair<std::string, double>> progress;
  std::function<void(std::string_view, double)> onProgress;
};

// ---- metadata ----

TEST_F(UpdateServiceTest, MetadataComesBackRawWithRateLimitHeaders) {
  server->route("/tessel-download-stats.json", TestHttpsServer::ok("{\"latest\":\"1.4.2\"}"));
  // An error status is an answer, not a failure: fetchMetadata returns the 429 with its body and
  // rate limit numbers, and does not throw.
  server->route("/repos/orvane/tessel/releases/latest",
                TestHttpsServer::status(429, {"Retry-After: 120", "X-RateLimit-Reset: 1700000000"}, "slow down"));
  server->route("/repos/orvane/tessel/releases/tags/v1.4.2",
                TestHttpsServer::status(503, {"retry-after: Wed, 21 Oct 2015 07:28:00 GMT"}, "\xff\xfe ok"));
  auto ctx = context();
  auto own = fetchMetadata("quillon", std::nullopt, ctx);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "{\"latest\":\"1.4.2\"}");
  EXPECT_EQ(own.toJson(), tessel::json::Json({{"status", 200}, {"body", "{\"latest\":\"1.4.2\"}"}}));
  EXPECT_THAT(server->lastRequestHead(), HasSubstr("Accept: application/json"));
  EXPECT_THAT(server->lastRequestHead(), HasSubstr("User-Agent: Tessel-Updater/1"));

  auto limited = fetchMetadata("github", std::nullopt, ctx);
  EXPECT_EQ(limited.toJson(), tessel::json::Json({{"status", 429}, {"body", "slow down"}, {"retryAfter", 120},
                                                   {"rateLimitReset", 1700000000}}));
  EXPECT_THAT(server->lastRequestHead(), HasSubstr("Accept: application/vnd.github+json"));

  // The surrounding blank and newline are trimmed before the version goes into the path, so the
  // request reaches the route for tags/v1.4.2.
  auto tagged = fetchMetadata("github", std::string(" v1.4.2\n"), ctx);
  EXPECT_EQ(tagged.status, 503);
  // Each byte that is not valid UTF-8 becomes U+FFFD, written EF BF BD: the two bytes FF FE come
  // back as six. JSON strings need valid UTF-8, so the raw bytes could not go into toJson.
  EXPECT_EQ(tagged.body, "\xEF\xBF\xBD\xEF\xBF\xBD ok");
  // The header holds a date, not a number of seconds, so the field stays empty and the fetch still
  // succeeds.
  EXPECT_FALSE(tagged.retryAfter);
}

TEST_F(UpdateServiceTest, MetadataRequestsThatAreNeverSent) {
  struct Case {
    std::string source;
    std::optional<std::string> version;
    std::string description;
  };
  // A version for quillon is refused even when it is empty, because the check is whether one was
  // given. For github a capital V and a version with two numbers are refused, and the source name
  // itself is matched by exact case.
  const Case cases[] = {
      {"quillon", std::string(""), "无效的更新下载地址：自有源不接受版本参数"},
      {"github", std::string("V1.4.2"), "无效的更新下载地址：无效的 GitHub 版本"},
      {"github", std::string("1.4"), "无效的更新下载地址：无效的 GitHub 版本"},
      {"github", std::string(200000, '1') + ".0.0", "无效的更新下载地址：无效的 GitHub 版本"},  // read without recursion
      {"GitHub", std::nullopt, "无效的更新下载地址：不支持的更新源"},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    try {
      fetchMetadata(c.source, c.version, ctx);
      // Records the failure and goes on to the next case, where FAIL would leave the test. An
      // exception of another type is not caught here and fails the test.
      ADD_FAILURE() << c.source;
    } catch (const UpdateServiceError& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
  // The right message alone would not show when the check ran; an empty request list proves it
  // came before any connection.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateServiceTest, MetadataRedirectsOnlyWhereAllowed) {
  const std::string api = "https://api.github.com";
  server->route("/tessel-download-stats.json", TestHttpsServer::redirect(302, "/other.json"));
  // This route would answer 200, so getting 302 below shows that the own source's redirect was
  // handed back unfollowed, even though it stays on the same host.
  server->route("/other.json", TestHttpsServer::ok("followed"));
  auto ctx = context();
  EXPECT_EQ(fetchMetadata("quillon", std::nullopt, ctx).status, 302);

  struct Case {
    std::string location;
    long status;
  };
  // Status 200 means the redirect was followed, 301 that it was returned as it came. From
  // /repos/orvane/tessel/releases, "../../other" resolves to /repos/orvane/other, and %2e%2e is
  // the same climb in percent form. Both begin with the allowed prefix, so comparing the text
  // alone would let them pass.
  const Case cases[] = {
      {api + "/repos/orvane/tessel/releases/tags/v9.9.9", 200},
      {api + "/repos/orvane/tessel/releases/../../other/releases", 301},
      {api + "/repos/orvane/tessel/releases/%2e%2e/%2e%2e/other", 301},
      {api + "/repos/someone/tessel/releases/latest", 301},
      {"http://api.github.com/repos/orvane/tessel/releases/latest", 301},
      {"https://evil.example.com/repos/orvane/tessel/releases/latest", 301},
  };
  server->route("/repos/orvane/tessel/releases/tags/v9.9.9", TestHttpsServer::ok("{}"));
  for (const auto& c : cases) {
    server->route("/repos/orvane/tessel/releases/latest", TestHttpsServer::redirect(301, c.location));
    EXPECT_EQ(fetchMetadata("github", std::nullopt, ctx).status, c.status) << c.location;
  }
}

TEST_F(UpdateServiceTest, MetadataBodyCapIsTwoMebibytes) {
  // 2 * 1024 * 1024 = 2097152 bytes is still accepted; the case below sends one byte more.
  server->route("/tessel-download-stats.json", TestHttpsServer::ok(std::string(2097152, 'a')));
  auto ctx = context();
  EXPECT_EQ(fetchMetadata("quillon", std::nullopt, ctx).body.size(), 2097152u);
  // Without a length the cap must hold while the bytes arrive.
  auto over = TestHttpsServer::ok(std::string(2097153, 'a'));
  // The server sends the whole body and then goes silent. A fetch that checked the size only at
  // the end of the body would run into the time limit and throw NetworkError, which this test does
  // not catch.
  over.stallAfter = 2097153;
  server->route("/tessel-download-stats.json", over);
  try {
    fetchMetadata("quillon", std::nullopt, ctx);
    FAIL();
  } catch (const UpdateServiceError& e) {
    EXPECT_EQ(e.description(), "下载更新失败：更新元数据超过 2 MiB，已停止处理");
  }
}

TEST_F(UpdateServiceTest, MetadataStallAndCancelEndTheFetch) {
  auto stalled = TestHttpsServer::ok("{\"partial\":");
  // Only the first five of the eleven bytes arrive, so the fetch can end by the time limit alone.
  stalled.stallAfter = 5;
  server->route("/tessel-download-stats.json", stalled);
  auto ctx = context();
  try {
    fetchMetadata("quillon", std::nullopt, ctx);
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkError::Kind::timedOut);
  }
  // A cancel that came before the fetch still stops it; the id is forgotten afterwards.
  registry.cancel("r1");
  // The server would now answer at once, so nothing but the earlier cancel can make the fetch
  // fail.
  server->route("/tessel-download-stats.json", TestHttpsServer::ok("{}"));
  try {
    fetchMetadata("quillon", std::nullopt, ctx);
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkError::Kind::cancelled);
  }
  // If the id stayed cancelled, the next request to reuse it would be stopped before it began.
  EXPECT_FALSE(registry.isCancelled("r1"));
}

// ---- download and staging ----

TEST_F(UpdateServiceTest, DownloadVerifiesStagesAndRecords) {
  const auto published = publish("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", signedArchive("1.4.2"));
  auto e = envelope(published);
  e.expectedSha256 = published.sha256;
  // The digest is compared without regard to case, and the result below carries the spelling of
  // sha256Hex, not that of the envelope.
  for (char& c : *e.expectedSha256) c = static_cast<char>(std::toupper(c));
  auto ctx = context();
  const auto result = downloadAndPrepare(e, ctx);
  const fs::path updates = updatesDirectory();
  EXPECT_EQ(result.stagedAppPath, (updates / "staged/Tessel.app").string());
  EXPECT_EQ(result.sha256, published.sha256);
  EXPECT_EQ(result.source, "github");
  EXPECT_EQ(result.releaseNotes, "notes");
  EXPECT_FALSE(result.toJson().contains("isCritical"));
  EXPECT_EQ(updatesEntries(), (std::vector<std::string>{"staged", "staged.json"}));
  EXPECT_TRUE(mountFolders().empty());
  struct stat st {};
  ASSERT_EQ(::stat(updates.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits in the comparison,
  // so exactly owner read, write and search is accepted.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::vector<std::string> stages;
  // Runs of the same stage are folded into one entry: downloading, downloading, verifying gives
  // downloading, verifying. A stage that came back later would appear twice and fail the
  // comparison.
  for (const auto& [stage, fraction] : progress) {
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "preparing"}));
  EXPECT_EQ(progress.back(), std::make_pair(std::string("preparing"), 1.0));

  // Found again after a restart, from the manifest alone.
  const auto again = stagedUpdate();
  ASSERT_TRUE(again);
  // Comparing the whole JSON makes sure that each field of the result survives being written to
  // the manifest and read back, including which optional ones are absent.
  EXPECT_EQ(again->toJson(), result.toJson());
}

TEST_F(UpdateServiceTest, AddressesAndIntegrityRefusedBeforeAnyTransfer) {
  const auto published = publish("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", signedArchive("1.4.2"));
  auto ctx = context();
  auto expectFailure = [&](const DownloadUpdateEnvelope& e, const std::string& description) {
    try {
      downloadAndPrepare(e, ctx);
      ADD_FAILURE() << e.dmgUrl;
    } catch (const UpdateServiceError& error) {
      EXPECT_EQ(error.description(), description) << e.dmgUrl;
    }
  };
  // The address must be https, belong to the right repository and stay there once resolved: three
  // ".." after download lead to /orvane/x. The own download address is accepted only exactly as it
  // is, so a query string is enough to refuse it.
  for (std::string url : {std::string(""), std::string("http://github.com/orvane/tessel/releases/download/v1/x"),
                          std::string("https://github.com/other/tessel/releases/download/v1/x"),
                          std::string("https://github.com/orvane/tessel/releases/download/../../../x"),
                          ownDownloadURL() + "?x=1"}) {
    auto e = envelope(published);
    e.dmgUrl = url;
    expectFailure(e, "无效的更新下载地址：" + url);
  }
  auto wrongSource = envelope(published);
  // An unknown source is refused even though the address itself is good; as with metadata, the
  // name is matched by exact case.
  wrongSource.expectedSource = "GitHub";
  expectFailure(wrongSource, "无效的更新下载地址：不支持的更新来源");

  // An update staged earlier survives every refused or failed download.
  ASSERT_NO_THROW(downloadAndPrepare(envelope(published), ctx));
  auto shortSha = envelope(published);
  // Leaves 63 hex digits instead of 64.
  shortSha.expectedSha256->pop_back();
  auto zeroSize = envelope(published);
  zeroSize.expectedSize = 0;
  // A leading v is refused here, although the metadata fetch takes one in its tag. The version
  // must be three bare numbers.
  auto vVersion = envelope(published, "v1.4.2");
  auto twoNumbers = envelope(published, "1.4");
  for (const auto& e : {shortSha, zeroSize, vVersion, twoNumbers}) {
    expectFailure(e, "更新源没有提供完整性校验信息，已停止安装");
  }
  // The one request belongs to the download that succeeded; the refused envelopes before and after
  // it opened no connection.
  EXPECT_TRUE(server->requests().size() == 1);
  EXPECT_EQ(updatesEntries(), (std::vector<std::string>{"staged", "staged.json"}));
  EXPECT_TRUE(stagedUpdate());
}

TEST_F(UpdateServiceTest, TransferAndVerificationFailures) {
  const auto good = publish("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", signedArchive("1.4.2"));
  server->route("/orvane/tessel/releases/download/v1.4.2/elsewhere",
                TestHttpsServer::redirect(302, "https://evil.example.com/Tessel.tar.zst"));
  // This redirect leaves github.com for the host that serves release assets, which is allowed,
  // while the one above to a foreign host ends as HTTP 302.
  server->route("/orvane/tessel/releases/download/v1.4.2/asset",
                TestHttpsServer::redirect(302, "https://objects.githubusercontent.com/asset/Tessel.tar.zst"));
  server->route("/asset/Tessel.tar.zst", TestHttpsServer::ok(readFile(sandbox.root() / "build/release.tar.zst")));
  // A server that keeps sending past the announced size (here it then goes silent, where an
  // endless one would fill the disk).
  TestHttpsServer::Response endless = TestHttpsServer::ok(readFile(sandbox.root() / "build/release.tar.zst") + std::string(1 << 20, 'x'));
  // All of the body is sent, 1 MiB more than announced, before the silence. A download that waited
  // for the end would fail with NetworkError and not with the size limit.
  endless.stallAfter = endless.body.size();
  server->route("/orvane/tessel/releases/download/v1.4.2/endless", endless);
  auto ctx = context();
  struct Case {
    std::string name;
    std::function<DownloadUpdateEnvelope()> make;
    std::string description;
  };
  // Each case starts from a fresh copy of the good envelope and spoils one thing. For "one byte
  // short" an archive of 5000 bytes is announced as 5001, and the message reports both numbers.
  // The digest message repeats the expected value as the caller wrote it, in capitals.
  const std::vector<Case> cases = {
      {"404", [&] { auto e = envelope(good); e.dmgUrl = "https://github.com/orvane/tessel/releases/download/v1/none"; return e; },
       "下载更新失败：HTTP 状态码 404"},
      {"redirect out", [&] { auto e = envelope(good); e.dmgUrl = "https://github.com/orvane/tessel/releases/download/v1.4.2/elsewhere"; return e; },
       "下载更新失败：HTTP 状态码 302"},
      {"one byte short", [&] { auto e = envelope(good); *e.expectedSize += 1; return e; },
       "更新包大小不匹配（预期：" + std::to_string(good.size + 1) + "，实际：" + std::to_string(good.size) + "）"},
      {"longer than announced",
       [&] { auto e = envelope(good); e.dmgUrl = "https://github.com/orvane/tessel/releases/download/v1.4.2/endless"; return e; },
       "下载更新失败：响应超过大小上限"},
      {"digest", [&] { auto e = envelope(good); e.expectedSha256 = std::string(64, 'A'); return e; },
       "更新包校验失败（SHA256 不匹配，预期：" + std::string(64, 'A') + "，实际：" + good.sha256 + "）"},
  };
  for (const auto& c : cases) {
    try {
      downloadAndPrepare(c.make(), ctx);
      ADD_FAILURE() << c.name;
    } catch (const UpdateServiceError& e) {
      EXPECT_EQ(e.description(), c.description) << c.name;
    }
    // A failed transfer leaves no partial file and no manifest behind.
    EXPECT_TRUE(updatesEntries().empty()) << c.name;
  }
  // Release assets come from the asset host after a redirect.
  auto viaAssetHost = envelope(good);
  viaAssetHost.dmgUrl = "https://github.com/orvane/tessel/releases/download/v1.4.2/asset";
  EXPECT_NO_THROW(downloadAndPrepare(viaAssetHost, ctx));
}

TEST_F(UpdateServiceTest, BundlesThatAreNotGenuineAreRefused) {
  auto ctx = context();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tweak;
    bool sign;
    std::string version;
    std::string description;
  };
  // The first three cases differ in when the signature breaks: none was made, a signed file
  // changed, or a file was added after signing. An added file counts because the manifest has to
  // cover the whole bundle. In "other version" the signature is good and only the envelope's 1.4.2
  // disagrees with the bundle.
  const std::vector<Case> cases = {
      {"unsigned", {}, false, "1.4.2", "更新应用签名校验失败：code object is not signed at all: Contents/CodeSignature/manifest missing"},
      {"tampered", [](const fs::path& b) { std::ofstream(b / "Contents/Resources/notes.txt") << "changed"; }, true, "1.4.2",
       "更新应用签名校验失败：file modified: Contents/Resources/notes.txt"},
      {"added", [](const fs::path& b) { std::ofstream(b / "Contents/MacOS/extra") << "x"; }, true, "1.4.2",
       "更新应用签名校验失败：file added: Contents/MacOS/extra"},
      {"other version", {}, true, "1.4.1", "暂存的更新应用损坏或不完整：版本不匹配：预期 v1.4.2，实际 1.4.1"},
      {"other machine",
       [](const fs::path& b) {
         // Opened for reading and writing, so the executable keeps its content; ios::out alone
         // would truncate it.
         std::fstream f(b / "Contents/MacOS/pantile", std::ios::in | std::ios::out | std::ios::binary);
         // In an ELF header the two bytes at offset 18 name the machine. B7 00 is read in
         // little-endian order as 0x00B7, which is 183.
         f.seekp(18);
         f.put(static_cast<char>(0xB7)).put(0);  // EM_AARCH64 (or EM_X86_64 on an arm machine)
       },
       true, "1.4.2", "暂存的更新应用损坏或不完整：更新包不是本机架构"},
  };
  for (const auto& c : cases) {
    std::function<void(const fs::path&)> tweak = c.tweak;
    // This case has to be signed again after its edit. Otherwise the changed executable would be
    // refused for its signature, and the message about the machine would not be what is tested.
    if (c.name == "other machine") {
      tweak = [&](const fs::path& b) {
        c.tweak(b);
        signBundle(b, privateKey, kKeyId);  // a genuine signature over a foreign executable
      };
    }
    // The distance from the start of the vector is the case's index, so the third case uses build
    // folder r2 and path v1/2. This needs c to be a reference; files of one case would otherwise
    // turn up in the next bundle's archive.
    const auto published = publish("/orvane/tessel/releases/download/v1/" + std::to_string(&c - cases.data()),
                                   signedArchive(c.version, "r" + std::to_string(&c - cases.data()), tweak, c.sign));
    try {
      downloadAndPrepare(envelope(published), ctx);
      ADD_FAILURE() << c.name;
    } catch (const UpdateServiceError& e) {
      EXPECT_EQ(e.description(), c.description) << c.name;
    }
    EXPECT_TRUE(updatesEntries().empty()) << c.name;
    EXPECT_TRUE(mountFolders().empty()) << c.name;
  }
  // Another signer's key, and a build with no key at all.
  const auto published = publish("/orvane/tessel/releases/download/v1/k", signedArchive("1.4.2", "k"));
  // The public key stays the same and only the id differs, which is enough to refuse the bundle.
  auto config = testConfiguration(*server, certificates, publicKey, "SOMEONEELSE");
  setUpdateConfigurationForTesting(config);
  // The inner handler checks the message and throws on, so that EXPECT_THROW sees the exception.
  // If the download went through, a plain try block would pass without a word, while EXPECT_THROW
  // reports it.
  EXPECT_THROW(
      try { downloadAndPrepare(envelope(published), ctx); } catch (const UpdateServiceError& e) {
        EXPECT_EQ(e.description(), "更新应用签名校验失败：不是预期的签名密钥（SOMEONEELSE）");
        throw;
      },
      UpdateServiceError);
  // Without a configured key the download is refused; a missing key does not mean that the
  // signature goes unchecked.
  config.publicKeyHex.clear();
  config.keyId.clear();
  setUpdateConfigurationForTesting(config);
  EXPECT_THROW(
      try { downloadAndPrepare(envelope(published), ctx); } catch (const UpdateServiceError& e) {
        EXPECT_EQ(e.description(), "更新应用签名校验失败：no update signing key is configured");
        throw;
      },
      UpdateServiceError);
}

TEST_F(UpdateServiceTest, HostileArchivesWriteNothingOutside) {
  auto ctx = context();
  const fs::path outside = sandbox.root() / "run";  // the folder the archive is unpacked in
  using E = ArchiveEntry;
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    // The text after the fixed prefix of the message. Empty stands for an archive that unpacks
    // without complaint but holds no app, which is a different kind of error.
    std::string detail;
  };
  // The links are judged by where they really lead. By its text "d/.." is the folder itself, but d
  // points to ".", so following it ends in the folder's parent. That is why e is refused for
  // passing through a link at all, before the later links are reached.
  const std::vector<Case> cases = {
      {"dot-dot", {{E::file, "Tessel.app/../../evil", "x"}}, "refused path: Tessel.app/../../evil"},
      {"absolute", {{E::file, "/tmp/tessel-evil-absolute", "x"}}, "refused path: /tmp/tessel-evil-absolute"},
      {"link out", {{E::symlink, "Tessel.app/out", "../../../.."}}, "refused link leading out: Tessel.app/out"},
      {"absolute link", {{E::symlink, "Tessel.app/out", "/tmp"}}, "refused link leading out: Tessel.app/out"},
      {"through a link",
       {{E::directory, "Tessel.app", "", 0755}, {E::symlink, "Tessel.app/in", "."}, {E::file, "Tessel.app/in/evil", "x"}},
       "refused path through a link: Tessel.app/in/evil"},
      // Each link alone stays inside; chained, every one climbs a level: d is the folder, e
      // its parent, f the grandparent ... and passwd the host's /etc/passwd.
      {"chained links",
       {{E::symlink, "d", "."}, {E::symlink, "e", "d/.."}, {E::symlink, "f", "e/.."}, {E::symlink, "g", "f/.."},
        {E::symlink, "h", "g/.."}, {E::symlink, "i", "h/.."}, {E::symlink, "j", "i/.."}, {E::symlink, "k", "j/.."},
        {E::symlink, "l", "k/.."}, {E::symlink, "m", "l/.."}, {E::symlink, "passwd", "m/etc/passwd"}},
       "refused link through a link: e"},
      // The same climb with the link made after the link that leads through it.
      {"link made later",
       {{E::symlink, "e", "x/.."}, {E::symlink, "d", "."}, {E::symlink, "x", "d"}, {E::symlink, "passwd", "e/etc/passwd"}},
       "refused link through a link: x"},
      {"link through a link deeper down",
       {{E::directory, "Tessel.app", "", 0755}, {E::symlink, "Tessel.app/up", ".."},
        {E::symlink, "Tessel.app/Contents", "up/Tessel.app/../.."}},
       "refused link through a link: Tessel.app/Contents"},
      {"hard link", {{E::file, "a", "x"}, {E::hardlink, "b", "/etc/passwd"}}, "refused hard link: b"},
      {"fifo", {{E::fifo, "Tessel.app/pipe", "", 0644}}, "refused special file: Tessel.app/pipe"},
      {"no app", {{E::file, "Other/readme", "x"}}, ""},
  };
  for (const auto& c : cases) {
    const fs::path archive = sandbox.root() / ("hostile-" + std::to_string(&c - cases.data()) + ".tar.zst");
    writeArchive(archive, c.entries);
    // Published with its true size and digest, so the archive passes the integrity checks and it
    // is the unpacking that has to refuse it.
    const auto published = publish("/orvane/tessel/releases/download/v1/h" + std::to_string(&c - cases.data()), archive);
    try {
      downloadAndPrepare(envelope(published), ctx);
      ADD_FAILURE() << c.name;
    } catch (const UpdateServiceError& e) {
      if (c.detail.empty()) {
        EXPECT_EQ(e.kind(), UpdateServiceError::Case::appNotFoundInDMG);
      } else {
        EXPECT_EQ(e.description(), "挂载更新磁盘映像失败：" + c.detail) << c.name;
      }
    }
    // This check and the next cover both depths: unpacked in run itself, Tessel.app/../../evil
    // would land in the sandbox root, and unpacked one folder deeper it would land in run, where
    // mountFolders lists it.
    EXPECT_TRUE(mountFolders().empty()) << c.name;
    EXPECT_FALSE(fs::exists(sandbox.root() / "evil"));
    // This path is outside the sandbox, in the machine's own /tmp, so a file of that name left
    // there by anything else also fails the test.
    EXPECT_FALSE(fs::exists("/tmp/tessel-evil-absolute"));
    EXPECT_TRUE(updatesEntries().empty()) << c.name;
  }
}

TEST_F(UpdateServiceTest, CancelDuringTransferIsANetworkFailureAfterItUpdateCancelled) {
  const auto archive = signedArchive("1.4.2");
  auto slow = TestHttpsServer::ok(readFile(archive));
  slow.stallAfter = 1000;
  // The length promises the whole archive although only 1000 bytes are sent, so the client keeps
  // waiting and the transfer is still open when the cancel comes.
  slow.head += "\r\nContent-Length: " + std::to_string(fs::file_size(archive));
  server->route("/orvane/tessel/releases/download/v1/slow", slow);
  auto e = envelope(publish("/orvane/tessel/releases/download/v1/fast", archive));
  auto slowEnvelope = e;
  slowEnvelope.dmgUrl = "https://github.com/orvane/tessel/releases/download/v1/slow";
  auto ctx = context();
  // The condition picks a moment when some but not all bytes have arrived: 1000 of 5000 would
  // report 0.2. The cancel is made from within the progress callback, while the request is
  // running.
  onProgress = [&](std::string_view stage, double fraction) {
    if (stage == "downloading" && fraction > 0 && fraction < 1) registry.cancel("r1");
  };
  try {
    downloadAndPrepare(slowEnvelope, ctx);
    FAIL();
  } catch (const NetworkError& error) {
    EXPECT_EQ(error.kind(), NetworkError::Kind::cancelled);
  }
  EXPECT_TRUE(updatesEntries().empty());

  // Now the cancel comes once the digest has been checked and no transfer is left to break off, so
  // it surfaces as a ServiceError. That this second download gets so far under the same id also
  // shows that the first cancel was forgotten.
  onProgress = [&](std::string_view stage, double fraction) {
    if (stage == "verifying" && fraction == 1) registry.cancel("r1");
  };
  try {
    downloadAndPrepare(e, ctx);
    FAIL();
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.code, "UPDATE_CANCELLED");
    EXPECT_EQ(error.message, "更新下载已取消");
  }
  EXPECT_TRUE(updatesEntries().empty());
  EXPECT_FALSE(registry.isCancelled("r1"));
}

// ---- lookup ----

TEST_F(UpdateServiceTest, LookupDropsEveryStagingThatFailsACheck) {
  const auto published = publish("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", signedArchive("1.4.2"));
  auto ctx = context();
  const fs::path updates = updatesDirectory();
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  // Takes the good manifest and changes what the case names, so a refusal can be put down to that
  // one value.
  auto editManifest = [&](const std::function<void(tessel::json::Json&)>& edit) {
    auto j = tessel::json::parse(readFile(updates / "staged.json"));
    edit(j);
    tessel::files::replaceFile(updates / "staged.json", j.dump());
  };
  // Each case spoils one thing in an otherwise good staging. The last leaves the manifest as it
  // was and edits the bundle, so it passes only if the lookup verifies the signature again instead
  // of relying on the check made at download.
  const std::vector<Case> cases = {
      {"no manifest", [&] { fs::remove(updates / "staged.json"); }},
      {"short digest", [&] { editManifest([](auto& j) { j["sha256"] = std::string(63, 'a'); }); }},
      {"zero size", [&] { editManifest([](auto& j) { j["size"] = 0; }); }},
      {"fractional size", [&] { editManifest([](auto& j) { j["size"] = 12.5; }); }},
      {"source case", [&] { editManifest([](auto& j) { j["source"] = "Quillon"; }); }},
      {"fractional seconds", [&] { editManifest([](auto& j) { j["downloadedAt"] = "2025-03-01T08:15:30.5Z"; }); }},
      {"tampered bundle", [&] { std::ofstream(updates / "staged/Tessel.app/Contents/Resources/notes.txt") << "x"; }},
  };
  for (const auto& c : cases) {
    // Staged anew in every round, because the lookup of the round before removed everything.
    ASSERT_NO_THROW(downloadAndPrepare(envelope(published), ctx));
    c.spoil();
    // The lookup does the removing as well as the refusing, so it has to run before the folder is
    // examined.
    EXPECT_FALSE(stagedUpdate()) << c.name;
    EXPECT_TRUE(updatesEntries().empty()) << c.name;
  }
  // Unknown keys and a numeric offset are fine.
  ASSERT_NO_THROW(downloadAndPrepare(envelope(published), ctx));
  editManifest([](auto& j) {
    j["extra"] = true;
    j["downloadedAt"] = "2025-03-01T08:15:30+08:00";
  });
  EXPECT_TRUE(stagedUpdate());
}

// ---- install ----

TEST_F(UpdateServiceTest, InstallRefusesWhatDoesNotMatchAndTouchesNothing) {
  const auto published = publish("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", signedArchive("1.4.2"));
  auto ctx = context();
  const auto staged = downloadAndPrepare(envelope(published), ctx);
  const fs::path installed = makeBundle(sandbox.root() / "opt", BundleOptions{"1.4.1", kBundleIdentifier, true, {}}).parent_path() / "Tessel.app";
  InstallOptions options;
  // The running program sits in a helper app nested inside the main one. Finding the installed
  // bundle from this path means going past PantilePhotosHelper.app up to Tessel.app.
  options.runningExecutable = installed / "Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel";
  struct Case {
    std::string staged;
    std::optional<std::string> target;
    std::string description;
  };
  // In turn: a target other than the running app's bundle, the right staged path with a slash
  // added, a path that does not exist, and a real bundle that is not the staged one. The second
  // shows that the path is compared with the manifest as text.
  const Case cases[] = {
      {staged.stagedAppPath, (sandbox.root() / "elsewhere/Tessel.app").string(),
       "暂存的更新应用损坏或不完整：安装位置与当前应用不一致"},
      {staged.stagedAppPath + "/", installed.string(), "暂存的更新应用损坏或不完整：暂存清单与更新应用不匹配"},
      {(sandbox.root() / "nothing").string(), std::nullopt,
       "暂存的更新应用损坏或不完整：" + (sandbox.root() / "nothing").string()},
      {installed.string(), std::nullopt, "暂存的更新应用损坏或不完整：暂存清单与更新应用不匹配"},
  };
  for (const auto& c : cases) {
    try {
      installAndRelaunch(c.staged, c.target, options);
      ADD_FAILURE() << c.staged;
    } catch (const UpdateServiceError& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
  // A refused install keeps the staged update, so it can be tried again, and the installed version
  // is still 1.4.1.
  EXPECT_EQ(updatesEntries(), (std::vector<std::string>{"staged", "staged.json"}));
  EXPECT_EQ(readInfoPlist(installed / "Contents/Info.plist")->at("CFBundleShortVersionString"), "1.4.1");
}

}  // namespace
}  // namespace kestrel::update

namespace kestrel::update {
namespace {

using namespace testing;

// Reads the whole log again every 50 ms, so a line written in pieces is still found, and text that
// was there before the call counts too. Returns false when the limit passes; the steady clock
// keeps changes of the system time out of it.
bool waitForLog(const fs::path& log, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// An update to 1.4.2 staged, 1.4.1 installed, and the fake main program the install starts
// recording its pid in `marker`.
struct ReadyInstall {
  std::string stagedAppPath;
  fs::path installed;
  // Also the proof of a relaunch: the pid in it leads to the running program through /proc.
  fs::path marker;
  InstallOptions options;
};

// Adds a complete starting point for an install to the fixture. The marker's path travels in an
// environment variable, which the relaunched program inherits through the processes that start it.
class InstallTest : public UpdateServiceTest {
 protected:
  ReadyInstall readyInstall() {
    const auto published = publish("/orvane/tessel/releases/download/v1.4.2/Tessel.tar.zst", signedArchive("1.4.2"));
    auto ctx = context();
    ReadyInstall ready;
    ready.stagedAppPath = downloadAndPrepare(envelope(published), ctx).stagedAppPath;
    ready.installed = makeBundle(sandbox.root() / "opt", BundleOptions{"1.4.1", kBundleIdentifier, true, {}});
    ready.marker = sandbox.root() / "relaunched.pid";
    ::setenv("TESSEL_FAKE_PANTILE_MARKER", ready.marker.c_str(), 1);
    // The pid to wait for is left to the caller, since each test waits for a different program.
    ready.options.runningExecutable =
        ready.installed / "Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel";
    return ready;
  }
  void TearDown() override {
    ::unsetenv("TESSEL_FAKE_PANTILE_MARKER");
    // Overriding hides the base class's version, so it has to be called for the update
    // configuration to be reset.
    UpdateServiceTest::TearDown();
  }
  // The relaunched main program runs the new bundle; it is ended here.
  static void expectRelaunched(const ReadyInstall& ready) {
    // Call this only once the log reports success: before that the old bundle may still be in
    // place, and std::stoi throws on an empty marker.
    EXPECT_EQ(readInfoPlist(ready.installed / "Contents/Info.plist")->at("CFBundleShortVersionString"), "1.4.2");
    const int pid = std::stoi(readFile(ready.marker));
    // The link names the file the process really runs. It must be the program at the installed
    // path, not the staged copy or the old bundle under another name.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), ready.installed / "Contents/MacOS/pantile");
    ::kill(pid, SIGTERM);
  }
};

// The whole install in a sandbox: a dummy parent to wait for, the swap, the old bundle kept
// until the new main program runs, the new program started, the log's SUCCESS line.
TEST_F(InstallTest, InstallWaitsForTheParentSwapsAndRelaunches) {
  ReadyInstall ready = readyInstall();
  // These names are bound by reference. The parentPid stored in ready.options further down is
  // therefore visible through options; with a copy the install would not get it.
  const auto& [stagedAppPath, installed, marker, options] = ready;

  tessel::process::LaunchOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"60"};
  auto parent = tessel::process::ChildProcess::start(sleeper);
  ready.options.parentPid = parent.id();
  // Returns while the parent is still alive, since the waiting and the swap go on in a separate
  // script. That is what makes the second attempt below possible, and it is refused although it
  // comes from the same process.
  installAndRelaunch(stagedAppPath, installed.string(), options);

  // One install at a time.
  try {
    installAndRelaunch(stagedAppPath, std::nullopt, options);
    ADD_FAILURE() << "a second install started";
  } catch (const UpdateServiceError& e) {
    EXPECT_EQ(e.description(), "解压暂存更新文件失败：已有更新正在安装");
  }
  const fs::path log = updatesDirectory() / "relaunch.log";
  ASSERT_TRUE(waitForLog(log, "updates_dir="));
  // Gives a script that did not wait for the parent time to do the swap, so that the version check
  // that follows would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(readInfoPlist(installed / "Contents/Info.plist")->at("CFBundleShortVersionString"), "1.4.1");

  parent.terminate();
  ASSERT_TRUE(waitForLog(log, "SUCCESS: relaunched " + installed.string())) << readFile(log);
  const std::string text = readFile(log);
  EXPECT_THAT(text, HasSubstr("parent exited"));
  EXPECT_THAT(text, HasSubstr("swap: rename ok"));
  expectRelaunched(ready);
  // After a verified relaunch the old bundle is deleted, so the new one is alone in its folder.
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
    EXPECT_EQ(entry.path(), installed) << "left behind";
  }
  // The script deletes itself right after its last line.
  for (int i = 0; i < 100 && updatesEntries().size() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The staged bundle and its manifest are gone as well: the bundle has moved into place and there
  // is nothing left to install.
  EXPECT_EQ(updatesEntries(), (std::vector<std::string>{"install.lock", "relaunch.log"}));
}

// A main program that ignores SIGTERM holds the install only so long: after 10 s it is asked
// to end, 3 s later it is killed, and the swap goes ahead.
TEST_F(InstallTest, AMainProgramThatIgnoresTheTerminateSignalIsKilledAndTheSwapGoesOn) {
  ReadyInstall ready = readyInstall();
  tessel::process::LaunchOptions stubborn;
  stubborn.executable = "/bin/sh";
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too. The exec also keeps
  // the pid, and 120 seconds comfortably outlast the 10 + 3 seconds the install waits.
  stubborn.arguments = {"-c", "trap '' TERM; exec sleep 120"};
  auto parent = tessel::process::ChildProcess::start(stubborn);
  // The install records the program it waits for; it must be the sleeper, not the shell before it.
  const fs::path exe = "/proc/" + std::to_string(parent.id()) + "/exe";
  std::error_code ec;
  // Polls for at most 200 * 25 ms = 5 s. With the error code a failed read gives an empty path
  // instead of throwing.
  for (int i = 0; i < 200 && fs::read_symlink(exe, ec).filename() != "sleep"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(fs::read_symlink(exe, ec).filename(), "sleep");
  ready.options.parentPid = parent.id();
  installAndRelaunch(ready.stagedAppPath, ready.installed.string(), ready.options);

  const fs::path log = updatesDirectory() / "relaunch.log";
  // The two waits alone take about 13 s, so the limit is raised well above the default 30 s.
  ASSERT_TRUE(waitForLog(log, "SUCCESS: relaunched " + ready.installed.string(), std::chrono::seconds(90)))
      << readFile(log);
  const std::string text = readFile(log);
  // Gives the place of a line's first occurrence, or npos, the largest value, when it is missing.
  // A missing line would look like one that comes last, which is why the two signal lines are
  // checked for presence before their order is compared.
  const auto at = [&](const std::string& line) { return text.find(line); };
  ASSERT_NE(at("parent alive after 10s, sending SIGTERM"), std::string::npos) << text;
  ASSERT_NE(at("parent alive after SIGTERM, sending SIGKILL"), std::string::npos) << text;
  EXPECT_LT(at("parent alive after 10s, sending SIGTERM"), at("parent alive after SIGTERM, sending SIGKILL"));
  EXPECT_LT(at("parent alive after SIGTERM, sending SIGKILL"), at("parent exited"));
  EXPECT_EQ(at("proceeding anyway"), std::string::npos) << text;
  // This also covers a missing "parent exited": its npos is not less than any position.
  EXPECT_LT(at("parent exited"), at("swap: rename ok"));
  const tessel::process::ExitStatus ended = parent.wait();
  // Shows that the process was ended by the kill and did not give in to the earlier SIGTERM.
  EXPECT_EQ(ended.signal, SIGKILL);
  expectRelaunched(ready);
}

TEST_F(UpdateServiceTest, ARelaunchThatCannotBeVerifiedKeepsTheOldBundle) {
  const fs::path folder = sandbox.root() / "build/quits";
  fs::create_directories(folder);
  // The bundle's main program is /bin/true, which exits at once, so the install finds no running
  // program to confirm the relaunch.
  const fs::path bundle = makeBundle(folder, BundleOptions{"1.4.2", kBundleIdentifier, true, "/bin/true"});
  // The signature is genuine, so the download accepts the bundle and the trouble starts only after
  // the swap.
  signBundle(bundle, privateKey, kKeyId);
  const fs::path archive = sandbox.root() / "build/quits.tar.zst";
  archiveFolder(archive, folder);
  auto ctx = context();
  const auto staged = downloadAndPrepare(envelope(publish("/orvane/tessel/releases/download/v1/q", archive)), ctx);
  const fs::path installed = makeBundle(sandbox.root() / "opt", BundleOptions{"1.4.1", kBundleIdentifier, true, {}});
  InstallOptions options;
  options.runningExecutable = installed / "Contents/MacOS/kestrel";
  tessel::process::LaunchOptions quick;
  quick.executable = "/bin/true";
  auto gone = tessel::process::ChildProcess::start(quick);
  options.parentPid = gone.id();  // a parent that has already quit
  // Reaps the child, so the recorded pid no longer belongs to it and the install has no parent to
  // wait for.
  gone.wait();
  // With no target given, the install replaces the bundle that the running executable belongs to.
  installAndRelaunch(staged.stagedAppPath, std::nullopt, options);
  const fs::path log = updatesDirectory() / "relaunch.log";
  ASSERT_TRUE(waitForLog(log, "FAILED: swap ok but relaunch could not be verified")) << readFile(log);
  std::vector<fs::path> old;
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
    // rfind with position 0 looks only at the start, so this picks the names that begin with the
    // prefix, whatever suffix follows.
    if (entry.path().filename().string().rfind("Tessel.app.old-", 0) == 0) old.push_back(entry.path());
  }
  ASSERT_EQ(old.size(), 1u);
  // The swap itself went through, so the old version survives under its new name and can still be
  // put back.
  EXPECT_EQ(readInfoPlist(old[0] / "Contents/Info.plist")->at("CFBundleShortVersionString"), "1.4.1");
}

// The metadata fetch and the download give every failure that is not a ServiceError their
// own code, whatever its type.
TEST(UpdateActionFailures, MetadataAndDownloadFailuresTakeTheActionsOwnCode) {
  // Taking the error by its own type keeps that type inside the exception_ptr; a base class
  // parameter would slice it.
  const auto download = [](auto error) { return downloadFailure(std::make_exception_ptr(std::move(error))); };
  const auto metadata = [](auto error) { return metadataFailure(std::make_exception_ptr(std::move(error))); };
  const UpdateServiceError cases[] = {
      UpdateServiceError::invalidURL("x"),        UpdateServiceError::downloadFailed("x"),
      UpdateServiceError::sizeMismatch(10, 9),    UpdateServiceError::sha256Mismatch("a", "b"),
      UpdateServiceError::dmgMountFailed("x"),    UpdateServiceError::stagingFailed("x"),
      UpdateServiceError::invalidStagedApp("x"),  UpdateServiceError::signatureValidationFailed("x"),
      UpdateServiceError::missingIntegrity(),     UpdateServiceError::appNotFoundInDMG(),
  };
  // The same error gets a different code from each action, so the code tells what was being done,
  // and the message tells what went wrong.
  for (const UpdateServiceError& error : cases) {
    EXPECT_EQ(download(error).code, "UPDATE_DOWNLOAD_FAILED");
    EXPECT_EQ(metadata(error).code, "UPDATE_METADATA_FAILED");
  }
  const ServiceError failed = download(UpdateServiceError::downloadFailed("HTTP 状态码 404"));
  // The action puts its prefix before the error's own description, and that description begins
  // with the same words.
  EXPECT_EQ(failed.message, "下载更新失败：下载更新失败：HTTP 状态码 404");
  EXPECT_EQ(failed.recovery, "请检查网络后重试；当前应用不会被替换");
  // A decoding error is not an UpdateServiceError, yet it gets the action's code path too. Only
  // the start of its message is compared, as the rest is the JSON library's wording.
  const ServiceError source = metadata(tessel::json::DecodeError(tessel::json::DecodeError::Kind::keyNotFound, "source"));
  EXPECT_EQ(source.message.rfind("更新源请求失败：", 0), 0u);
  EXPECT_EQ(source.recovery, "请检查网络后重试；应用会在源恢复后再次检查");
}

}  // namespace
}  // namespace kestrel::update
