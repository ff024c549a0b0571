// Heavy work through the real kestrel: many renders at once take turns, a flood of preview
// requests for one file neither runs out of descriptors nor exports twice, and requests
// waiting for their turn hold up neither light requests nor quick ones.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>

#include "platform/av/test-media.h"
#include "service/generation/generation-test-support.h"
#include "service/runtime/heavy-work-queue.h"
#include "service/runtime/kestrel-driver.h"
#include "service/runtime/service-runtime.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::readText;
using tessel::av::testing::run;
using tessel::av::testing::TempDir;

std::size_t entries(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::size_t threadCount(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

TEST(HeavyWork, RendersBeyondTheLimitWaitTheirTurnAndCanBeCancelledWhileWaiting) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  // Each render holds its slot while its converter runs; the converters say they started.
  fs::create_directory(dir / "started");
  const fs::path converter = dir / "slow-ffmpeg";
  std::ofstream(converter) << "#!/bin/sh\ntouch '" << (dir / "started").string() << "'/$$\nexec sleep 300\n";
  ::chmod(converter.c_str(), 0755);
  KestrelProcess service(bundled().withEnvironment("TESSEL_FFMPEG_PATH", converter.string()));

  const std::size_t limit = heavyWorkLimit();
  const std::size_t count = limit + 3;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < count; ++i) {
    requests.push_back(service.send("renderAndValidate", {{"project", singleClipProject("HEAVY-" + std::to_string(i), clipJson(dir / "broken.mov"))}}));
  }
  while (entries(dir / "started") < limit) std::this_thread::sleep_for(10ms);
  // Given time to start, no render beyond the limit does.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(entries(dir / "started"), limit);
  }
  EXPECT_LE(threadCount(service.pid()), 48u + 4 * limit);

  // The waiting ones are cancelled first: they answer without ever starting.
  for (std::size_t i = count; i-- > 0;) service.send("cancel", {{"jobId", "HEAVY-" + std::to_string(i)}});
  for (const std::string& request : requests) {
    EXPECT_EQ(service.finalLine(request, 60s)["error"]["code"], "TASK_CANCELLED") << request;
  }
  EXPECT_EQ(entries(dir / "started"), limit) << "cancelled while waiting, they never started";
  EXPECT_EQ(entries(service.sandbox() / "run" / "Tessel"), 0u);
}

// Reads lines until every request in `quick` has its final line (a result, or an error of
// its own such as a clip too short); returns how many final lines of `heavy` requests came
// before that.
std::size_t heavyAnswersBefore(KestrelProcess& service, std::set<std::string> quick, const std::set<std::string>& heavy) {
  std::size_t before = 0;
  while (!quick.empty()) {
    const auto line = service.readLine(120s);
    if (!line) {
      ADD_FAILURE() << quick.size() << " quick requests never answered, first " << *quick.begin();
      break;
    }
    const std::string type = (*line)["type"];
    if (type == "progress") continue;
    const std::string id = (*line)["requestId"];
    if (quick.erase(id)) {
      EXPECT_NE(line->value("error", Json::object()).value("code", ""), "UNEXPECTED_ERROR") << line->dump();
    } else if (heavy.count(id)) {
      ++before;
    }
  }
  return before;
}

TEST(HeavyWork, RequestsWaitingForASlotHoldNoWorkerSoLightAndQuickRequestsAreAnswered) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  tessel::av::testing::makeMovie(dir / "small.mov", {});
  fs::create_directory(dir / "started");
  const fs::path converter = dir / "slow-ffmpeg";
  std::ofstream(converter) << "#!/bin/sh\ntouch '" << (dir / "started").string() << "'/$$\nexec sleep 300\n";
  ::chmod(converter.c_str(), 0755);
  KestrelProcess service(bundled().withEnvironment("TESSEL_FFMPEG_PATH", converter.string()));

  // Every slot held for good and more renders waiting than there are workers.
  const std::size_t limit = heavyWorkLimit();
  const std::size_t count = limit + ServiceRuntime::kMaxWorkers + 8;
  std::set<std::string> renders;
  for (std::size_t i = 0; i < count; ++i) {
    renders.insert(service.send("renderAndValidate", {{"project", singleClipProject("WAIT-" + std::to_string(i), clipJson(dir / "broken.mov"))}}));
  }
  while (entries(dir / "started") < limit) std::this_thread::sleep_for(10ms);

  const fs::path small = dir / "small.mov";
  const std::set<std::string> quick = {
      service.send("ping"),
      service.send("inspect", {{"path", small.string()}}),
      service.send("fileCreationTime", {{"path", small.string()}}),
      service.send("scanFolder", {{"path", dir.path().string()}}),
      // Not a light action: a worker of the main lane must be free for it.
      service.send("preparePreview", {{"path", small.string()}}),
      service.send("pairLivePhotos", {{"paths", Json::array({small.string()})}}),
  };
  EXPECT_EQ(heavyAnswersBefore(service, quick, renders), 0u);
  EXPECT_EQ(entries(dir / "started"), limit);
  EXPECT_LE(threadCount(service.pid()), ServiceRuntime::kMaxWorkers + ServiceRuntime::kMaxWaiting +
                                            ServiceRuntime::kMaxLightWorkers + ServiceRuntime::kMaxCancelWorkers +
                                            4 * limit + 8);

  for (std::size_t i = count; i-- > 0;) service.send("cancel", {{"jobId", "WAIT-" + std::to_string(i)}});
  for (const std::string& request : renders) {
    EXPECT_EQ(service.finalLine(request, 60s)["error"]["code"], "TASK_CANCELLED") << request;
  }
  EXPECT_EQ(entries(dir / "started"), limit);
}

TEST(HeavyWork, APingAndAnInspectSentAfterManyPreviewCopiesAreAnsweredBeforeThem) {
  // What the page sends at start-up with a library of large clips: a copy for each, more
  // of them than the service has workers.
  TempDir dir;
  tessel::av::testing::MovieSpec spec;
  spec.width = 2560;
  spec.height = 1440;
  spec.seconds = 1;
  spec.fps = 5;
  tessel::av::testing::makeMovie(dir / "large-0.mov", spec);
  constexpr int kCount = ServiceRuntime::kMaxWorkers + 8;
  for (int i = 1; i < kCount; ++i) fs::copy_file(dir / "large-0.mov", dir / ("large-" + std::to_string(i) + ".mov"));
  tessel::av::testing::makeMovie(dir / "small.mov", {});
  KestrelProcess service(bundled());

  std::string lines;
  std::set<std::string> previews;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "copy-" + std::to_string(i);
    previews.insert(id);
    lines += tessel::json::write(Json{{"requestId", id}, {"action", "preparePreview"},
                                      {"payload", {{"path", (dir / ("large-" + std::to_string(i) + ".mov")).string()}}}}) + "\n";
  }
  for (const auto& [id, action, payload] :
       {std::tuple{"ping", "ping", Json::object()}, std::tuple{"inspect", "inspect", Json{{"path", (dir / "small.mov").string()}}},
        std::tuple{"small", "preparePreview", Json{{"path", (dir / "small.mov").string()}}}}) {
    lines += tessel::json::write(Json{{"requestId", id}, {"action", action}, {"payload", payload}}) + "\n";
  }
  service.write(lines);  // one write: the copies are queued before the others arrive
  EXPECT_EQ(heavyAnswersBefore(service, {"ping", "inspect", "small"}, previews), 0u);
  for (const std::string& id : previews) {
    const Json answer = service.finalLine(id, 300s);
    ASSERT_EQ(answer["type"], "result") << answer.dump();
    EXPECT_EQ(answer["payload"]["transcoded"], true);
  }
}

TEST(HeavyWork, AFloodOfPreviewsOfOneFileNeedsFewDescriptorsAndOneCopy) {
  TempDir dir;
  tessel::av::testing::MovieSpec spec;
  spec.width = 2560;
  spec.height = 1440;
  spec.seconds = 1;
  tessel::av::testing::makeMovie(dir / "wide.mov", spec);

  // A low descriptor limit, inherited by the service.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  KestrelProcess service;
  ::setrlimit(RLIMIT_NOFILE, &saved);

  constexpr int kCount = 200;
  std::string lines;
  for (int i = 0; i < kCount; ++i) {
    lines += tessel::json::write(Json{{"requestId", "p" + std::to_string(i)}, {"action", "preparePreview"},
                                      {"payload", {{"path", (dir / "wide.mov").string()}}}}) + "\n";
  }
  service.write(lines);
  std::set<std::string> paths;
  for (int i = 0; i < kCount; ++i) {
    const Json answer = service.finalLine("p" + std::to_string(i), 120s);
    ASSERT_EQ(answer["type"], "result") << answer.dump();
    EXPECT_EQ(answer["payload"]["transcoded"], true);
    paths.insert(answer["payload"]["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 1u);
  EXPECT_EQ(entries(service.sandbox() / "cache" / "com.orvane.tessel" / "previews"), 1u);
}

}  // namespace
}  // namespace kestrel::testing
