/*
 * Runs a service program as a child process and speaks its line protocol: requests go out on one
 * pipe, answers come back on another. The constructor builds the sandbox and an environment
 * pointing into it, then spawns the child. The reading methods all draw on readRawLine(), whose
 * buffer_ keeps bytes beyond the line returned; lines that collect() reads for other requests wait
 * in keptBack_, which readRawLine() itself does not look at. Closing the input asks the child to
 * end, and waitExit() reaps it into status_, which the destructor checks before it removes the
 * sandbox.
 */
#include "service/runtime/kestrel-driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrel::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path kestrelExecutable() { return KESTREL_EXECUTABLE; }
fs::path testbedExecutable() { return KESTREL_TESTBED_EXECUTABLE; }
fs::path bundleDirectory() { return TESSEL_BUNDLE_DIR; }

KestrelOptions bundled() { return KestrelOptions{}.withExecutable(bundleDirectory() / "Contents/MacOS/kestrel"); }

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one: in "12 (a) b) S 7" the rest is "S 7", state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

Json clipJson(const fs::path& source, const std::string& slot, bool audio, int64_t startMs, int64_t sourceDurationMs) {
  return {{"id", "clip-" + slot},
          {"sourcePath", source.string()},
          {"sourceDurationMs", sourceDurationMs},
          {"startTimeMs", startMs},
          {"crop", {{"normalizedCenterX", 0.5}, {"normalizedCenterY", 0.5}, {"scale", 1}}},
          {"targetSlotId", slot},
          {"audioEnabled", audio},
          {"coverTimeMs", 200}};
}

Json singleClipProject(const std::string& id, const Json& clip) {
  // The canvas lasts 45 frames (1500 ms at 30 fps), which a clip with clipJson()'s default 2600 ms
  // outlasts.
  return {{"id", id},
          {"templateId", "single"},
          {"canvas", {{"width", 180}, {"height", 320}, {"fps", 30}, {"durationMs", 1500}}},
          {"clips", Json::array({clip})},
          {"coverTimeMs", 500}};
}

namespace {

// Reads errno, so call it before anything else can change that.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

fs::path makeSandbox() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the folder's name over the X's, so the pattern must be a writable string. An
  // empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  fs::path root(pattern);
  for (const char* sub : {"home", "data", "cache", "state", "config", "run", "tmp"}) {
    fs::create_directory(root / sub);
  }
  // Set outright, because create_directory leaves the mode to the umask.
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return root;
}

}  // namespace

KestrelProcess::KestrelProcess(KestrelOptions options) : sandbox_(makeSandbox()) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // A value from the developer's shell would choose the helper bundle the service relaunches into;
  // a test that wants one sets it through its options.
  env.erase("TESSEL_DEV_PHOTOS_HELPER_APP");
  env["HOME"] = sandbox_ / "home";
  env["XDG_DATA_HOME"] = sandbox_ / "data";
  env["XDG_CACHE_HOME"] = sandbox_ / "cache";
  env["XDG_STATE_HOME"] = sandbox_ / "state";
  env["XDG_CONFIG_HOME"] = sandbox_ / "config";
  env["XDG_RUNTIME_DIR"] = sandbox_ / "run";
  env["TMPDIR"] = sandbox_ / "tmp";
  // Applied last, so a test can replace or remove even the sandbox's own variables.
  for (const auto& [key, value] : options.environment) {
    if (value) env[key] = *value;
    else env.erase(key);
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // Holds pointers into envText's strings, which must stay unchanged until the spawn; the null
  // ends the list.
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.push_back(options.argv0.empty() ? options.executable.string() : options.argv0);
  for (const std::string& a : options.arguments) args.push_back(a);
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the parent's pipe ends out of the child. If it held the write end of its
  // own input, it would never see that input end. The dup2 actions below make copies without the
  // flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  std::string errPath = (sandbox_ / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = ::posix_spawn(&pid_, options.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  // posix_spawn returns its error instead of setting errno, where fail() looks for it.
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn " + options.executable.string());
  }
  // A test that writes after the service has gone must see EPIPE, not die of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

KestrelProcess::~KestrelProcess() {
  closeInput();
  waitExit(10s);
  // Tests status_ and not waitExit()'s result, which is also empty after death by a signal. By
  // then the process is reaped, and its pid may belong to another.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (output_ >= 0) ::close(output_);
  std::error_code ec;
  fs::remove_all(sandbox_, ec);
}

void KestrelProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take only part of the bytes; the loop sends the rest.
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write to kestrel");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string KestrelProcess::send(std::string_view action, const Json& payload, std::string requestId) {
  if (requestId.empty()) requestId = "request-" + std::to_string(++nextId_);
  Json line{{"requestId", requestId}, {"action", std::string(action)}, {"payload", payload}};
  write(tessel::json::write(line) + "\n");
  return requestId;
}

std::optional<std::string> KestrelProcess::readRawLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looks in the buffer before the deadline and the end of output, so a complete line already
    // read is returned even with a zero time-out. From "a\nb" it returns "a" and keeps "b" until
    // its newline comes; a last piece without one is never returned.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (outputEnded_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{output_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // Nothing came or poll failed: the deadline check above decides whether to go on.
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that every holder of the write end has closed it; a read error is treated as
    // the end too.
    if (n <= 0) {
      outputEnded_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Json> KestrelProcess::readLine(std::chrono::milliseconds timeout) {
  if (!keptBack_.empty()) {
    Json line = std::move(keptBack_.front());
    keptBack_.pop_front();
    return line;
  }
  auto raw = readRawLine(timeout);
  if (!raw) return std::nullopt;
  return tessel::json::parse(*raw);
}

std::vector<Json> KestrelProcess::collect(const std::string& requestId, std::chrono::milliseconds timeout) {
  std::vector<Json> lines;
  // Any type but "progress" ends the answer, a missing type included.
  auto isFinal = [](const Json& line) { return line.value("type", "") != "progress"; };
  // Lines kept back arrived before anything still unread, so they are taken first to keep the
  // request's lines in order.
  for (auto it = keptBack_.begin(); it != keptBack_.end();) {
    if (it->value("requestId", "") == requestId) {
      lines.push_back(std::move(*it));
      it = keptBack_.erase(it);
      if (isFinal(lines.back())) return lines;
    } else {
      ++it;
    }
  }
  // One deadline covers the whole answer; progress lines do not extend it.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto raw = readRawLine(left);
    // Lines gathered so far are dropped here, those taken from keptBack_ included.
    if (!raw) return {};
    Json line = tessel::json::parse(*raw);
    if (line.value("requestId", "") != requestId) {
      keptBack_.push_back(std::move(line));
      continue;
    }
    lines.push_back(std::move(line));
    if (isFinal(lines.back())) return lines;
  }
}

Json KestrelProcess::finalLine(const std::string& requestId, std::chrono::milliseconds timeout) {
  auto lines = collect(requestId, timeout);
  return lines.empty() ? Json(nullptr) : lines.back();
}

void KestrelProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // Makes a second call harmless, such as the destructor's after a test's own: the old number may
  // by then name another open file.
  input_ = -1;
}

std::optional<int> KestrelProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // waitpid has no time-out, hence the polling. A child can be reaped only once, so later calls
  // answer from status_.
  while (!status_ && pid_ > 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::string KestrelProcess::errorOutput() const {
  std::ifstream in(sandbox_ / "stderr.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t copiesBeingWritten(const KestrelProcess& service) {
  std::size_t n = 0;
  std::error_code ec;
  const fs::path previews = service.sandbox() / "cache" / "com.orvane.tessel" / "previews";
  // A preview folder that does not exist yet sets ec, and the count is zero; an error on the way
  // ends the loop with the count so far.
  for (auto it = fs::directory_iterator(previews, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += it->path().filename().string().ends_with(".partial.mp4");
  }
  return n;
}

}  // namespace kestrel::testing
