// The Photos bridge's pure parts: status mappings, the worker response, the resource rule,
// the repair lines, the reset log's line safety, the photo diagnostics log and the order the
// picker's thumbnails are read in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/av/test-media.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "service/photos/library-files.h"
#include "service/photos/photo-authorization.h"
#include "service/photos/photo-diagnostics-log.h"
#include "service/photos/photo-library-importer.h"
#include "service/photos/photo-worker-response.h"
#include "service/photos/photo-worker.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-user-interface.h"
#include "service/photos/photo-test-support.h"
#include "service/photos/thumbnail-loader.h"

namespace kestrel::photos {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::TempDir;
using tessel::files::readWholeFile;
using tessel::files::replaceFile;
using tessel::json::Json;
using Event = PhotoDiagnosticEvent;
using namespace std::chrono_literals;

// Initialised as the program starts, ahead of the tests, so HOME already points into the temporary
// folder when the code under test looks for its files. The tests share this one folder, so each
// picks its own names in it or clears what it finds.
const fs::path& kHome = testing::sandboxHome();

// Runs each status through both mappings, since reading and adding differ: status 4 is enough to
// read but is an error for adding. A null code in the table means that no error is expected, as
// for status 3 on both sides. The values 5 and -1 stand for statuses the mapping does not know,
// which get a message of their own and not the one of status 0.
TEST(PhotoAuthorization, StatusesMapToTheirErrors) {
  struct Case {
    int status;
    const char* readCode;
    const char* readMessage;
    const char* addCode;
    const char* addMessage;
  };
  const Case cases[] = {
      {0, "PHOTO_READ_UNAVAILABLE", "未能完成照片读取授权", "PHOTO_PERMISSION_UNAVAILABLE", "未能完成照片写入授权"},
      {1, "PHOTO_READ_RESTRICTED", "照片读取受到系统限制", "PHOTO_PERMISSION_RESTRICTED", "照片访问受到系统限制"},
      {2, "PHOTO_READ_DENIED", "没有照片读取权限", "PHOTO_PERMISSION_DENIED", "没有照片写入权限"},
      {3, nullptr, nullptr, nullptr, nullptr},
      {4, nullptr, nullptr, "PHOTO_PERMISSION_UNAVAILABLE", "未能完成照片写入授权"},
      {5, "PHOTO_READ_UNAVAILABLE", "无法确认照片读取权限", "PHOTO_PERMISSION_UNAVAILABLE", "无法确认照片写入权限"},
      {-1, "PHOTO_READ_UNAVAILABLE", "无法确认照片读取权限", "PHOTO_PERMISSION_UNAVAILABLE", "无法确认照片写入权限"},
  };
  for (const Case& c : cases) {
    auto read = PhotoAuthorization::readError(c.status);
    auto add = PhotoAuthorization::error(c.status);
    // Asserted, not expected, so the test ends here if an error is missing or one too many.
    ASSERT_EQ(read.has_value(), c.readCode != nullptr) << c.status;
    ASSERT_EQ(add.has_value(), c.addCode != nullptr) << c.status;
    if (read) {
      EXPECT_EQ(read->code, c.readCode);
      EXPECT_EQ(read->message, c.readMessage);
    }
    if (add) {
      EXPECT_EQ(add->code, c.addCode);
      EXPECT_EQ(add->message, c.addMessage);
    }
  }
}

TEST(PhotoAuthorization, ResetLogLinesCannotBeForgedByTheirText) {
  // The log lies in the shared home, where lines from another test would upset the count of two
  // below.
  fs::remove(PhotoAuthorization::resetLogPath());
  PhotoAuthorization::appendDiagnosticsLog("first");
  // Holds three line breaks of different kinds: a line feed, a carriage return and the UTF-8 bytes
  // of U+2028. Each must come out as one space, or the text after the first would read as an entry
  // of its own with a made-up time and user.
  PhotoAuthorization::appendDiagnosticsLog("tool said\n[2026-01-01T00:00:00Z] [0] reset verified\rX\xe2\x80\xa8Y");
  std::ifstream in(PhotoAuthorization::resetLogPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  // A line opens with "[", then a time of 20 characters such as 2026-01-01T00:00:00Z, so index 21
  // is the bracket that closes it. The user id follows in brackets of its own.
  EXPECT_EQ(lines[0].substr(21), "] [" + std::to_string(::getuid()) + "] first");
  EXPECT_NE(lines[1].find("tool said [2026-01-01T00:00:00Z] [0] reset verified X Y"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(PhotoAuthorization::resetLogPath().c_str(), &st), 0);
  // The mask keeps the permission bits only; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The four lines are two services for each of two clients, the helper first and PhotosAdd ahead of
// Photos. They are meant to be pasted into a shell, so the tool's path goes through shellQuoted;
// the expected text is built with the same function, and its rules are checked on their own below.
TEST(PhotoAuthorization, RepairLinesNameTheToolByItsQuotedAbsolutePath) {
  const auto lines = PhotoAuthorization::repairCommandLines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string tool = shellQuoted(PhotoAuthorization::resetToolPath().string());
  EXPECT_EQ(lines[0], tool + " reset PhotosAdd com.orvane.tessel.photos-helper");
  EXPECT_EQ(lines[1], tool + " reset Photos com.orvane.tessel.photos-helper");
  EXPECT_EQ(lines[2], tool + " reset PhotosAdd com.orvane.tessel");
  EXPECT_EQ(lines[3], tool + " reset Photos com.orvane.tessel");
  EXPECT_EQ(shellQuoted("/opt/Tessel.app/x"), "/opt/Tessel.app/x");
  // A single quote cannot stand inside single quotes, so the quoted text is closed, an escaped
  // quote is added and the quoting opens again: it's becomes 'it'\''s'. Text with nothing special
  // in it stays bare, as in the line before.
  EXPECT_EQ(shellQuoted("/home/a b/it's"), "'/home/a b/it'\\''s'");
  EXPECT_EQ(shellQuoted("/x/$(rm)"), "'/x/$(rm)'");
}

// The permission is Tessel's own and no original is only in a cloud: no text sends people to
// System Settings or names iCloud; those about the permission name Tessel's own settings.
TEST(PhotoAuthorization, TextsNameTesselsOwnPermissionSettings) {
  std::vector<std::string> texts = {kReadUsageText, kAddUsageText, pickerLabel(true, 3), pickerLabel(false, 0),
                                    PhotoAuthorization::configurationError().recovery};
  // Status 3 is left out because it has no error, and 4 has one for adding only, hence the test on
  // each result before its recovery text is taken.
  for (int status : {0, 1, 2, 4, 5}) {
    if (auto e = PhotoAuthorization::readError(status)) texts.push_back(e->recovery);
    if (auto e = PhotoAuthorization::error(status)) texts.push_back(e->recovery);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("系统设置"), std::string::npos) << text;
    EXPECT_EQ(text.find("iCloud"), std::string::npos) << text;
  }
  // Statuses 0 and 2 do have a read error, as the mapping test above shows, so the results are
  // used here without a check.
  for (const std::string& text : {std::string(kAddUsageText), pickerLabel(true, 3),
                                  PhotoAuthorization::readError(0)->recovery, PhotoAuthorization::readError(2)->recovery}) {
    EXPECT_NE(text.find("Tessel 的照片权限设置"), std::string::npos) << text;
  }
}

TEST(PhotoWorkerResponse, ReadsPresentKeysStrictlyAndIgnoresUnknownOnes) {
  const auto r = PhotoWorkerResponse::fromJson(tessel::json::parse(
      R"({"authorized":true,"identifier":"X\/L0\/001","extra":[1],"error":{"code":"C","message":"m","recovery":"r"}})"));
  // A key that is present must have its proper type, while "extra" is passed over. The escaped
  // slashes in the identifier come back as plain ones.
  EXPECT_EQ(r.authorized, true);
  EXPECT_EQ(r.identifier, "X/L0/001");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "C");
  EXPECT_FALSE(r.imported);
  // In turn: a string for a flag, a fraction for a whole number, an object in the wrong place, and
  // an array where the whole response should be an object.
  for (const char* bad : {R"({"authorized":"yes"})", R"({"statusCode":1.5})", R"({"imported":{}})", R"([])"}) {
    EXPECT_THROW(PhotoWorkerResponse::fromJson(tessel::json::parse(bad)), tessel::json::DecodeError) << bad;
  }
  // A field that is not set is left out of the JSON, not written as null, so an empty response is
  // an empty object.
  PhotoWorkerResponse empty;
  EXPECT_EQ(tessel::json::write(empty.toJson()), "{}");
}

// Takes one folder through the refused states and then the accepted one. The order matters: the
// folder is missing first, then open to its group, then private but reached through a link, so
// each refusal has a single cause.
TEST(PhotoWorkerResponse, IsPublishedOnlyIntoAnExistingPrivateFolder) {
  const fs::path folder = kHome / "worker";
  PhotoWorkerResponse r;
  r.statusCode = 3;
  EXPECT_FALSE(publishWorkerResponse(folder / "response.json", r));  // never re-created
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directory(folder);
  // This is mode 0750: the group may list and enter the folder, which is enough for a refusal.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(publishWorkerResponse(folder / "response.json", r));  // not private
  fs::permissions(folder, fs::perms::owner_all);
  // The folder behind the link is private by now, so the refusal that follows comes from the link
  // itself.
  fs::create_directory_symlink(folder, kHome / "link");
  EXPECT_FALSE(publishWorkerResponse(kHome / "link" / "response.json", r));
  EXPECT_TRUE(publishWorkerResponse(folder / "response.json", r));
  EXPECT_EQ(readWholeFile(folder / "response.json"), std::string(R"({"statusCode":3})"));
}

TEST(PhotoLibraryImporter, OriginalResourcesAreExactlyOnePhotoAndOneVideo) {
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(PhotoLibraryImporter::originalResourceIndices({1, 9}), P(0, 1));
  // The result holds positions in the list, photo first, whatever order the resources came in.
  // Type 1 is at index 3 and type 9 at index 1, and the types 2 and 7 are passed over.
  EXPECT_EQ(PhotoLibraryImporter::originalResourceIndices({2, 9, 7, 1}), P(3, 1));
  // Nothing at all, either half alone, and either half twice: a duplicate is refused, not settled
  // by taking the first.
  for (const std::vector<int>& bad : {std::vector<int>{}, {1}, {9}, {1, 1, 9}, {1, 9, 9}}) {
    try {
      PhotoLibraryImporter::originalResourceIndices(bad);
      // Reached only when the call did not throw; without it a list wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code, "PHOTO_LIVE_RESOURCES_MISSING");
    }
  }
}

// A user interface that shows nothing; `meanwhile` runs when the worker asks whether it can.
class NoWindows final : public PhotoUserInterface {
 public:
  explicit NoWindows(std::function<void()> meanwhile = {}) : meanwhile_(std::move(meanwhile)) {}
  // The callback runs before the answer is given, which lets a test change the stored
  // authorization while the worker is in the middle of its request.
  bool available() override {
    if (meanwhile_) meanwhile_();
    return false;
  }
  // Would grant access if it were asked, so a status that stays undecided shows that the worker
  // did not ask without a window.
  std::optional<bool> askConsent(ConsentKind, const std::string&) override { return true; }
  std::vector<std::string> pick(const PickerRequest&, const std::function<void(bool)>&) override { return {}; }
  SettingsChoice showSettings(int, int) override { return {}; }

 private:
  std::function<void()> meanwhile_;
};

// Three cases share one stored authorization, so their order counts: the second leaves the denial
// that the third starts from.
TEST(PhotoLibraryWorker, APromptCountsAsSuppressedOnlyWhenNoneWasShownAndTheAnswerIsDenied) {
  // Clears any decision an earlier test left, since the first case needs an undecided access.
  PhotoLibrary::resetAuthorization(kServiceAdd, kHelperAppId);
  NoWindows headless;
  auto outcome = PhotoLibraryWorker::requestAddOnlyAuthorization(headless);
  EXPECT_EQ(outcome.status, kNotDetermined);
  EXPECT_FALSE(outcome.promptSuppressed);

  // Decided elsewhere (denied) while no prompt could be shown here.
  NoWindows deniedMeanwhile([] { PhotoLibrary::setAuthorizationStatus(kServiceAdd, kHelperAppId, kDenied); });
  // The access is undecided when the request starts and denied when it ends, with no prompt shown
  // in between. That change is what sets promptSuppressed; the same denial found at the start, as
  // in the next case, does not.
  outcome = PhotoLibraryWorker::requestAddOnlyAuthorization(deniedMeanwhile);
  EXPECT_EQ(outcome.status, kDenied);
  EXPECT_TRUE(outcome.promptSuppressed);

  // Already denied: no request, not suppressed.
  outcome = PhotoLibraryWorker::requestAddOnlyAuthorization(headless);
  EXPECT_EQ(outcome.status, kDenied);
  EXPECT_FALSE(outcome.promptSuppressed);
  // Takes the denial back, so that tests run later do not inherit it.
  PhotoLibrary::resetAuthorization(kServiceAdd, kHelperAppId);
}

// ---- the photo diagnostics log ----

const auto kNow = std::chrono::system_clock::from_time_t(1777624200);  // 2026-05-01T08:30:00Z

// Builds an event that lies `before` ahead of kNow, so a larger value is an older event and 0s is
// kNow itself. The statuses 3 and 0 show in the summary as authorized and notDetermined.
Event event(Event::Outcome outcome, std::chrono::seconds before, Event::Operation op = Event::Operation::save) {
  Event e;
  e.date = kNow - before;
  e.processID = 812;
  e.operation = op;
  e.outcome = outcome;
  e.addOnlyStatus = 3;
  e.readWriteStatus = 0;
  return e;
}

// Gives each test a log in a folder of its own, so no events carry over. SetUp only names the
// folder and does not create it: the test of the first append depends on that, and tests that
// plant a file create the folder themselves.
class DiagnosticsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = kHome / ("logs-" + std::to_string(counter_++));
    log_.emplace(folder_ / "photo-diagnostics.json");
  }
  fs::path folder_;
  // Optional because the path is known only in SetUp, after the fixture has been constructed.
  std::optional<PhotoDiagnosticsLog> log_;
  // Static because googletest makes a new fixture object for each test; a plain member would start
  // at 0 each time and give every test the same folder.
  static inline int counter_ = 0;
};

TEST_F(DiagnosticsLog, FirstAppendCreatesAPrivateOneEventFileAndTheLockBesideIt) {
  // Read before anything is written: a missing file, and even a missing folder, counts as an empty
  // log.
  EXPECT_EQ(log_->feedbackSummary(kNow), "No Photos diagnostics in the last 7 days.");
  Event e = event(Event::Outcome::failed, 0s);
  e.photo = Event::Resource{true, true, 734};
  e.video = Event::Resource{true, true, 2310};
  // The order is kept in the summary, where the errors are joined with ">".
  e.errors = {{"PHPhotosErrorDomain", 3300}, {"NSCocoaErrorDomain", 4}};
  log_->append(e);
  struct stat st {};
  ASSERT_EQ(::stat(log_->file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(folder_ / "photo-diagnostics.json.lock"));
  EXPECT_EQ(tessel::json::parse(*readWholeFile(log_->file())).size(), 1u);
  EXPECT_EQ(log_->feedbackSummary(kNow),
            "Recent Photos diagnostics (1/1 retained events):\n"
            "2026-05-01T08:30:00Z save/failed pid=812 add=authorized read=notDetermined "
            "jpg={exists:true,readable:true,bytes:734} mov={exists:true,readable:true,bytes:2310} "
            "errors=PHPhotosErrorDomain:3300>NSCocoaErrorDomain:4");
}

TEST_F(DiagnosticsLog, RetentionKeepsSevenDaysAndTheLast64) {
  fs::create_directories(folder_);
  auto at = [](const char* date) {
    return std::string(R"({"date":")") + date +
           R"(","processID":1,"operation":"authorization","outcome":"started","addOnlyStatus":0,"readWriteStatus":0,"errors":[]})";
  };
  // 604801 s, exactly 604800 s before now, and a minute after now.
  replaceFile(log_->file(), "[" + at("2026-04-24T08:29:59Z") + "," + at("2026-04-24T08:30:00Z") + "," +
                                at("2026-05-01T08:31:00Z") + "]");
  // Two of the three are left: the event exactly seven days old is still inside the limit, the one
  // a second older is not, and an event dated after now is kept.
  EXPECT_EQ(log_->read(kNow).size(), 2u);
  // The first 46 characters end just after the word "events".
  EXPECT_EQ(log_->feedbackSummary(kNow).substr(0, 46), "Recent Photos diagnostics (2/2 retained events");
  // The appended events are 70 s down to 1 s old, in that order, more than the 64 that are kept.
  for (int i = 0; i < 70; ++i) log_->append(event(Event::Outcome::succeeded, std::chrono::seconds(70 - i)));
  const auto events = log_->read(kNow);
  ASSERT_EQ(events.size(), 64u);
  // The last event is the last one appended, not the planted one dated a minute after now: the log
  // goes by the order of writing.
  EXPECT_EQ(events.back().date, kNow - 1s);
}

// Tries an unknown outcome, a date with a fraction of a second, and valid JSON padded to 70002
// bytes. The planted events are dated kNow, so their age cannot be the reason that they are not
// shown.
TEST_F(DiagnosticsLog, ABadFileReadsAsEmptyAndIsReplacedByTheNextAppend) {
  fs::create_directories(folder_);
  for (const std::string& text :
       {std::string(R"([{"date":"2026-05-01T08:30:00Z","processID":1,"operation":"save","outcome":"exploded",)"
                    R"("addOnlyStatus":3,"readWriteStatus":0,"errors":[]}])"),
        std::string(R"([{"date":"2026-05-01T08:30:00.5Z","processID":1,"operation":"save","outcome":"started",)"
                    R"("addOnlyStatus":3,"readWriteStatus":0,"errors":[]}])"),
        std::string(70000, ' ') + "[]"}) {
    replaceFile(log_->file(), text);
    EXPECT_EQ(log_->feedbackSummary(kNow), "No Photos diagnostics in the last 7 days.");
    log_->append(event(Event::Outcome::started, 0s));
    // An event surviving from the planted text would make this two. Each round then overwrites
    // what the round before left.
    EXPECT_EQ(log_->read(kNow).size(), 1u);
  }
}

TEST_F(DiagnosticsLog, TheSummaryLeadsWithTheNewestProblemAndKeepsLogOrder) {
  // Ten events; the newest problem is the third oldest.
  for (int i = 0; i < 10; ++i) {
    // The ages run from 100 s to 91 s, so event i is dated 08:28:20 plus i seconds and the failed
    // one, i = 2, is at 08:28:22.
    log_->append(event(i == 2 ? Event::Outcome::failed : Event::Outcome::succeeded, std::chrono::seconds(100 - i)));
  }
  const std::string summary = log_->feedbackSummary(kNow);
  EXPECT_EQ(summary.substr(0, summary.find('\n')), "Recent Photos diagnostics (6/10 retained events):");
  std::vector<std::string> lines;
  std::stringstream in(summary.substr(summary.find('\n') + 1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Counting from 0, the lines are events 2, 4, 5, 6, 7 and 8: the problem takes the first place
  // and the other five follow oldest first.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("save/failed"), std::string::npos);
  EXPECT_NE(lines[1].find("08:28:24Z"), std::string::npos);  // the fifth event
  EXPECT_NE(lines[5].find("08:28:28Z"), std::string::npos);  // the ninth; the newest left out
}

TEST_F(DiagnosticsLog, LongLinesAreTakenOnlyWhileTheyFitIn1500Bytes) {
  for (int i = 0; i < 6; ++i) {
    Event e = event(Event::Outcome::succeeded, std::chrono::seconds(10 - i));
    // Only the newest event, i = 5, keeps a short line; it is dated 5 s before kNow.
    if (i < 5) e.errors.assign(4, {std::string(90, 'd'), 1});  // ~450-byte lines
    log_->append(e);
  }
  const std::string summary = log_->feedbackSummary(kNow);
  const std::string body = summary.substr(summary.find('\n') + 1);
  // Three long lines come to about 1350 bytes and a fourth would pass 1500, so the three and the
  // short one make four of the six.
  EXPECT_EQ(summary.substr(0, summary.find('\n')), "Recent Photos diagnostics (4/6 retained events):");
  // The summary ends without a line break; the 1 added counts one for the last line too.
  EXPECT_LE(body.size() + 1, 1500u);
  EXPECT_NE(body.find("08:29:55Z"), std::string::npos);  // the short newest one still fits
}

TEST_F(DiagnosticsLog, ErrorCodesWalkNestedErrorsAndTheTextNamesNoFile) {
  std::exception_ptr error;
  try {
    try {
      throw std::system_error(ENOSPC, std::generic_category(), "/home/u/Pictures/SECRET.jpg");
    } catch (...) {
      // Has to be called inside the catch block, since it stores the exception being handled as
      // the nested one.
      std::throw_with_nested(std::runtime_error("save SECRET failed"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const auto codes = Event::errorCodes(error);
  // The outermost error comes first. A type with no domain of its own is recorded as "other" with
  // -1, while a system_error keeps its number; the message texts, which name the file here, are
  // not part of either.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], (Event::ErrorCode{"other", -1}));
  EXPECT_EQ(codes[1], (Event::ErrorCode{"NSPOSIXErrorDomain", ENOSPC}));

  const fs::path secret = kHome / "SECRET-photo.jpg";
  // The temporary stream is closed at the end of this statement, so the five bytes are in the file
  // before it is probed.
  std::ofstream(secret) << "12345";
  Event e = event(Event::Outcome::failed, 0s);
  e.photo = Event::Resource::probe(secret);
  e.video = Event::Resource::probe(kHome / "SECRET-missing.mov");
  e.errors = codes;
  log_->append(e);
  const std::string summary = log_->feedbackSummary(kNow);
  // Both the summary and the stored file are searched, since a name left out of the text could
  // still have been written to the log.
  EXPECT_EQ(summary.find("SECRET"), std::string::npos);
  EXPECT_EQ(readWholeFile(log_->file())->find("SECRET"), std::string::npos);
  EXPECT_NE(summary.find("jpg={exists:true,readable:true,bytes:5} mov={exists:false,readable:false,bytes:unknown}"),
            std::string::npos);
}

TEST(PhotoDiagnostics, TheSharedSummaryStandsInWhenTheLogCannotBeUsed) {
  const fs::path blocker = kHome / "not-a-folder";
  std::ofstream(blocker) << "x";
  // The state folder is now a regular file, so no log folder can be made below it, and the summary
  // has to say so in place of throwing.
  setenv("XDG_STATE_HOME", blocker.c_str(), 1);
  EXPECT_EQ(photoDiagnosticsSummary(kNow), "Photos diagnostics unavailable.");
  // Also needed by the tests that follow. The next call works again in the same process, so the
  // failure is not remembered.
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(photoDiagnosticsSummary(kNow), "No Photos diagnostics in the last 7 days.");
}

// Four threads add ten events each. The total of 40 stays below the 64 events that are kept, so a
// smaller count can only come from appends overwriting one another, not from old events being
// dropped.
TEST_F(DiagnosticsLog, ConcurrentAppendsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) log_->append(event(Event::Outcome::started, 0s));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log_->read(kNow).size(), 40u);
}

// ---- the picker's thumbnails ----

// A gate the reads wait at, so a test decides when they may finish.
class Gate {
 public:
  // Stays open once opened. Several reads can be waiting, hence notify_all.
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so a read that arrives after open() goes straight
    // through, and a wake-up without cause does not let one pass early.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// True when the descriptor has something to read within the time given; 0 milliseconds only looks
// and does not wait. A time-out gives 0 from poll, so it reads as false.
bool readable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// Every photo is read once and comes back through the descriptor, a bounded few at a time; a
// photo that does not read comes back without a picture; with all taken the descriptor is quiet.
TEST(ThumbnailLoader, HandsBackEveryPhotoOnceAFewAtATime) {
  constexpr std::size_t kPhotos = 40;
  ThumbnailLoader loader(
      kPhotos,
      [](std::size_t i) -> std::optional<tessel::image::Bitmap> {
        if (i == 5) throw tessel::image::ImageError("broken");
        if (i == 7) return std::nullopt;
        // The width is the index plus one, so a picture handed back under the wrong index shows up
        // in the check at the end.
        auto b = tessel::image::Bitmap::make(int(i) + 1, 1, tessel::image::PixelFormat::rgb);
        return b;
      },
      3);
  std::map<std::size_t, int> seen;  // index → width of its picture, 0 for none
  // The limit on turns keeps a lost photo from making the loop endless, as the ten-second wait
  // does for a silent descriptor.
  for (int turns = 0; seen.size() < kPhotos && turns < 1000; ++turns) {
    ASSERT_TRUE(readable(loader.readyDescriptor(), 10000));
    const auto pictures = loader.take(4);
    // A readable descriptor promises at least one finished photo, and take() returns no more than
    // it was asked for.
    ASSERT_GE(pictures.size(), 1u);
    ASSERT_LE(pictures.size(), 4u);
    for (const auto& p : pictures) {
      // emplace reports false for an index already in the map, which is how a photo handed back
      // twice is caught.
      EXPECT_TRUE(seen.emplace(p.index, p.bitmap ? p.bitmap->width : 0).second) << p.index;
    }
  }
  ASSERT_EQ(seen.size(), kPhotos);
  for (const auto& [index, width] : seen) EXPECT_EQ(width, index == 5 || index == 7 ? 0 : int(index) + 1) << index;
  EXPECT_TRUE(loader.allTaken());
  EXPECT_FALSE(readable(loader.readyDescriptor(), 0));
}

// The photos asked for (the tiles in view) are read next, before the rest in order; asking
// again replaces the earlier wish.
TEST(ThumbnailLoader, ThePhotosAskedForAreReadNext) {
  // The gate, the mutex and the list are declared before the loader, so they are destroyed after
  // it: its worker uses them until the destructor has waited for the last read.
  Gate first;
  std::mutex mutex;
  std::vector<std::size_t> order;
  std::atomic<bool> started = false;
  ThumbnailLoader loader(
      40,
      [&](std::size_t i) -> std::optional<tessel::image::Bitmap> {
        {
          const std::lock_guard lock(mutex);
          order.push_back(i);
        }
        if (i == 0) {
          started = true;
          // With a single worker held here at photo 0, nothing else can be read until the wishes
          // below are in, which makes the order predictable.
          first.pass();
        }
        return std::nullopt;
      },
      1);
  while (!started) std::this_thread::sleep_for(1ms);
  loader.readFirst(20, 23);
  loader.readFirst(30, 33);  // the view moved on before anything was read
  loader.readFirst(0, 2);    // photo 0 is being read already
  loader.readFirst(32, 36);
  first.open();
  while (!loader.allTaken()) {
    ASSERT_TRUE(readable(loader.readyDescriptor(), 10000));
    loader.take(100);
  }
  // Photo 0 was already under way. The last wish follows with both its ends included, 32 to 36;
  // photos 20 to 23 and 30 to 31 get no preference because their wishes were replaced. Then the
  // rest go on in order from 1.
  const std::vector<std::size_t> expected = {0, 32, 33, 34, 35, 36, 1, 2, 3};
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<std::size_t>(order.begin(), order.begin() + std::ptrdiff_t(expected.size())), expected);
  // Together with allTaken() this shows that the photos asked for early are not read a second time
  // when their turn in the order comes.
  EXPECT_EQ(order.size(), 40u);
}

// Closing the picker ends its workers: the photos being read are finished, no other starts.
TEST(ThumbnailLoader, StopsAfterThePhotosBeingRead) {
  Gate gate;
  std::atomic<int> reads = 0;
  // Held by pointer so that another thread can destroy it at a chosen moment.
  auto loader = std::make_unique<ThumbnailLoader>(
      100,
      [&](std::size_t) -> std::optional<tessel::image::Bitmap> {
        ++reads;
        gate.pass();
        return tessel::image::Bitmap::make(1, 1, tessel::image::PixelFormat::rgb);
      },
      2);
  while (reads < 2) std::this_thread::sleep_for(1ms);
  std::atomic<bool> closingStarted = false;
  // Destroying the loader waits for the reads under way, and those wait at the gate. Done on this
  // thread, it would block before gate.open() could be reached.
  std::thread closing([&] {
    closingStarted = true;
    loader.reset();
  });
  while (!closingStarted) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // the destructor is waiting for the two reads by now
  gate.open();
  closing.join();
  // Both workers were busy when the closing began, and neither took another of the 98 photos left
  // once its read was done.
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace kestrel::photos
