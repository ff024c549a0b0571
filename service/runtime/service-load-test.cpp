// The service under load and faults, end to end: a client that stops reading, floods
// of requests, stop signals and line separators inside text.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Threads of the process right now.
std::size_t threadCount(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Pings as one block of lines, none of them read back.
void floodWithPings(KestrelProcess& service, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += R"({"requestId":"flood-)" + std::to_string(i) + R"(","action":"ping","payload":{}})" "\n";
  }
  service.write(lines);
}

// The most threads seen over a few samples while the service takes in what it was sent.
std::size_t peakThreads(pid_t pid) {
  std::size_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, threadCount(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return peak;
}

// The line as a client writes it: U+0085, U+2028 and U+2029 escaped, since the
// service ends a line at each of them.
std::string escapedLine(const Json& request) {
  std::string text = tessel::json::write(request);
  for (const auto& [raw, escape] : {std::pair{"\xc2\x85", "\\u0085"}, std::pair{"\xe2\x80\xa8", "\\u2028"},
                                    std::pair{"\xe2\x80\xa9", "\\u2029"}}) {
    for (std::size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at)) {
      text.replace(at, std::string_view(raw).size(), escape);
    }
  }
  return text + "\n";
}

// Workers, the cancel lane's workers, the main thread and the stop thread, with room.
constexpr std::size_t kThreadBound = 48;

struct StopCase {
  const char* name;
  int signal;  // 0: end of input
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StalledReaderTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StalledReaderTest, ThousandsOfUnreadAnswersNeitherPinThreadsNorBlockTheExit) {
  KestrelProcess service{KestrelOptions().withExecutable(testbedExecutable())};
  const fs::path marker = service.sandbox() / "tmp" / "job";
  service.send("testJob", {{"jobId", "held"}, {"marker", marker.string()}});
  ASSERT_TRUE(service.readLine());  // the job runs and holds its marker
  floodWithPings(service, 5000);

  EXPECT_LE(peakThreads(service.pid()), kThreadBound);
  if (GetParam().signal) {
    ASSERT_EQ(::kill(service.pid(), GetParam().signal), 0);
  } else {
    service.closeInput();
  }
  EXPECT_EQ(service.waitExit(), 0);
  EXPECT_FALSE(fs::exists(marker)) << "the job cleaned up although its writes were blocked";
}

INSTANTIATE_TEST_SUITE_P(Stops, StalledReaderTest,
                         ::testing::Values(StopCase{"EndOfInput", 0}, StopCase{"Terminate", SIGTERM},
                                           StopCase{"Interrupt", SIGINT}, StopCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceLoadTest, AFloodIsAnsweredOnceEachOnABoundedSetOfThreads) {
  KestrelProcess service;
  constexpr int kCount = 3000;
  floodWithPings(service, kCount);
  std::set<std::string> answered;
  std::size_t peak = 0;
  for (int i = 0; i < kCount; ++i) {
    auto line = service.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["payload"], "pong");
    EXPECT_TRUE(answered.insert((*line)["requestId"]).second) << "answered twice";
    if (i % 500 == 0) peak = std::max(peak, threadCount(service.pid()));
  }
  EXPECT_LE(peak, kThreadBound);
}

TEST(ServiceLoadTest, ACancelIsNotQueuedBehindTheJobsItStops) {
  // More long jobs than there are workers: the cancels still run and end them all.
  KestrelProcess service{KestrelOptions().withExecutable(testbedExecutable())};
  constexpr int kJobs = 40;
  std::vector<std::string> jobs;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "job-" + std::to_string(i);
    jobs.push_back(service.send("testJob", {{"jobId", id}, {"marker", (service.sandbox() / "tmp" / id).string()}}));
  }
  for (int i = 0; i < kJobs; ++i) service.send("cancel", {{"jobId", "job-" + std::to_string(i)}});
  for (const std::string& job : jobs) {
    EXPECT_EQ(service.finalLine(job)["error"]["code"], "TASK_CANCELLED") << job;
  }
}

TEST(ServiceLoadTest, LineSeparatorsInTextAreWrittenEscapedSoTheAnswerStaysOneLine) {
  KestrelProcess service;
  for (const char* separator : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    // Escaped in the request as a client writes it; the answer must not carry it raw.
    const std::string name = std::string("clip") + separator + "名.mov";
    const std::string id = std::string("id") + separator;
    service.write(escapedLine(
        Json{{"requestId", id}, {"action", "inspect"}, {"payload", {{"path", (service.sandbox() / name).string()}}}}));
    auto raw = service.readRawLine();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find(separator), std::string::npos) << *raw;
    const Json line = tessel::json::parse(*raw);
    EXPECT_EQ(line["requestId"], id);
    EXPECT_EQ(line["type"], "error");
  }
}

}  // namespace
}  // namespace kestrel::testing
