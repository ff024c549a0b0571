// Pieces of the runtime whose rules are easier to pin down here than through a
// process: input framing, the registry's and the gate's ordering, the reply guard, a heavy
// job's answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "service/runtime/cancellation-registry.h"
#include "service/runtime/line-reader.h"
#include "service/runtime/photo-reset-gate.h"
#include "service/runtime/reply-guard.h"
#include "service/runtime/service-runtime.h"

namespace kestrel {
namespace {

std::vector<std::string> split(std::string_view input, std::size_t chunk, std::size_t maxLine = kMaxLineBytes) {
  std::vector<std::string> lines;
  LineSplitter splitter(maxLine);
  auto sink = [&](std::string line) { lines.push_back(std::move(line)); };
  for (std::size_t at = 0; at < input.size(); at += chunk) splitter.feed(input.substr(at, chunk), sink);
  splitter.finish(sink);
  return lines;
}

TEST(LineSplitterTest, SplitsAtEveryLineEndAndRepairsInvalidUtf8) {
  const std::string ff = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\rc\r\nd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"\n\n\r\n  \n", {"  "}},
      {"last line without end", {"last line without end"}},
      {"\x85 alone is no line end", {ff + " alone is no line end"}},
      {"a\xFF" "b\xC3(", {"a" + ff + "b" + ff + "("}},
      {"\xE2\x80\nx", {ff, "x"}},
      {"\xED\xA0\x80", {ff + ff + ff}},  // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80 中文", {"\xF0\x9F\x98\x80 中文"}},
      {"trailing \xE4\xB8", {"trailing " + ff}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
      EXPECT_EQ(split(c.input, chunk), c.lines) << c.input << " in chunks of " << chunk;
    }
  }
}

TEST(LineSplitterTest, AnOverlongLineIsDroppedWholeAndReadingResumesAtTheNextLineEnd) {
  EXPECT_EQ(split("12345678901\nshort\n1234567890", 3, 10), (std::vector<std::string>{"short", "1234567890"}));
}

TEST(CancellationRegistryTest, FollowsItsMarkAndJobRules) {
  using Job = CancellationRegistry::Job;
  CancellationRegistry registry;
  registry.cancel("early");
  {
    Job early(registry, "early");
    EXPECT_TRUE(early.isCancelled()) << "a job begun under a marked id is stopped at once";
  }

  std::optional<Job> job(std::in_place, registry, "job");
  EXPECT_FALSE(job->isCancelled());
  registry.cancel("job");
  registry.cancel("job");
  EXPECT_TRUE(job->isCancelled()) << "a cancel stops the job running under its id";
  EXPECT_TRUE(registry.isCancelled("job"));

  job.reset();
  EXPECT_FALSE(registry.isCancelled("job"));
  job.emplace(registry, "job");
  EXPECT_FALSE(job->isCancelled()) << "after its job finished the id starts afresh";
  EXPECT_FALSE(registry.isCancelled("job"));

  // What runs at the stop may call back into the registry, even end the job.
  std::optional<Job> nested(std::in_place, registry, "nested");
  std::stop_callback finishing(nested->token(), [&] { nested.reset(); });
  registry.cancel("nested");
  EXPECT_FALSE(nested);
  EXPECT_FALSE(registry.isCancelled("nested"));

  // The service's shutdown stops every job.
  std::stop_source shutdown;
  Job running(registry, "running", 1, shutdown.get_token());
  shutdown.request_stop();
  EXPECT_TRUE(running.isCancelled());
}

// Cookies are the positions of the request lines in the input: a cancel stops the job whose
// request came before it, and a cancel that came before its job stops it unless a job under
// the id had already finished (then it was meant for that one, too late).
TEST(CancellationRegistryTest, ALateCancelNeverStopsANewJobThatReusesTheId) {
  using Job = CancellationRegistry::Job;
  struct Case {
    const char* what;
    bool earlierJobFinished;  // a job under the id ended before the cancel was handled
    CancellationRegistry::Cookie cancel, job;
    bool stopped;
  };
  const Case cases[] = {
      {"a cancel before the job's request (fresh id)", false, 2, 3, true},
      {"a late cancel, then a new job under the id", true, 2, 3, false},
      {"the new job's request came before the cancel, the cancel was handled first", true, 3, 2, true},
  };
  for (const Case& c : cases) {
    CancellationRegistry registry;
    if (c.earlierJobFinished) Job(registry, "id", 1);
    registry.cancel("id", c.cancel);
    Job job(registry, "id", c.job);
    EXPECT_EQ(job.isCancelled(), c.stopped) << c.what;
    EXPECT_EQ(registry.isCancelled("id"), c.stopped) << c.what << ": what pollers by name see";
  }

  // Two jobs under one id for a moment: the old one's end leaves the new one registered.
  CancellationRegistry registry;
  std::optional<Job> old(std::in_place, registry, "id", 1);
  Job next(registry, "id", 2);
  old.reset();
  registry.cancel("id", 3);
  EXPECT_TRUE(next.isCancelled());
  EXPECT_TRUE(registry.isCancelled("id"));
}

// Many cancels racing the ends of their jobs: whichever comes first, the next job under the
// same id runs. Run under the sanitizers for the races themselves.
TEST(CancellationRegistryTest, CancelsRacingJobEndsNeverReachTheNextJob) {
  using Job = CancellationRegistry::Job;
  CancellationRegistry registry;
  std::atomic<int> reached{0};
  auto rounds = [&](std::string id) {
    CancellationRegistry::Cookie cookie = 0;
    for (int round = 0; round < 400; ++round) {
      std::thread canceller;
      {
        Job job(registry, id, ++cookie);
        canceller = std::thread([&registry, id, at = ++cookie] { registry.cancel(id, at); });
      }
      canceller.join();
      Job next(registry, id, ++cookie);
      if (next.isCancelled()) ++reached;
    }
  };
  std::vector<std::thread> ids;
  for (int i = 0; i < 4; ++i) ids.emplace_back(rounds, "job-" + std::to_string(i));
  for (auto& t : ids) t.join();
  EXPECT_EQ(reached, 0);
}

TEST(PhotoResetGateTest, TurnsGoOneAtATimeInArrivalOrderAndAStoppedWaiterLeavesTheQueue) {
  PhotoResetGate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  // Each thread starts only once the one before it is queued, so arrival order is known.
  auto untilQueued = [&](std::size_t n) {
    while (gate.waiting() < n) std::this_thread::yield();
  };
  auto first = std::make_unique<PhotoResetGate::Turn>(gate);
  std::stop_source giveUp;
  std::jthread quitter([&] {
    PhotoResetGate::Turn turn(gate, giveUp.get_token());
    std::lock_guard lock(mutex);
    order.push_back(turn.held() ? 99 : -1);
  });
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    untilQueued(static_cast<std::size_t>(i) + 1);
    waiters.emplace_back([&, i] {
      PhotoResetGate::Turn turn(gate);
      EXPECT_EQ(++inside, 1);
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inside;
    });
  }
  untilQueued(4);
  giveUp.request_stop();
  quitter.join();
  first.reset();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2}));
}

// The lines written to `fd` up to the first final line, or up to a silence of `timeout`.
std::vector<JSONValue> linesUntilFinal(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::vector<JSONValue> lines;
  std::string buffer;
  for (;;) {
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
      lines.push_back(tessel::json::parse(buffer.substr(0, nl)));
      if (lines.back()["type"] != "progress") return lines;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return lines;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return lines;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A heavy job's work holds what a request sent on its answer may want at once (a render's
// claim on its project id): it lets go before the answer is written, as a handler does when
// it returns.
struct Held {
  RequestContext context;
  ~Held() { context.progress("let go", 1); }
};

Deferred<std::string> heldWhileItRuns(const NoPayload&, RequestContext& context) {
  auto held = std::make_shared<Held>(context);
  return HeavyJob<std::string>(HeavyWorkPriority::foreground, {}, [held] { return std::string("done"); });
}

TEST(ServiceRuntimeTest, AHeavyJobLetsGoOfWhatItHoldsBeforeItsAnswer) {
  ActionTable actions;
  actions.bind("heavy", &heldWhileItRuns);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ServiceRuntime runtime(actions, fds[1]);
    runtime.handle({"h", "heavy", JSONValue::object()}, {});
    const std::vector<JSONValue> lines = linesUntilFinal(fds[0]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["stage"], "let go");
    EXPECT_EQ(lines[1]["payload"], "done");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ReplyGuardTest, ARequestGetsExactlyOneFinalLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ResponseWriter writer(fds[1]);
  {
    ReplyGuard answered(writer, "a");
    answered.result("pong");
    answered.error(std::make_exception_ptr(ServiceError::unknownCommand()));
  }
  { ReplyGuard forgotten(writer, "b"); }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out,
            R"({"payload":"pong","requestId":"a","type":"result"})" "\n"
            R"({"error":{"code":"UNEXPECTED_ERROR","message":"未能完成 Live Photo","recovery":"项目仍然保留，请重试。错误编号：-1"},"requestId":"b","type":"error"})" "\n");
}

}  // namespace
}  // namespace kestrel
