// What the window tests share: a main loop for the shell's child-process watcher, the
// events it gathers, and the few questions the tests ask of them (a child's n-th output line,
// how it ended, a tool's exit code, the processes under it), xdotool input, plus a home
// folder of the test's own, the shell laid out with its service and a private X server.
// Header-only: each window test is its own program (the child-process test uses its loop too).
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/child-processes.h"

namespace tessel::shell::testing {

class Loop {
 public:
  ChildProcesses::Post post() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      changed_.notify_all();
    };
  }
  // Runs posted tasks until `done`; false when nothing happened for `quiet`.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds quiet = std::chrono::seconds(180)) {
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, quiet, [&] { return !tasks_.empty(); })) return false;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

class ChildHarness {
 public:
  ~ChildHarness() { children.stopAll(std::chrono::milliseconds(2000)); }

  std::vector<ChildEvent> eventsOf(pid_t pid) const {
    std::vector<ChildEvent> out;
    for (const auto& e : events) {
      if (e.pid == pid) out.push_back(e);
    }
    return out;
  }
  std::optional<ChildEvent> exitOf(pid_t pid) const {
    for (const auto& e : events) {
      if (e.pid == pid && e.kind == ChildEvent::Kind::exited) return e;
    }
    return std::nullopt;
  }
  // The child's output line number `index` (from 0), waiting for it; none once it has ended
  // without writing that many, or once nothing at all has come from the children for the
  // loop's quiet time (`silence` then says what the test saw).
  std::optional<std::string> line(pid_t pid, std::size_t index) {
    const auto began = Clock::now();
    std::optional<std::string> found;
    loop.runUntil([&] {
      std::size_t n = 0;
      for (const auto& e : events) {
        if (e.pid == pid && e.kind == ChildEvent::Kind::stdoutLine && n++ == index) {
          found = e.line;
          return true;
        }
      }
      return exitOf(pid).has_value();
    });
    if (!found) lastMissing_ = Missing{pid, index, Clock::now() - began};
    return found;
  }
  // For a failure where output line `index` of `pid` did not come (`awaited` names it, such as
  // the report the test waited for): how long the test waited, whether the child had ended or
  // everything had fallen silent, the line before it and how long ago that came, the end of
  // what the child wrote to standard error, and the processes under it with what each of
  // their threads waits on.
  std::string silence(pid_t pid, std::size_t index, const std::string& awaited = "") const {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    const auto now = Clock::now();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    out << "no output line " << index + 1 << " of process " << pid;
    if (!awaited.empty()) out << " (" << awaited << ")";
    if (lastMissing_ && lastMissing_->pid == pid && lastMissing_->index == index) out << " after waiting " << seconds(lastMissing_->waited) << " s";
    if (auto exit = exitOf(pid)) {
      out << ": it ended (exit " << exit->code.value_or(-1) << ", signal " << exit->signal.value_or(0) << ")\n";
    } else {
      out << ": it still runs, and nothing came from it or any other child of the test for "
          << seconds(now - (eventTimes.empty() ? now : eventTimes.back())) << " s\n";
    }
    std::vector<std::size_t> outputLines, errorLines;  // indices into `events`
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].pid == pid && events[i].kind == ChildEvent::Kind::stdoutLine) outputLines.push_back(i);
      if (events[i].pid == pid && events[i].kind == ChildEvent::Kind::stderrLine) errorLines.push_back(i);
    }
    if (outputLines.empty()) {
      out << "it wrote no output line\n";
    } else {
      const std::size_t i = outputLines.back();
      out << "its output line " << outputLines.size() << ", " << seconds(now - eventTimes[i]) << " s ago: " << events[i].line << "\n";
    }
    // A web process that reaches no sound card or session bus says so for every video: the
    // last lines are the ones that tell.
    constexpr std::size_t kShown = 40;
    out << "its standard error (" << errorLines.size() << (errorLines.size() == 1 ? " line" : " lines");
    if (errorLines.size() > kShown) out << ", the last " << kShown;
    out << "):\n";
    for (std::size_t k = errorLines.size() > kShown ? errorLines.size() - kShown : 0; k < errorLines.size(); ++k) {
      const std::size_t i = errorLines[k];
      out << "  [" << seconds(now - eventTimes[i]) << " s ago] " << events[i].line << "\n";
    }
    out << "processes:\n" << processTree(pid);
    return out.str();
  }
  // What a child wrote to standard error and how it ended, for failure messages.
  std::string errorsOf(pid_t pid) const {
    std::string out;
    for (const auto& e : eventsOf(pid)) {
      if (e.kind == ChildEvent::Kind::stderrLine) out += e.line + "\n";
    }
    if (auto exit = exitOf(pid)) out += "exit " + std::to_string(exit->code.value_or(-1)) + " signal " + std::to_string(exit->signal.value_or(0));
    return out;
  }
  // `pid` and the processes under it, at any depth.
  static std::vector<pid_t> processesUnder(pid_t pid) {
    namespace fs = std::filesystem;
    std::vector<pid_t> tree = {pid};
    for (std::size_t i = 0; i < tree.size(); ++i) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto f = statFields(entry.path() / "stat");
        if (f.size() > 1 && std::stoi(f[1]) == tree[i]) tree.push_back(std::stoi(name));
      }
    }
    return tree;
  }
  // The processes under `pid` running `command` (its name as the kernel keeps it), zombies left out.
  static std::vector<pid_t> processesNamed(pid_t pid, const std::string& command) {
    std::vector<pid_t> out;
    for (pid_t p : processesUnder(pid)) {
      const std::string dir = "/proc/" + std::to_string(p);
      std::string comm = readProcFile(dir + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      const auto f = statFields(dir + "/stat");
      if (p != pid && comm == command && !f.empty() && f[0] != "Z") out.push_back(p);
    }
    return out;
  }
  // The processes under `pid` and each of their threads: state, processor time and what the
  // kernel has it wait on. A window that falls silent then says whether its page's process
  // is gone, busy or blocked.
  static std::string processTree(pid_t pid) {
    namespace fs = std::filesystem;
    std::string out;
    for (pid_t p : processesUnder(pid)) {
      const fs::path dir = fs::path("/proc") / std::to_string(p);
      const auto f = statFields(dir / "stat");
      if (f.size() < 13) continue;
      std::string comm = readProcFile(dir / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out += std::to_string(p) + " " + comm + " " + f[0] + " cpu " + std::to_string((std::stol(f[11]) + std::stol(f[12])) / sysconf(_SC_CLK_TCK)) + " s:";
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
        const auto t = statFields(task.path() / "stat");
        std::string name = readProcFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out += " [" + name + " " + (t.empty() ? "?" : t[0]) + " " + readProcFile(task.path() / "wchan") + "]";
      }
      out += "\n";
    }
    return out;
  }
  static std::string readProcFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text, '\0');
    return text;
  }
  // The fields of a /proc stat file after the command's closing parenthesis: state, parent,
  // ..., utime (12th), stime.
  static std::vector<std::string> statFields(const std::filesystem::path& stat) {
    std::string text = readProcFile(stat);
    std::vector<std::string> out;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;) out.push_back(f);
    return out;
  }
  // Runs a tool to its end; its exit code (-1 when killed), its output lines in `out`.
  int runTool(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
    pid_t pid = children.spawn(program, args);
    loop.runUntil([&] { return exitOf(pid).has_value(); });
    if (out) {
      for (const auto& e : eventsOf(pid)) {
        if (e.kind == ChildEvent::Kind::stdoutLine) *out += e.line + "\n";
      }
    }
    auto exit = exitOf(pid);
    return exit && exit->code ? *exit->code : -1;
  }
  // Runs xdotool with `args`; empty when it succeeded, else the command and what it wrote.
  // Focusing a window that is still being mapped fails (X answers BadMatch and xdotool
  // exits), so a request that focuses a window is tried again for up to 10 s.
  std::string xdotool(const std::vector<std::string>& args) {
    const bool focuses = std::find(args.begin(), args.end(), "windowfocus") != args.end();
    std::string errors;
    for (int attempt = 0; attempt < (focuses ? 40 : 1); ++attempt) {
      pid_t pid = children.spawn("/usr/bin/xdotool", args);
      loop.runUntil([&] { return exitOf(pid).has_value(); });
      if (exitOf(pid)->code == 0) return std::string();
      errors = errorsOf(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::string joined = "xdotool";
    for (const auto& a : args) joined += " " + a;
    return joined + "\n" + errors;
  }
  // Whether a window of the shell's that X knows as a menu is showing. GTK shows tooltips in
  // windows of their own too, so a visible window alone does not tell.
  bool menuWindowShows() {
    std::string windows;
    runTool("/usr/bin/xdotool", {"search", "--onlyvisible", "--class", "^pantile$"}, &windows);
    std::istringstream ids(windows);
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      std::string type;
      runTool("/usr/bin/xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}, &type);
      if (type.find("_MENU") != std::string::npos) return true;
    }
    return false;
  }
  // A private X server on a free display, which becomes DISPLAY; the display's number, or
  // none when Xvfb did not start.
  std::optional<std::string> startXvfb() {
    pid_t xvfb = children.spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    auto display = line(xvfb, 0);
    if (display) setenv("DISPLAY", (":" + *display).c_str(), 1);
    return display;
  }

  using Clock = std::chrono::steady_clock;
  Loop loop;
  std::vector<ChildEvent> events;
  std::vector<Clock::time_point> eventTimes;  // when each of `events` came
  ChildProcesses children{loop.post(), [this](const ChildEvent& e) {
                            events.push_back(e);
                            eventTimes.push_back(Clock::now());
                          }};

 private:
  struct Missing {
    pid_t pid;
    std::size_t index;
    Clock::duration waited;
  };
  std::optional<Missing> lastMissing_;  // the last line `line` waited for in vain
};

// Points HOME, TMPDIR and the XDG folders into `root`, so nothing a window test starts
// touches the user's own files, and keeps the shell off the accessibility bus and Wayland.
inline void isolateUserFolders(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
  setenv("TMPDIR", root.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
}

// A window test with a folder of its own under /tmp: home/ (HOME and the XDG folders point
// there) and app/ (where the test lays out the shell and its service); all removed after.
class WindowFixture : public ::testing::Test, protected ChildHarness {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    std::filesystem::create_directories(root / "app");
    isolateUserFolders(root);
    // The page's silent update check must not reach the internet from a test.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
  }

  // Lays out a test build of the shell as app/pantile with the media service beside it:
  // `kestrel` linked there, or when that is empty a stand-in running the shell script
  // `standIn`. The shell's path.
  std::filesystem::path layOutShell(const std::filesystem::path& shell, const std::string& kestrel,
                                    const std::string& standIn = "") {
    const std::filesystem::path app = root / "app";
    std::filesystem::copy_file(shell, app / "pantile");
    if (!kestrel.empty()) {
      std::filesystem::create_symlink(kestrel, app / "kestrel");
    } else {
      std::ofstream(app / "kestrel") << "#!/bin/sh\n" << standIn;
      std::filesystem::permissions(app / "kestrel", std::filesystem::perms::owner_all);
    }
    return app / "pantile";
  }
  void TearDown() override {
    children.stopAll(std::chrono::milliseconds(2000));
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
};

}  // namespace tessel::shell::testing
