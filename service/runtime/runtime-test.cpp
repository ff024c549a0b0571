// Pieces of the runtime whose rules are easier to pin down here than through a
// process: input framing, the registry's and the gate's ordering, the reply guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/runtime/cancellation-registry.h"
#include "service/runtime/line-reader.h"
#include "service/runtime/photo-reset-gate.h"
#include "service/runtime/reply-guard.h"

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

TEST(CancellationRegistryTest, FollowsItsMarkAndActionRules) {
  CancellationRegistry registry;
  int runs = 0;
  registry.cancel("early");
  registry.registerCancellation("early", [&] { ++runs; });
  EXPECT_EQ(runs, 1) << "an action registered under a marked id runs at once";

  registry.registerCancellation("job", [&] { ++runs; });
  registry.cancel("job");
  registry.cancel("job");
  EXPECT_EQ(runs, 3) << "every cancel runs the stored action";
  EXPECT_THROW(registry.check("job"), ServiceError);

  registry.finish("job");
  EXPECT_FALSE(registry.isCancelled("job"));
  registry.registerCancellation("job", [&] { ++runs; });
  EXPECT_EQ(runs, 3) << "after finish a registration is stored, not run";
  EXPECT_NO_THROW(registry.check("job"));

  // An action may call back into the registry.
  registry.registerCancellation("nested", [&] { registry.finish("nested"); });
  registry.cancel("nested");
  EXPECT_FALSE(registry.isCancelled("nested"));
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
