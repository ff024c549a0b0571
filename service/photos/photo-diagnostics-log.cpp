/*
 * Keeps a small JSON history of photo save and authorization events on disk and turns it into a
 * short text for feedback. makePhotoEvent fills in an event; append rereads the file, adds the
 * event, trims the list and replaces the file; feedbackSummary renders a choice of the stored
 * events. Both take the lock file first, so that no other writer comes between append's read and
 * its replace, while read itself takes no lock. appendQuietly and photoDiagnosticsSummary keep log
 * failures away from their callers.
 */
#include "service/photos/photo-diagnostics-log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "service/photos/library-files.h"
#include "service/photos/photo-library.h"
#include "service/runtime/media-records.h"

namespace fs = std::filesystem;
using tessel::files::readWholeFile;
using tessel::files::replaceFile;
using tessel::json::Json;

namespace kestrel::photos {
namespace {

using Event = PhotoDiagnosticEvent;
constexpr std::size_t kMaxEvents = 64;
constexpr std::size_t kMaxBytes = 65536;
// Seven days, the span that feedbackSummary names in its empty answer; change both together.
constexpr std::chrono::seconds kRetention{604800};
constexpr std::size_t kSummaryLines = 6;
// Limits the event lines, each counted with one byte for its line break; the heading comes on top.
constexpr std::size_t kSummaryBytes = 1500;

const char* operationName(Event::Operation o) { return o == Event::Operation::save ? "save" : "authorization"; }

const char* outcomeName(Event::Outcome o) {
  switch (o) {
    case Event::Outcome::started: return "started";
    case Event::Outcome::succeeded: return "succeeded";
    case Event::Outcome::failed: return "failed";
    case Event::Outcome::configurationError: return "configurationError";
    case Event::Outcome::missingIdentifier: return "missingIdentifier";
  }
  return "started";
}

// Compares against outcomeName, so both directions share one spelling. A new outcome has to be
// added to this list too, or a file that holds it is read as empty.
std::optional<Event::Outcome> outcomeFromName(const std::string& s) {
  for (auto o : {Event::Outcome::started, Event::Outcome::succeeded, Event::Outcome::failed,
                 Event::Outcome::configurationError, Event::Outcome::missingIdentifier}) {
    if (s == outcomeName(o)) return o;
  }
  return std::nullopt;
}

bool isProblem(Event::Outcome o) {
  return o == Event::Outcome::failed || o == Event::Outcome::configurationError ||
         o == Event::Outcome::missingIdentifier;
}

std::string dateText(std::chrono::system_clock::time_point t) { return SavedAssetResult::timestamp(t); }

// Only the exact form "YYYY-MM-DDTHH:MM:SSZ".
std::optional<std::chrono::system_clock::time_point> parseDate(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  // Checked before std::stoi, which would accept a sign or leading blanks and throw on letters.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!std::isdigit(static_cast<unsigned char>(s[static_cast<std::size_t>(i)]))) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(8, 2));
  tm.tm_hour = std::stoi(s.substr(11, 2));
  tm.tm_min = std::stoi(s.substr(14, 2));
  tm.tm_sec = std::stoi(s.substr(17, 2));
  // tm_mon already counts from zero, so 11 is December. Second 60 is let through for leap seconds,
  // and timegm carries it over: 23:59:60 becomes 00:00:00 of the next day.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm takes the fields as UTC, as the Z demands; mktime would shift them by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Json resourceJson(const Event::Resource& r) {
  Json j = {{"exists", r.exists}, {"readable", r.readable}};
  // An unknown size is left out rather than written as 0, so it still reads back as unknown.
  if (r.bytes) j["bytes"] = *r.bytes;
  return j;
}

Json eventJson(const Event& e) {
  Json errors = Json::array();
  for (const auto& c : e.errors) errors.push_back({{"domain", c.domain}, {"code", c.code}});
  Json j = {{"date", dateText(e.date)},
            {"processID", e.processID},
            {"operation", operationName(e.operation)},
            {"outcome", outcomeName(e.outcome)},
            {"addOnlyStatus", e.addOnlyStatus},
            {"readWriteStatus", e.readWriteStatus},
            {"errors", errors}};
  if (e.photo) j["photo"] = resourceJson(*e.photo);
  if (e.video) j["video"] = resourceJson(*e.video);
  return j;
}

// Throws on anything but the exact shape, so one bad event makes the whole file count as empty.
Event eventFromJson(const Json& j) {
  namespace js = tessel::json;
  js::expectObject(j, "event");
  Event e;
  auto date = parseDate(js::required<std::string>(j, "date"));
  if (!date) throw js::DecodeError(js::DecodeError::Kind::dataCorrupted, "date");
  e.date = *date;
  e.processID = js::required<std::int32_t>(j, "processID");
  const std::string op = js::required<std::string>(j, "operation");
  if (op == "save") {
    e.operation = Event::Operation::save;
  } else if (op != "authorization") {
    throw js::DecodeError(js::DecodeError::Kind::dataCorrupted, "operation");
  }
  auto outcome = outcomeFromName(js::required<std::string>(j, "outcome"));
  if (!outcome) throw js::DecodeError(js::DecodeError::Kind::dataCorrupted, "outcome");
  e.outcome = *outcome;
  e.addOnlyStatus = js::required<std::int64_t>(j, "addOnlyStatus");
  e.readWriteStatus = js::required<std::int64_t>(j, "readWriteStatus");
  // A missing key means that the event has no such resource; a key that is present must hold an
  // object with both flags.
  auto resource = [&](const char* key) -> std::optional<Event::Resource> {
    if (!j.contains(key)) return std::nullopt;
    const Json& r = js::expectObject(j.at(key), key);
    return Event::Resource{js::required<bool>(r, "exists"), js::required<bool>(r, "readable"),
                           js::optional<std::int64_t>(r, "bytes")};
  };
  e.photo = resource("photo");
  e.video = resource("video");
  const Json& errors = j.at("errors");
  if (!errors.is_array()) throw js::DecodeError(js::DecodeError::Kind::typeMismatch, "errors");
  for (const Json& c : errors) {
    e.errors.push_back({js::required<std::string>(c, "domain"), js::required<std::int64_t>(c, "code")});
  }
  return e;
}

std::string encode(const std::vector<Event>& events) {
  Json list = Json::array();
  for (const Event& e : events) list.push_back(eventJson(e));
  return tessel::json::write(list);
}

std::string statusName(std::int64_t s) {
  switch (s) {
    case 0: return "notDetermined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "authorized";
    case 4: return "limited";
    default: return "unknown(" + std::to_string(s) + ")";
  }
}

std::string resourceText(const Event::Resource& r) {
  return std::string("exists:") + (r.exists ? "true" : "false") + ",readable:" + (r.readable ? "true" : "false") +
         ",bytes:" + (r.bytes ? std::to_string(*r.bytes) : "unknown");
}

std::string lineOf(const Event& e) {
  std::string line = dateText(e.date) + " " + operationName(e.operation) + "/" + outcomeName(e.outcome) +
                     " pid=" + std::to_string(e.processID) + " add=" + statusName(e.addOnlyStatus) +
                     " read=" + statusName(e.readWriteStatus);
  if (e.photo) line += " jpg={" + resourceText(*e.photo) + "}";
  if (e.video) line += " mov={" + resourceText(*e.video) + "}";
  if (!e.errors.empty()) {
    // The codes keep the order of errorCodes, outermost error first, as in
    // "NSPOSIXErrorDomain:13>other:-1".
    line += " errors=";
    for (std::size_t i = 0; i < e.errors.size(); ++i) {
      if (i) line += ">";
      line += e.errors[i].domain + ":" + std::to_string(e.errors[i].code);
    }
  }
  return line;
}

// The lock has a file of its own because append replaces the log, and a flock belongs to the
// opened file, not to its name.
fs::path lockFileOf(const fs::path& file) { return fs::path(file.string() + ".lock"); }

FileLock lockLog(const fs::path& file) {
  // Opening the lock file can create the file but not its folder, so the folder must come first.
  fs::create_directories(file.parent_path());
  return FileLock(lockFileOf(file));
}

}  // namespace

// Follows symbolic links. A path that stat can't reach counts as not existing, and its size stays
// unset.
Event::Resource Event::Resource::probe(const fs::path& path) {
  Resource r;
  struct stat st {};
  r.exists = ::stat(path.c_str(), &st) == 0;
  r.readable = r.exists && ::access(path.c_str(), R_OK) == 0;
  if (r.exists) r.bytes = static_cast<std::int64_t>(st.st_size);
  return r;
}

// Walks from the error down through its nested causes and records at most four codes, which also
// bounds a long chain. A null pointer yields an empty list.
std::vector<Event::ErrorCode> Event::errorCodes(const std::exception_ptr& error) {
  std::vector<ErrorCode> result;
  std::deque<std::exception_ptr> queue{error};
  while (!queue.empty() && result.size() < 4) {
    std::exception_ptr current = queue.front();
    queue.pop_front();
    if (!current) continue;
    try {
      std::rethrow_exception(current);
    } catch (const std::system_error& e) {
      result.push_back({"NSPOSIXErrorDomain", e.code().value()});
    } catch (...) {
      result.push_back({"other", -1});
    }
    // Thrown a second time because the first try has already caught it by its error type; this one
    // asks only whether it carries a cause.
    try {
      std::rethrow_exception(current);
    } catch (const std::nested_exception& n) {
      if (n.nested_ptr()) queue.push_back(n.nested_ptr());
    } catch (...) {
    }
  }
  return result;
}

PhotoDiagnosticsLog PhotoDiagnosticsLog::shared() {
  return PhotoDiagnosticsLog(tessel::paths::logsDirectory() / "photo-diagnostics.json");
}

// Returns the events in file order. A single entry that can't be decoded empties the whole result,
// so the next append starts the history afresh.
std::vector<Event> PhotoDiagnosticsLog::read(std::chrono::system_clock::time_point now) const {
  std::vector<Event> events;
  auto text = readWholeFile(file_, kMaxBytes);
  if (!text) return events;
  try {
    const Json list = tessel::json::parse(*text);
    if (!list.is_array()) return {};
    for (const Json& j : list) events.push_back(eventFromJson(j));
  } catch (const std::exception&) {
    return {};
  }
  std::vector<Event> kept;
  for (Event& e : events) {
    // An event exactly seven days old is kept, and so is one dated after now, whose age is
    // negative.
    if (now - e.date <= kRetention) kept.push_back(std::move(e));
  }
  // Drops from the front, where the oldest entries are: of 70 events the first 6 go.
  if (kept.size() > kMaxEvents) kept.erase(kept.begin(), kept.end() - kMaxEvents);
  return kept;
}

void PhotoDiagnosticsLog::append(const Event& event) const {
  FileLock lock = lockLog(file_);
  // The age limit is measured from the new event's own date, not from the clock.
  std::vector<Event> events = read(event.date);
  events.push_back(event);
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
  std::string text = encode(events);
  // Gives up the oldest events one at a time until the text fits; the loop stops at one event, so
  // the new one is never dropped here.
  while (text.size() > kMaxBytes && events.size() >= 2) {
    events.erase(events.begin());
    text = encode(events);
  }
  // Returning here leaves the file as it was, with the earlier events still in it.
  if (text.size() > kMaxBytes) return;  // one event too large on its own: left out
  replaceFile(file_, text, 0600);
}

void PhotoDiagnosticsLog::appendQuietly(const Event& event) const noexcept {
  try {
    append(event);
  } catch (...) {
  }
}

std::string PhotoDiagnosticsLog::feedbackSummary(std::chrono::system_clock::time_point now) const {
  FileLock lock = lockLog(file_);
  const std::vector<Event> events = read(now);
  if (events.empty()) return "No Photos diagnostics in the last 7 days.";

  std::vector<std::size_t> candidates;
  // With 10 events this is 4, so indexes 4 to 9 are candidates; with 6 or fewer it is 0.
  const std::size_t first = events.size() > kSummaryLines ? events.size() - kSummaryLines : 0;
  for (std::size_t i = first; i < events.size(); ++i) candidates.push_back(i);
  // Moves the latest problem to the front, so that it is measured against the limits first even
  // when it is older than the last six events. It is erased before it is inserted, so it can't
  // appear twice.
  for (std::size_t i = events.size(); i-- > 0;) {
    if (!isProblem(events[i].outcome)) continue;
    candidates.erase(std::remove(candidates.begin(), candidates.end(), i), candidates.end());
    candidates.insert(candidates.begin(), i);
    break;
  }
  std::vector<std::pair<std::size_t, std::string>> taken;
  std::size_t total = 0;
  for (std::size_t i : candidates) {
    std::string line = lineOf(events[i]);
    // Goes on instead of stopping, since a shorter line may still fit: at a total of 1400 a line
    // of 150 bytes is passed over, but one of 80 brings it to 1481.
    if (taken.size() >= kSummaryLines || total + line.size() + 1 > kSummaryBytes) continue;
    total += line.size() + 1;
    taken.emplace_back(i, std::move(line));
  }
  // Sorts by index, which puts the problem moved to the front back into file order.
  std::sort(taken.begin(), taken.end());
  std::string text = "Recent Photos diagnostics (" + std::to_string(taken.size()) + "/" +
                     std::to_string(events.size()) + " retained events):\n";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) text += "\n";
    text += taken[i].second;
  }
  return text;
}

std::string photoDiagnosticsSummary(std::chrono::system_clock::time_point now) {
  try {
    return PhotoDiagnosticsLog::shared().feedbackSummary(now);
  } catch (...) {
    return "Photos diagnostics unavailable.";
  }
}

PhotoDiagnosticEvent makePhotoEvent(PhotoDiagnosticEvent::Operation operation, PhotoDiagnosticEvent::Outcome outcome) {
  PhotoDiagnosticEvent e;
  // The stored date has whole seconds only, so the fraction is cut here and the event equals what
  // is read back later.
  e.date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  e.processID = static_cast<std::int32_t>(::getpid());
  e.operation = operation;
  e.outcome = outcome;
  // An unreadable status must not cost the event: if the first call throws, both fields keep their
  // defaults; if the second does, the first value stays.
  try {
    e.addOnlyStatus = PhotoLibrary::authorizationStatus(kServiceAdd);
    e.readWriteStatus = PhotoLibrary::authorizationStatus(kServiceRead);
  } catch (...) {
  }
  return e;
}

}  // namespace kestrel::photos
