// The service end to end: the real kestrel (and kestrel_testbed, which adds the
// long, cancellable `testJob`) over its pipes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "service/runtime/kestrel-driver.h"
#include "service/runtime/protocol.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Tests compare these error objects whole, so a change to the code, the message or the recovery
// text in the service fails them.
const Json kUnknownCommand = {{"code", "UNKNOWN_COMMAND"}, {"message", "无法识别这个操作"}, {"recovery", "请重新启动 App"}};
const Json kTaskCancelled = {{"code", "TASK_CANCELLED"}, {"message", "已取消生成"}, {"recovery", "编辑状态已保留"}};

// The number goes at the end of a fixed text: unexpected(4865) ends in "错误编号：4865". Comparing the
// whole recovery text therefore checks the number as well.
std::string unexpected(int code) { return "项目仍然保留，请重试。错误编号：" + std::to_string(code); }

TEST(ServiceTest, PingAnswersPongWhateverThePayload) {
  KestrelProcess service;
  for (const Json& payload : {Json::object(), Json(nullptr), Json("x"), Json::array({1, 2})}) {
    std::string id = service.send("ping", payload);
    auto raw = service.readRawLine();
    ASSERT_TRUE(raw);
    // Checked on the raw bytes because a JSON parser skips a carriage return around a value as
    // whitespace, so the comparison below would not notice one.
    EXPECT_EQ(raw->find('\r'), std::string::npos);
    Json line = tessel::json::parse(*raw);
    EXPECT_EQ(line, (Json{{"requestId", id}, {"type", "result"}, {"payload", "pong"}})) << payload;
  }
}

TEST(ServiceTest, UnknownActionsAreAnsweredWithUnknownCommandAndNotLogged) {
  KestrelProcess service;
  // Names must match exactly: other letter case, a longer name and an empty name all count as
  // unknown.
  for (const char* action : {"Ping", "PING", "render", "", "pingx"}) {
    std::string id = service.send(action);
    Json line = service.finalLine(id);
    EXPECT_EQ(line, (Json{{"requestId", id}, {"type", "error"}, {"error", kUnknownCommand}})) << action;
  }
  // The service runs until its input ends, so the input has to be closed before the exit is
  // awaited. The log is read after that, when nothing more can be added to it.
  service.closeInput();
  EXPECT_EQ(service.waitExit(), 0);
  // The unreadable-input test sees this same line although it sends no request, so it does not
  // come from the unknown actions. Comparing the whole output shows that those added nothing.
  EXPECT_EQ(service.errorOutput(), "Tessel helper bundle is missing.\n");
}

TEST(ServiceTest, PayloadsThatDoNotFitTheirEnvelopeFailWithTheirNumericCode) {
  // Used by the renderAndExport case, where the fractional durationMs of 3000.5 is answered with
  // 4864.
  const Json project = tessel::json::parse(R"({"id":"p","templateId":"single",
      "canvas":{"width":1080,"height":1920,"fps":30,"durationMs":3000.5},"clips":[],"coverTimeMs":0})");
  struct Case {
    const char* action;
    Json payload;
    const char* code;
    std::string recovery;
    std::string message;  // empty: not checked
  };
  // Ordinary actions report UNEXPECTED_ERROR with the number inside the recovery text: a jobId of
  // 5 gives 4864, an empty object for scanFolder gives 4865. The two update actions keep their own
  // code and recovery, so for them the message is checked too.
  const Case cases[] = {
      {"inspect", "a string", "UNEXPECTED_ERROR", unexpected(4864), ""},
      {"inspect", {{"file", "/a.mov"}}, "UNEXPECTED_ERROR", unexpected(4865), ""},
      {"scanFolder", Json::object(), "UNEXPECTED_ERROR", unexpected(4865), ""},
      {"cancel", {{"jobId", 5}}, "UNEXPECTED_ERROR", unexpected(4864), ""},
      {"renderAndExport", {{"project", project}, {"directoryPath", "/out"}}, "UNEXPECTED_ERROR", unexpected(4864), ""},
      // The update actions put the failure's own text after theirs: a person reads Chinese, the
      // parser's detail goes to the log.
      {"downloadAndPrepareUpdate", {{"dmgUrl", "u"}, {"expectedSize", 1.5}}, "UPDATE_DOWNLOAD_FAILED",
       "请检查网络后重试；当前应用不会被替换", "下载更新失败：请求数据的格式不正确"},
      {"fetchUpdateMetadata", Json::object(), "UPDATE_METADATA_FAILED", "请检查网络后重试；应用会在源恢复后再次检查",
       "更新源请求失败：请求数据缺少必要的内容"},
  };
  KestrelProcess service;
  for (const Case& c : cases) {
    std::string id = service.send(c.action, c.payload);
    auto lines = service.collect(id);
    // An assertion that stops the test, since the lines below index lines[0]. Exactly one line
    // also means that no progress was reported before the failure.
    ASSERT_EQ(lines.size(), 1u) << c.action;
    EXPECT_EQ(lines[0]["type"], "error");
    EXPECT_FALSE(lines[0].contains("payload"));
    EXPECT_EQ(lines[0]["error"]["code"], c.code) << c.action;
    EXPECT_EQ(lines[0]["error"]["recovery"], c.recovery) << c.action;
    if (!c.message.empty()) {
      EXPECT_EQ(lines[0]["error"]["message"], c.message) << c.action;
    }
  }
  // Every failure that is not the service's own is logged once, with the parser's detail.
  std::string log = service.errorOutput();
  EXPECT_NE(log.find("expectedSize"), std::string::npos) << log;
  std::size_t count = 0;
  // Searching again from at + 1 steps past the match just found; starting at the same position
  // would find it forever. Seven cases must give seven prefixes.
  for (std::size_t at = log.find("[Kestrel] "); at != std::string::npos; at = log.find("[Kestrel] ", at + 1)) ++count;
  EXPECT_EQ(count, std::size(cases));
}

TEST(ServiceTest, EveryActionWithArgumentsDecodesItsEnvelopeBeforeItRuns) {
  // A payload that is no object fits no envelope: each of these actions is bound and
  // fails before its work starts.
  KestrelProcess service;
  // downloadAndPrepareUpdate and fetchUpdateMetadata are not in this list because they answer a
  // bad payload with their own recovery text, as the table in the test above shows.
  for (const char* action : {"inspect", "pairLivePhotos", "preparePreview", "scanFolder", "renderAndSave",
                             "renderAndValidate", "renderAndExport", "cancel", "resetPhotoAuthorization",
                             "fileCreationTime", "copyDiagnosticText", "revealInFinder", "installAndRelaunch"}) {
    std::string id = service.send(action, Json::array());
    EXPECT_EQ(service.finalLine(id)["error"]["recovery"], unexpected(4864)) << action;
  }
}

TEST(ServiceTest, LinesThatAreNoRequestAreAnsweredOnlyWhenTheirIdCanBeRead) {
  KestrelProcess service;
  service.write("not json at all\n");
  service.write("[1,2,3]\n");
  service.write(R"({"action":"ping","payload":{}})" "\n");
  // Not valid UTF-8: 0xC3 opens a two-byte character whose second byte must lie in 0x80 to 0xBF,
  // and 0x28 does not. The id in this line therefore cannot be read.
  service.write("\xff\xfe\x80{\"requestId\":\"\xc3\x28\"}\n");
  // A raw U+2028 ends the line inside the string: neither half is a request.
  service.write("{\"requestId\":\"split\xe2\x80\xa8\",\"action\":\"ping\",\"payload\":{}}\n");
  // 100001 opening brackets. A parser that recursed once per level without a limit could exhaust
  // the stack and end the process, and the reads below would then fail.
  service.write("[" + std::string(100000, '[') + "\n");
  // From here on the id is readable, so the next two lines each get an error and the closing ping
  // gets its result: three answers for nine lines written.
  service.write(R"({"requestId":"no-payload","action":"ping"})" "\n");
  service.write(R"({"requestId":"bad-action","action":7,"payload":{}})" "\n");
  std::string after = service.send("ping");

  auto first = service.readLine();
  auto second = service.readLine();
  auto third = service.readLine();
  ASSERT_TRUE(first && second && third);
  std::map<std::string, Json> byId;
  // Requests run concurrently and may finish in any order, so the answers are looked up by id
  // instead of by position.
  for (const Json& line : {*first, *second, *third}) byId[line["requestId"]] = line;
  EXPECT_EQ(byId["no-payload"]["error"]["code"], "UNEXPECTED_ERROR");
  EXPECT_EQ(byId["no-payload"]["error"]["recovery"], unexpected(4865));
  EXPECT_EQ(byId["bad-action"]["error"]["recovery"], unexpected(4864));
  EXPECT_EQ(byId[after]["payload"], "pong");
  // Indexing the map above inserts an entry for an id that is absent, so an answer under an
  // unexpected id pushes the size past three.
  EXPECT_EQ(byId.size(), 3u);
}

TEST(ServiceTest, EveryLineBreakOfTheInputEndsARequestAndTextIsEchoedRaw) {
  KestrelProcess service;
  auto ping = [](const std::string& id) {
    return tessel::json::write(Json{{"requestId", id}, {"action", "ping"}, {"payload", nullptr}});
  };
  // Each separator ends one request: LF, CR, CRLF, VT, FF, U+0085, U+2028 and U+2029. The extra
  // line feeds after the first request make empty lines, which must get no answer.
  service.write(ping("lf") + "\n\n\n" + ping("cr") + "\r" + ping("crlf") + "\r\n" + ping("vt") + "\v" +
                ping("ff") + "\f" + ping("nel") + "\xc2\x85" + ping("ls") + "\xe2\x80\xa8" + ping("ps") +
                "\xe2\x80\xa9" +
                // Written as an escape, U+2028 is an ordinary character of the string.
                R"({"requestId":"请求/一\u2028","action":"ping","payload":{}})" "\n");
  std::set<std::string> ids;
  // Eight requests, one per separator, and the one with the escaped U+2028 make nine. A set
  // collects them because their order is not fixed.
  for (int i = 0; i < 9; ++i) {
    auto raw = service.readRawLine();
    ASSERT_TRUE(raw);
    Json line = tessel::json::parse(*raw);
    ids.insert(line["requestId"]);
    if (line["requestId"] == "请求/一\u2028") {
      // Parsing would turn an escaped character back into the same text, so only the raw line
      // shows whether the id was written as plain UTF-8.
      EXPECT_NE(raw->find("请求/一"), std::string::npos) << "not escaped: " << *raw;
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"lf", "cr", "crlf", "vt", "ff", "nel", "ls", "ps", "请求/一\u2028"}));
}

TEST(ServiceTest, AnOverlongLineIsDroppedAndTheServiceGoesOn) {
  KestrelProcess service;
  // 17 * 1024 * 1024 is 17825792 bytes of payload in a request that is otherwise well formed, so
  // its length is the only reason to refuse it.
  std::string huge = R"({"requestId":"huge","action":"ping","payload":")" + std::string(17 * 1024 * 1024, 'a') + "\"}\n";
  service.write(huge);
  std::string id = service.send("ping");
  auto line = service.readLine();
  ASSERT_TRUE(line);
  // The first line to arrive belongs to the small ping, so the long one was not answered ahead of
  // it.
  EXPECT_EQ((*line)["requestId"], id);
  EXPECT_NE(service.errorOutput().find("[Kestrel] request line longer than"), std::string::npos);
}

// Standard input that cannot be read (a folder): the service says so on standard error and ends
// with status 0, answering nothing.
TEST(ServiceTest, AnInputThatCannotBeReadIsReportedAndEndsTheService) {
  // The shell takes the first argument after the command text as $0, so the path needs no quoting
  // of its own. "< /" opens the root folder, which succeeds, and the later read fails with "Is a
  // directory". Because of exec the service replaces the shell, so the exit status is the
  // service's own.
  KestrelProcess service(KestrelOptions()
                             .withExecutable("/bin/sh")
                             .withArguments({"-c", "exec \"$0\" serve < /", kestrelExecutable().string()}));
  EXPECT_EQ(service.waitExit(), 0);
  EXPECT_EQ(service.readRawLine(), std::nullopt);
  EXPECT_EQ(service.errorOutput(), "Tessel helper bundle is missing.\n"
                                   "Kestrel input failed: std::system_error(read from standard input: Is a directory)\n");
}

TEST(ServiceTest, CancelOfAnIdNoJobUsesAnswersNull) {
  KestrelProcess service;
  // The second round cancels an id that has already been cancelled once without a job, and must
  // get the same answer.
  for (int i = 0; i < 2; ++i) {
    std::string id = service.send("cancel", {{"jobId", "nobody"}});
    EXPECT_EQ(service.finalLine(id), (Json{{"requestId", id}, {"type", "result"}, {"payload", nullptr}}));
  }
}

// gtest builds a new fixture for each test, so every test has its own service process and no
// cancelled id carries over. The job id doubles as the name of the marker file, which exists while
// the job runs and is gone once it has cleaned up.
class JobTest : public ::testing::Test {
 protected:
  KestrelProcess service{KestrelOptions().withExecutable(testbedExecutable())};
  fs::path marker(const std::string& name) { return service.sandbox() / "tmp" / name; }
  std::string startJob(const std::string& jobId) {
    return service.send("testJob", {{"jobId", jobId}, {"marker", marker(jobId).string()}});
  }
};

TEST_F(JobTest, ACancelBeforeTheJobStopsItAtItsFirstCheck) {
  // Waiting for the cancel's answer fixes the order. Cancels have workers of their own, so a job
  // sent straight after could otherwise begin first.
  service.finalLine(service.send("cancel", {{"jobId", "early"}}));
  auto lines = service.collect(startJob("early"));
  // A single line means no progress line came before the error, so the job ended before it
  // reported any work.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], kTaskCancelled);
  EXPECT_FALSE(fs::exists(marker("early")));
}

TEST_F(JobTest, ARunningJobIsCancelledWhileOtherRequestsAreAnsweredFirst) {
  std::string job = startJob("running");
  // The progress line shows that the job is under way; checking for the marker earlier would race
  // with its start.
  auto progress = service.readLine();
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (Json{{"requestId", job}, {"type", "progress"}, {"stage", "rendering"}, {"progress", 0}}));
  EXPECT_TRUE(fs::exists(marker("running")));

  // The job holds no one up: a ping sent after it is answered before it.
  std::string ping = service.send("ping");
  EXPECT_EQ(*service.readLine(), (Json{{"requestId", ping}, {"type", "result"}, {"payload", "pong"}}));

  std::string cancel = service.send("cancel", {{"jobId", "running"}});
  EXPECT_EQ(service.finalLine(cancel)["payload"], nullptr);
  EXPECT_EQ(service.finalLine(job)["error"], kTaskCancelled);
  // Checked right after the job's final line, so the job must remove its marker before it answers.
  EXPECT_FALSE(fs::exists(marker("running")));

  // The job finished its id, so the same id runs again until it is cancelled again.
  std::string again = startJob("running");
  // The one second gives a job that wrongly inherited the old cancel time to end and show its
  // final line.
  auto lines = service.collect(again, 1s);
  EXPECT_TRUE(lines.empty()) << "still running, no final line yet";
  service.send("cancel", {{"jobId", "running"}});
  EXPECT_EQ(service.finalLine(again)["error"], kTaskCancelled);
}

// The user cancels just as the job ends: the second cancel arrives after the job finished.
// A new job that reuses the id must run, not die at its first check.
TEST_F(JobTest, ALateCancelOfAFinishedJobDoesNotStopANewJobUnderItsId) {
  std::string first = startJob("reused");
  ASSERT_TRUE(service.readLine());
  std::string stop = service.send("cancel", {{"jobId", "reused"}});
  // The first job's final line must be read before the late cancel is sent; otherwise that cancel
  // could still reach the running job and the test would not cover the late case.
  EXPECT_EQ(service.finalLine(first)["error"], kTaskCancelled);
  EXPECT_EQ(service.finalLine(stop)["payload"], nullptr);
  std::string late = service.send("cancel", {{"jobId", "reused"}});
  EXPECT_EQ(service.finalLine(late)["payload"], nullptr);

  std::string second = startJob("reused");
  // A job stopped at its first check answers with the error as its first line, so a progress line
  // here proves that the new job got past it.
  auto progress = service.readLine();
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (Json{{"requestId", second}, {"type", "progress"}, {"stage", "rendering"}, {"progress", 0}}));
  EXPECT_TRUE(fs::exists(marker("reused")));
  service.send("cancel", {{"jobId", "reused"}});
  EXPECT_EQ(service.finalLine(second)["error"], kTaskCancelled);
  EXPECT_FALSE(fs::exists(marker("reused")));
}

TEST_F(JobTest, EndOfInputStopsRunningJobsLetsThemCleanUpAndExitsWithZero) {
  std::string a = startJob("a");
  std::string b = startJob("b");
  // One progress line from each job, in either order. Without this wait the input could close
  // while a job was still queued, and its marker would be missing simply because it never ran.
  ASSERT_TRUE(service.readLine());
  ASSERT_TRUE(service.readLine());
  service.closeInput();
  EXPECT_EQ(service.waitExit(), 0);
  EXPECT_FALSE(fs::exists(marker("a")));
  EXPECT_FALSE(fs::exists(marker("b")));
  EXPECT_EQ(service.readRawLine(), std::nullopt) << "abandoned requests get no final line";
}

TEST_F(JobTest, ATerminateRequestEndsTheServiceTheSameWay) {
  startJob("term");
  ASSERT_TRUE(service.readLine());
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  // Status 0 and the removed marker show that SIGTERM leads to an orderly end; a process killed by
  // the signal would have no exit status of its own and would leave the marker behind.
  EXPECT_EQ(service.waitExit(), 0);
  EXPECT_FALSE(fs::exists(marker("term")));
}

}  // namespace
}  // namespace kestrel::testing
