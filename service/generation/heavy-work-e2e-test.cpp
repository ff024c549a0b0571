// Heavy work through the real kestrel: many renders at once take turns, a flood of preview
// requests for one file neither runs out of descriptors nor exports twice, and requests
// waiting for their turn hold up neither light requests nor quick ones.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/av/test-media.h"
#include "service/generation/generation-test-support.h"
#include "service/generation/video-preview-generator.h"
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

// A converter that never ends, so a render that needs it holds its slot; each one started leaves
// a file in `folder`/started.
fs::path heldConverter(const fs::path& folder) {
  fs::create_directory(folder / "started");
  const fs::path converter = folder / "slow-ffmpeg";
  std::ofstream(converter) << "#!/bin/sh\ntouch '" << (folder / "started").string() << "'/$$\nexec sleep 300\n";
  ::chmod(converter.c_str(), 0755);
  return converter;
}

TEST(HeavyWork, RendersBeyondTheLimitWaitTheirTurnAndCanBeCancelledWhileWaiting) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  // Each render holds its slot while its converter runs; the converters say they started.
  const fs::path converter = heldConverter(dir.path());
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
  const fs::path converter = heldConverter(dir.path());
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

// What the page sends at start-up with a new preview cache and a library of phone clips:
// a copy for each (turned clips play sideways as they are stored). Behind them, one request
// of every other action: each is answered, and the renders finish, while most copies still
// wait; all the while the process keeps to its threads.
TEST(HeavyWork, EveryOtherActionIsAnsweredAndRendersFinishWhileHundredsOfPreviewCopiesWait) {
  TempDir dir;
  constexpr int kCopies = 300;
  fs::create_directory(dir / "clips");
  tessel::av::testing::makeMovie(dir / "clips" / "turned-0.mov", {.width = 480, .height = 270, .seconds = 2, .rotate = -90});
  for (int i = 1; i < kCopies; ++i) {
    fs::copy_file(dir / "clips" / "turned-0.mov", dir / "clips" / ("turned-" + std::to_string(i) + ".mov"));
  }
  tessel::av::testing::makeMovie(dir / "small.mov", {.seconds = 3});
  fs::create_directory(dir / "out");
  // No display: the actions that need one (or the Photos prompt) answer at once that they
  // cannot.
  KestrelProcess service(bundled().withEnvironment("DISPLAY", std::nullopt).withEnvironment("WAYLAND_DISPLAY", std::nullopt));

  std::string lines;
  const auto add = [&](const std::string& id, const std::string& action, const Json& payload) {
    lines += tessel::json::write(Json{{"requestId", id}, {"action", action}, {"payload", payload}}) + "\n";
  };
  for (int i = 0; i < kCopies; ++i) {
    add("copy-" + std::to_string(i), "preparePreview", {{"path", (dir / "clips" / ("turned-" + std::to_string(i) + ".mov")).string()}});
  }
  const std::string small = (dir / "small.mov").string();
  const Json clip = clipJson(dir / "small.mov");
  // Every action but preparePreview, with payloads that need no network.
  const std::vector<std::pair<std::string, Json>> others = {
      {"ping", Json::object()},
      {"inspect", {{"path", small}}},
      {"importLivePhotosFromLibrary", Json::object()},
      {"pairLivePhotos", {{"paths", Json::array({small})}}},
      {"scanFolder", {{"path", dir.path().string()}}},
      {"renderAndSave", {{"project", singleClipProject("SAVE", clip)}}},
      {"renderAndValidate", {{"project", singleClipProject("VALIDATE", clip)}}},
      {"renderAndExport", {{"project", singleClipProject("EXPORT", clip)}, {"directoryPath", (dir / "out").string()}}},
      // A reset waits minutes for the system to show it; one whose job was cancelled before it
      // ends at once.
      {"cancel", {{"jobId", "RESET"}}},
      {"fetchUpdateMetadata", {{"source", "nowhere"}}},
      {"openPhotos", Json::object()},
      {"openPhotoPrivacySettings", Json::object()},
      {"resetPhotoAuthorization", {{"jobId", "RESET"}}},
      {"copyRepairCommands", Json::object()},
      {"fileCreationTime", {{"path", small}}},
      {"systemDiagnostics", Json::object()},
      {"copyDiagnosticText", {{"text", "诊断"}}},
      {"revealInFinder", {{"path", small}}},
      {"downloadAndPrepareUpdate", {{"dmgUrl", "not a link"}}},
      {"getStagedUpdate", Json::object()},
      {"installAndRelaunch", {{"stagedAppPath", (dir / "none.app").string()}}},
  };
  std::set<std::string> waiting;
  for (const auto& [action, payload] : others) {
    add(action, action, payload);
    waiting.insert(action);
  }
  service.write(lines);  // one write: the copies are queued before the others arrive

  // The service's threads: its request workers and waits, the heavy-work queue's threads (a
  // render on each slot beside a paused copy) and, beside each heavy job, its decoders,
  // encoders and stages; and the main and stop threads.
  constexpr std::size_t kThreadsPerHeavyJob = 48;
  const std::size_t bound = ServiceRuntime::kMaxWorkers + ServiceRuntime::kMaxLightWorkers +
                            ServiceRuntime::kMaxCancelWorkers + ServiceRuntime::kMaxWaiting +
                            HeavyWorkQueue::maxThreads(heavyWorkLimit()) * (1 + kThreadsPerHeavyJob) + 2;
  std::atomic<std::size_t> mostThreads{0};
  std::jthread sampler([&, pid = service.pid()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      mostThreads = std::max(mostThreads.load(), threadCount(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::set<std::string> copiesAnswered;
  while (!waiting.empty()) {
    const auto line = service.readLine(120s);
    ASSERT_TRUE(line) << "no answer for " << *waiting.begin();
    if ((*line)["type"] == "progress") continue;
    const std::string id = (*line)["requestId"];
    if (id.starts_with("copy-")) {
      EXPECT_EQ((*line)["payload"]["transcoded"], true) << line->dump();
      EXPECT_TRUE(copiesAnswered.insert(id).second) << "answered twice: " << id;
      continue;
    }
    ASSERT_EQ(waiting.erase(id), 1u) << "answered twice: " << id;
    EXPECT_NE(line->value("error", Json::object()).value("code", ""), "UNEXPECTED_ERROR") << line->dump();
    // (The save stops at the permission it cannot ask for without a display.)
    if (id == "renderAndValidate" || id == "renderAndExport") {
      EXPECT_EQ((*line)["type"], "result") << line->dump();
    }
  }
  sampler.request_stop();
  sampler.join();
  // Waiting behind the copies they would come after most of them; only the copies running
  // when they arrive and those made beside the renders may come first.
  EXPECT_LT(copiesAnswered.size(), std::size_t{kCopies / 2}) << "answered behind the copies";
  EXPECT_LE(mostThreads, bound);

  // The end of input drops the copies still queued: the service ends without making them.
  service.closeInput();
  while (const auto line = service.readLine(60s)) {
    if ((*line)["type"] != "progress") copiesAnswered.insert((*line)["requestId"].get<std::string>());
  }
  EXPECT_EQ(service.waitExit(), 0);
  EXPECT_LT(copiesAnswered.size(), std::size_t{kCopies});
}

// What the page sends at start-up with a library of long 4K clips and a new preview cache: a
// copy on every heavy-work slot. Then the person renders and exports: each begins at once
// (its first progress line comes before any copy is answered) and ends before any copy,
// which pause for them; afterwards every copy is still made, and answered once.
TEST(HeavyWork, RendersBeginAtOnceAndEndFirstWhileCopiesRunOnEverySlot) {
  TempDir dir;
  const std::size_t limit = heavyWorkLimit();
  tessel::av::testing::makeMovie(dir / "long-0.mov", {.width = 3840, .height = 2160, .seconds = 4, .fps = 10,
                                                      .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}});
  // Another path to the same clip is another copy.
  for (std::size_t i = 1; i < limit; ++i) fs::create_hard_link(dir / "long-0.mov", dir / ("long-" + std::to_string(i) + ".mov"));
  tessel::av::testing::makeMovie(dir / "small.mov", {.seconds = 3});
  fs::create_directory(dir / "out");
  KestrelProcess service;
  std::set<std::string> copies;
  for (std::size_t i = 0; i < limit; ++i) {
    copies.insert(service.send("preparePreview", {{"path", (dir / ("long-" + std::to_string(i) + ".mov")).string()}}));
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (copiesBeingWritten(service) < limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(copiesBeingWritten(service), limit) << "a copy on every slot";

  const Json clip = clipJson(dir / "small.mov");
  const std::map<std::string, std::string> renders = {
      {service.send("renderAndValidate", {{"project", singleClipProject("VALIDATE", clip)}}), "renderAndValidate"},
      {service.send("renderAndExport", {{"project", singleClipProject("EXPORT", clip)}, {"directoryPath", (dir / "out").string()}}),
       "renderAndExport"},
  };
  std::set<std::string> begun, ended, copiesAnswered;
  while (copiesAnswered.size() < copies.size() || ended.size() < renders.size()) {
    const auto line = service.readLine(300s);
    ASSERT_TRUE(line) << copiesAnswered.size() << " copies and " << ended.size() << " renders answered";
    const std::string id = (*line)["requestId"];
    const bool progress = (*line)["type"] == "progress";
    if (const auto render = renders.find(id); render != renders.end()) {
      if (begun.insert(id).second) {
        EXPECT_TRUE(copiesAnswered.empty()) << render->second << " began after a copy ended";
      }
      if (progress) continue;
      EXPECT_EQ((*line)["type"], "result") << line->dump();
      EXPECT_TRUE(ended.insert(id).second) << "answered twice: " << render->second;
      EXPECT_TRUE(copiesAnswered.empty()) << render->second << " ended after a copy";
    } else {
      ASSERT_TRUE(copies.count(id) && !progress) << line->dump();
      EXPECT_EQ((*line)["payload"]["transcoded"], true) << line->dump();
      EXPECT_TRUE(copiesAnswered.insert(id).second) << "answered twice: " << id;
    }
  }
  EXPECT_EQ(copiesBeingWritten(service), 0u);
  EXPECT_EQ(entries(service.sandbox() / "cache" / "com.orvane.tessel" / "previews"), limit);
}

// While a render runs (held here by a converter that never ends), the copies on every slot
// stand still: they use no processor time and none is answered. The end of input still ends the
// service at once, the paused copies' partial files removed.
TEST(HeavyWork, CopiesStandStillWhileARenderRunsAndTheEndOfInputStillEndsThem) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  const fs::path converter = heldConverter(dir.path());
  const std::size_t limit = heavyWorkLimit();
  tessel::av::testing::makeMovie(dir / "long-0.mov", {.width = 3840, .height = 2160, .seconds = 4, .fps = 10,
                                                      .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}});
  for (std::size_t i = 1; i < limit; ++i) fs::create_hard_link(dir / "long-0.mov", dir / ("long-" + std::to_string(i) + ".mov"));
  KestrelProcess service(bundled().withEnvironment("TESSEL_FFMPEG_PATH", converter.string()));
  const fs::path previews = service.sandbox() / "cache" / "com.orvane.tessel" / "previews";

  for (std::size_t i = 0; i < limit; ++i) {
    service.send("preparePreview", {{"path", (dir / ("long-" + std::to_string(i) + ".mov")).string()}});
  }
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (copiesBeingWritten(service) < limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(copiesBeingWritten(service), limit) << "a copy on every slot";
  const std::string render = service.send("renderAndValidate", {{"project", singleClipProject("HELD", clipJson(dir / "broken.mov"))}});
  deadline = std::chrono::steady_clock::now() + 60s;
  while (entries(dir / "started") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(entries(dir / "started"), 1u) << "the render waited for the copies";

  // The copies stand still: every one is still being written, and the service spends next to
  // no processor time while the render waits for its converter. (Their files tell nothing:
  // what a copy writes stays in its buffer for many frames.)
  const auto processorSeconds = [pid = service.pid()] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
  };
  deadline = std::chrono::steady_clock::now() + 60s;
  for (double before = processorSeconds();;) {
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(copiesBeingWritten(service), limit) << "a copy ended while the render ran";
    const double now = processorSeconds();
    if (now - before < 0.05) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copies went on while the render ran";
    before = now;
  }
  while (const auto line = service.readLine(100ms)) {
    EXPECT_TRUE((*line)["requestId"] == render && (*line)["type"] == "progress") << line->dump();
  }

  service.closeInput();
  EXPECT_EQ(service.waitExit(30s), 0);
  EXPECT_EQ(entries(previews), 0u) << "partial files left";
}

// Copies start in the order they were asked for, whichever request's look-up ends first: on
// one heavy-work slot (the service kept to two processors) they are answered in that order.
TEST(HeavyWork, CopiesOnOneSlotAreAnsweredInTheOrderAskedFor) {
  TempDir dir;
  constexpr int kCopies = 12;
  tessel::av::testing::makeMovie(dir / "turned-0.mov", {.width = 480, .height = 270, .seconds = 1, .rotate = -90});
  for (int i = 1; i < kCopies; ++i) fs::create_hard_link(dir / "turned-0.mov", dir / ("turned-" + std::to_string(i) + ".mov"));

  // Two of the processors this test may use, inherited by the service.
  cpu_set_t saved, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  KestrelProcess service;
  ::sched_setaffinity(0, sizeof saved, &saved);

  std::string lines;
  std::vector<std::string> asked;
  for (int i = 0; i < kCopies; ++i) {
    asked.push_back("copy-" + std::to_string(i));
    lines += tessel::json::write(Json{{"requestId", asked.back()}, {"action", "preparePreview"},
                                      {"payload", {{"path", (dir / ("turned-" + std::to_string(i) + ".mov")).string()}}}}) + "\n";
  }
  service.write(lines);  // one write: every look-up runs at once
  std::vector<std::string> answered;
  while (answered.size() < asked.size()) {
    const auto line = service.readLine(120s);
    ASSERT_TRUE(line) << answered.size() << " copies answered";
    ASSERT_EQ((*line)["payload"]["transcoded"], true) << line->dump();
    answered.push_back((*line)["requestId"]);
  }
  EXPECT_EQ(answered, asked);
}

// What one thread of a process has done: its scheduling class, nice value and processor time.
struct ThreadState {
  int policy = 0;
  int nice = 0;
  unsigned long long ticks = 0;
};
std::map<std::string, ThreadState> threadsOf(pid_t pid) {
  std::map<std::string, ThreadState> threads;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // The thread may end meanwhile: then nothing is read.
    std::ifstream stat(it->path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    ThreadState state;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) state.ticks += std::stoull(field);
      if (i == 19) state.nice = std::stoi(field);
      if (i == 41) state.policy = std::stoi(field);
    }
    threads[it->path().filename().string()] = state;
  }
  return threads;
}

// Processor time each thread of `service` spent until `request` was answered (threads that
// come and go between looks are seen at their last look).
std::map<std::string, ThreadState> workUntilAnswered(KestrelProcess& service, const std::string& request) {
  std::map<std::string, ThreadState> first = threadsOf(service.pid()), last = first;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  for (;;) {
    for (const auto& [tid, state] : threadsOf(service.pid())) {
      first.try_emplace(tid, ThreadState{state.policy, state.nice, 0});
      last[tid] = state;
    }
    const auto line = service.readLine(10ms);
    if (line && (*line)["requestId"] == request && (*line)["type"] != "progress") {
      EXPECT_EQ((*line)["type"], "result") << line->dump();
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "never answered";
      break;
    }
  }
  for (auto& [tid, state] : last) state.ticks -= first[tid].ticks;
  return last;
}

// A copy works at the lowest priority of ordinary work, on every thread that works on it (its
// decoders and encoder included), so the window's players and the person's render come first;
// a render works at the service's own priority.
TEST(HeavyWork, CopiesWorkAtTheLowestPriorityAndRendersAtTheServicesOwn) {
  TempDir dir;
  tessel::av::testing::makeMovie(dir / "long.mov", {.width = 3840, .height = 2160, .seconds = 3, .fps = 10,
                                                    .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"},
                                                    .audio = true});
  // A render with work enough to be seen: the clip at full height for three seconds.
  Json render = singleClipProject("RENDER", clipJson(dir / "long.mov", "full", true, 0, 3000));
  render["canvas"] = {{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationMs", 3000}};
  KestrelProcess service;
  ASSERT_EQ(service.finalLine(service.send("ping"))["type"], "result") << "started";  // its start's own work done
  const int ownNice = threadsOf(service.pid()).at(std::to_string(service.pid())).nice;
  // A thread that spent more than this (ticks of 1/100 s as the kernel counts them) worked.
  constexpr unsigned long long kWorked = 5;

  struct Case {
    const char* name;
    std::string request;
    bool lowest;
  };
  const Case cases[] = {
      {"copy", "", true},
      {"render", "", false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // What the work before left to do (its threads ending, memory given back) is done first.
    const auto ticks = [&] {
      unsigned long long sum = 0;
      for (const auto& [tid, state] : threadsOf(service.pid())) sum += state.ticks;
      return sum;
    };
    for (auto [before, i] = std::pair{ticks(), 0}; i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      const auto now = ticks();
      if (now == before) break;
      before = now;
    }
    c.request = c.lowest ? service.send("preparePreview", {{"path", (dir / "long.mov").string()}})
                         : service.send("renderAndValidate", {{"project", render}});
    if (c.lowest) {
      // From when the copy is being written: its request's look-up before it is quick work of
      // the request's own worker.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (copiesBeingWritten(service) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
    }
    unsigned long long worked = 0;
    for (const auto& [tid, state] : workUntilAnswered(service, c.request)) {
      if (state.ticks <= kWorked) continue;
      worked += state.ticks;
      if (c.lowest) {
        EXPECT_EQ(state.policy, SCHED_BATCH) << "thread " << tid << " worked " << state.ticks << " ticks";
        EXPECT_EQ(state.nice, 19) << "thread " << tid;
      } else {
        EXPECT_EQ(state.policy, SCHED_OTHER) << "thread " << tid << " worked " << state.ticks << " ticks";
        EXPECT_EQ(state.nice, ownNice) << "thread " << tid;
      }
    }
    EXPECT_GT(worked, 0u) << "no thread was seen working";
  }
}

// The temporary files of preview copies in `previews` written by the service `pid`.
std::vector<fs::path> partialCopiesOf(const fs::path& previews, pid_t pid) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(previews, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".partial.mp4") && name.find("." + std::to_string(pid) + "-") != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

// A copy being written when its service is killed (kill -9, or a power cut) leaves its partial
// file; the next service to start removes it before it serves. Never one a running service is
// writing (here paused while that service renders), nor anything else in the cache: a finished
// copy, another hidden file, a FIFO under a partial copy's name (which must not hold the start).
TEST(HeavyWork, PartialCopiesOfKilledServicesGoAtTheNextStartAndNeverThoseBeingWritten) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  const fs::path converter = heldConverter(dir.path());
  tessel::av::testing::makeMovie(dir / "long-0.mov", {.width = 3840, .height = 2160, .seconds = 4, .fps = 10,
                                                      .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}});
  fs::create_hard_link(dir / "long-0.mov", dir / "long-1.mov");  // another path: another copy
  const fs::path cacheHome = dir / "cache";
  const fs::path previews = cacheHome / "com.orvane.tessel" / "previews";
  const auto sharingTheCache = [&] {
    return bundled().withEnvironment("XDG_CACHE_HOME", cacheHome.string()).withEnvironment("TESSEL_FFMPEG_PATH", converter.string());
  };
  const auto waitForPartialCopy = [&](const KestrelProcess& service) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (partialCopiesOf(previews, service.pid()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return partialCopiesOf(previews, service.pid());
  };

  // One service writes a copy, paused while its render runs.
  KestrelProcess writing(sharingTheCache());
  const std::string copy = writing.send("preparePreview", {{"path", (dir / "long-1.mov").string()}});
  const auto written = waitForPartialCopy(writing);
  ASSERT_EQ(written.size(), 1u);
  const std::string render =
      writing.send("renderAndValidate", {{"project", singleClipProject("HELD", clipJson(dir / "broken.mov"))}});
  for (int i = 0; i < 12000 && entries(dir / "started") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entries(dir / "started"), 1u);

  // Another is killed while it writes one.
  std::vector<fs::path> left;
  {
    KestrelProcess killed(sharingTheCache());
    killed.send("preparePreview", {{"path", (dir / "long-0.mov").string()}});
    left = waitForPartialCopy(killed);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    killed.waitExit();
  }
  ASSERT_TRUE(fs::exists(left[0])) << "a killed service removes nothing";

  std::ofstream(previews / ("0123" + std::string(60, 'a') + ".mp4")) << "a finished copy";
  std::ofstream(previews / ".notes") << "not a copy";
  ASSERT_EQ(::mkfifo((previews / ".fifo.1-0.partial.mp4").c_str(), 0600), 0);

  KestrelProcess next(sharingTheCache());
  // Dealt with before any request.
  ASSERT_EQ(next.finalLine(next.send("ping"))["type"], "result") << "the service never began to serve";
  EXPECT_FALSE(fs::exists(left[0])) << "the killed service's partial copy stayed";
  EXPECT_TRUE(fs::exists(written[0])) << "a running service's copy was removed";
  EXPECT_TRUE(fs::exists(previews / ("0123" + std::string(60, 'a') + ".mp4")));
  EXPECT_TRUE(fs::exists(previews / ".notes"));
  EXPECT_TRUE(fs::exists(previews / ".fifo.1-0.partial.mp4"));

  // The copy being written is whole once its service goes on with it.
  writing.send("cancel", {{"jobId", "HELD"}});
  EXPECT_EQ(writing.finalLine(render, 60s)["error"]["code"], "TASK_CANCELLED");
  const Json answer = writing.finalLine(copy, 120s);
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  EXPECT_TRUE(VideoPreviewGenerator::isUsablePreview(answer["payload"]["path"].get<std::string>()));
  EXPECT_TRUE(partialCopiesOf(previews, writing.pid()).empty());
}

// A previews folder linked to another folder (a cache moved to another disk) holds the copies
// there, the partial ones of killed services included: those go at the next start too.
TEST(HeavyWork, PartialCopiesLeftInALinkedPreviewsFolderGoAtTheNextStart) {
  TempDir dir;
  tessel::av::testing::makeMovie(dir / "turned.mov", {.width = 480, .height = 270, .seconds = 1, .rotate = -90});
  const fs::path cacheHome = dir / "cache";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(cacheHome / "com.orvane.tessel");
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, cacheHome / "com.orvane.tessel" / "previews");
  const auto sharingTheCache = [&] { return bundled().withEnvironment("XDG_CACHE_HOME", cacheHome.string()); };
  {
    // Its copies are written in the linked folder.
    KestrelProcess writing(sharingTheCache());
    const Json answer = writing.finalLine(writing.send("preparePreview", {{"path", (dir / "turned.mov").string()}}), 120s);
    ASSERT_EQ(answer["type"], "result") << answer.dump();
    EXPECT_EQ(fs::path(answer["payload"]["path"].get<std::string>()).parent_path(),
              cacheHome / "com.orvane.tessel" / "previews");
    EXPECT_EQ(entries(elsewhere), 1u);
  }
  // What a service killed while it wrote a copy leaves: an unlocked partial file.
  const fs::path left = elsewhere / ".0123abcd.4194303-0.partial.mp4";
  std::ofstream(left) << "half a copy";

  KestrelProcess next(sharingTheCache());
  ASSERT_EQ(next.finalLine(next.send("ping"))["type"], "result") << "the service never began to serve";
  EXPECT_FALSE(fs::exists(left)) << "the killed service's partial copy stayed";
  EXPECT_EQ(entries(elsewhere), 1u) << "the finished copy stays";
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
