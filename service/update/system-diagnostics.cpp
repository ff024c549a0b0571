/*
 * Gathers facts about the machine into one SystemDiagnosticsInfo by reading small system files,
 * asking uname and sysconf, and consulting the environment and the X server.
 * collectSystemDiagnostics drives it: the helper readers return nullopt when their source has
 * nothing usable, which leaves a field unset or selects a fallback. The photo summary comes from
 * the sources or, failing that, from one function shared by the process, which
 * setPhotoDiagnosticsSummary replaces under a mutex.
 */
#include "service/update/system-diagnostics.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <X11/Xlib.h>
#include <X11/Xresource.h>

namespace kestrel::update {
namespace {

// A function-local static is built on first use, so a call made during another file's static
// initialisation still finds a ready mutex.
std::mutex& summaryMutex() {
  static std::mutex m;
  return m;
}
std::function<std::string()>& installedSummary() {
  static std::function<std::string()> f;
  return f;
}

// A line holding only spaces counts as no value, the same as a missing or empty file.
std::optional<std::string> firstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

// KEY=value or KEY="value" from os-release.
std::optional<std::string> osReleaseValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" is part of the match, so asking for VERSION does not pick up a VERSION_ID line.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // The size test keeps a lone quote mark from being taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

// The first up to three numbers of `text`, the missing ones written as 0: "12" -> "12.0.0".
std::optional<std::string> threeNumbers(const std::string& text) {
  // Anchored at the start, so "6.1.0-18-amd64" gives 6.1.0 and "22.04" gives 22.04.0, while text
  // that begins with a letter gives nullopt.
  static const std::regex numbers(R"(^([0-9]+)(?:\.([0-9]+))?(?:\.([0-9]+))?)");
  std::smatch m;
  if (!std::regex_search(text, m, numbers)) return std::nullopt;
  return m[1].str() + "." + (m[2].matched ? m[2].str() : "0") + "." + (m[3].matched ? m[3].str() : "0");
}

std::optional<std::string> cpuModel(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // With nothing but blanks, find_first_not_of returns npos, the whole value is erased and the
    // search moves on to the next line.
    value.erase(0, value.find_first_not_of(" \t"));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// The locale of the person's messages as their system reports it ("zh_CN.UTF-8",
// "C.UTF-8"): the first of LC_ALL, LC_MESSAGES and LANG that is set, "POSIX" when none is.
std::string localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset.
    if (value && *value) return value;
  }
  return "POSIX";
}

}  // namespace

std::string formatResolution(double width, double height) {
  return std::to_string(std::llround(width)) + " × " + std::to_string(std::llround(height));
}

std::optional<DisplayFacts> xDisplayFacts() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  // XInitThreads has to run before the display is opened for Xlib to lock it, and call_once keeps
  // concurrent callers from racing here.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  Display* display = XOpenDisplay(name);
  if (!display) return std::nullopt;
  const int screen = DefaultScreen(display);
  DisplayFacts facts;
  facts.scale = 1;
  XrmInitialize();
  // The resource string belongs to the display, so it is read before XCloseDisplay.
  if (const char* resources = XResourceManagerString(display)) {
    XrmDatabase db = XrmGetStringDatabase(resources);
    char* type = nullptr;
    XrmValue value{};
    if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
      double dpi = std::atof(value.addr);
      // 96 dpi is scale 1, so 192 gives 2. Text that is not a number becomes 0 in atof and leaves
      // the scale at 1.
      if (dpi > 0) facts.scale = dpi / 96.0;
    }
    // value.addr points into the database, so this must follow the atof above.
    if (db) XrmDestroyDatabase(db);
  }
  // Device pixels become logical ones: 3024 across at scale 2 is 1512.
  facts.width = DisplayWidth(display, screen) / facts.scale;
  facts.height = DisplayHeight(display, screen) / facts.scale;
  XCloseDisplay(display);
  return facts;
}

void setPhotoDiagnosticsSummary(std::function<std::string()> summary) {
  std::lock_guard lock(summaryMutex());
  installedSummary() = std::move(summary);
}

SystemDiagnosticsInfo collectSystemDiagnostics(const DiagnosticsSources& sources) {
  SystemDiagnosticsInfo info;
  utsname u{};
  const bool haveUname = uname(&u) == 0;
  auto version = osReleaseValue(sources.osReleaseFile, "VERSION_ID");
  std::optional<std::string> osVersion = version ? threeNumbers(*version) : std::nullopt;
  // The kernel release stands in both when VERSION_ID is absent and when it does not start with a
  // number.
  if (!osVersion && haveUname) osVersion = threeNumbers(u.release);
  info.osVersion = osVersion.value_or("0.0.0");

  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which leaves the memory unset. The cast comes first so that the
  // product is computed in 64 bits.
  if (pages > 0 && pageSize > 0) info.physicalMemoryBytes = static_cast<std::int64_t>(pages) * pageSize;

  auto pretty = osReleaseValue(sources.osReleaseFile, "PRETTY_NAME");
  if (haveUname) info.osBuild = pretty ? *pretty + ", Linux " + u.release : std::string("Linux ") + u.release;
  else if (pretty) info.osBuild = *pretty;
  info.deviceModel = firstLine(sources.productNameFile);
  info.chipName = cpuModel(sources.cpuInfoFile);
  if (haveUname && *u.machine) info.architecture = std::string(u.machine);

  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info.processorCount = processors > 0 ? processors : 1;
  info.locale = localeIdentifier();

  auto display = sources.display ? sources.display() : xDisplayFacts();
  if (display) {
    info.displayResolution = formatResolution(display->width, display->height);
    info.displayScale = display->scale;
  }

  std::function<std::string()> summary = sources.photoSummary;
  if (!summary) {
    // The function is copied under the lock and called after its release, so a slow summary blocks
    // no one and one that calls the setter cannot deadlock.
    std::lock_guard lock(summaryMutex());
    summary = installedSummary();
  }
  try {
    // Calling this a failure sends a missing summary down the same path as one that throws.
    if (!summary) throw std::runtime_error("no Photos diagnostics log");
    info.photoDiagnostics = summary();
  } catch (...) {
    info.photoDiagnostics = "Photos diagnostics unavailable.";
  }
  return info;
}

}  // namespace kestrel::update
