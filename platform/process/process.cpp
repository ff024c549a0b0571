#include "platform/process/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/files.h"

extern char** environ;

namespace tessel::process {
namespace {

using files::FileDescriptor;

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw LaunchError("cannot create a pipe", errno);
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

FileDescriptor openDevNull() {
  FileDescriptor fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) throw LaunchError("cannot open /dev/null", errno);
  return fd;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// execve's argv: the executable's path, then the arguments. `pointers` point into `text`.
struct ArgumentVector {
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

ArgumentVector argumentVector(const LaunchOptions& options) {
  ArgumentVector argv;
  argv.text.reserve(options.arguments.size() + 1);
  argv.text.push_back(options.executable.string());
  argv.text.insert(argv.text.end(), options.arguments.begin(), options.arguments.end());
  for (std::string& a : argv.text) argv.pointers.push_back(a.data());
  argv.pointers.push_back(nullptr);
  return argv;
}

// Reads exactly `size` bytes of a report pipe; false when it closed first.
bool readReport(int fd, void* into, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, into, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// Everything below runs in the forked child of a possibly multi-threaded parent: only
// async-signal-safe calls until exec.
[[noreturn]] void failChild(int reportFd, int error) {
  ssize_t ignored = ::write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Default dispositions (the service ignores SIGPIPE) and an empty mask, as a program expects.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
}

[[noreturn]] void runChild(const char* path, char* const* argv, int inFd, int outFd, int errFd,
                           int reportFd, pid_t parent) {
  auto fail = [reportFd](int error) { failChild(reportFd, error); };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (getppid() != parent) _exit(127);  // the parent died before the line above took effect
  // Its own process group, so a cancel reaches whatever the program starts in turn.
  setpgid(0, 0);

  resetSignals();

  if (dup2(inFd, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
      dup2(errFd, STDERR_FILENO) < 0) {
    fail(errno);
  }
  // Nothing else of the service leaks into the child, whatever flags other code used.
  if (reportFd > 3) close_range(3, reportFd - 1, 0);
  close_range(reportFd + 1, ~0U, 0);

  execve(path, argv, environ);
  failChild(reportFd, errno);
}

}  // namespace

bool ChildProcess::Capture::drain() {
  if (fd < 0) return false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = text.size() < limit ? limit - text.size() : 0;
      text.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close();  // end of stream or a read error: nothing more will come
    return false;
  }
}

void ChildProcess::Capture::close() { closeFd(fd); }

void ChildProcess::Feed::write() {
  while (fd >= 0 && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the child closed its end: what is left cannot be delivered
  }
  close();
}

void ChildProcess::Feed::close() { closeFd(fd); }

ChildProcess ChildProcess::start(const LaunchOptions& options) {
  ArgumentVector argv = argumentVector(options);
  const std::string& path = argv.text.front();

  const FileDescriptor nullFd = openDevNull();
  Pipe in, out, err;
  if (options.standardInput) in = makePipe();
  if (options.standardOutput == Stream::Pipe) out = makePipe();
  if (options.standardError == Stream::Pipe) err = makePipe();
  Pipe report = makePipe();

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    throw LaunchError("cannot start " + path + ": " + std::strerror(error), error);
  }
  if (pid == 0) {
    const auto either = [&](const FileDescriptor& own) { return own ? own.get() : nullFd.get(); };
    runChild(path.c_str(), argv.pointers.data(), either(in.read), either(out.write), either(err.write),
             report.write.get(), parent);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.out_ = {out.read.release(), {}, options.captureLimit};
  child.err_ = {err.read.release(), {}, options.captureLimit};
  child.in_ = {in.write.release(), options.standardInput.value_or(std::string()), 0};
  // The child's ends are the child's: our copies go, and the report pipe can end.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();

  // The report pipe closes on a successful exec; an errno arrives when exec failed.
  int childError = 0;
  if (readReport(report.read.get(), &childError, sizeof childError)) {
    ExitStatus ignored;
    child.reap(0, ignored);
    throw LaunchError("cannot start " + path + ": " + std::strerror(childError), childError);
  }
  for (int fd : {child.out_.fd, child.err_.fd, child.in_.fd}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  child.in_.write();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, {})),
      err_(std::exchange(other.err_, {})),
      in_(std::exchange(other.in_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, {});
    err_ = std::exchange(other.err_, {});
    in_ = std::exchange(other.in_, {});
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0) terminate();
  out_.close();
  err_.close();
  in_.close();
}

void ChildProcess::finishStreams() {
  // What the child wrote just before it ended is still in the pipes.
  out_.drain();
  err_.drain();
  out_.close();
  err_.close();
  in_.close();
}

bool ChildProcess::reap(int options, ExitStatus& status) {
  if (pid_ <= 0) return true;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid_) {
    if (WIFEXITED(raw)) {
      status.exited = true;
      status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status.signal = WTERMSIG(raw);
    }
  }
  pid_ = -1;  // reaped, or lost to someone else's waitpid: either way it is gone
  return true;
}

void ChildProcess::drainFor(std::chrono::milliseconds timeout, int wakeFd) {
  pollfd fds[4];
  nfds_t count = 0;
  for (const Capture* c : {&out_, &err_}) {
    if (c->fd >= 0) fds[count++] = {c->fd, POLLIN, 0};
  }
  if (in_.fd >= 0) fds[count++] = {in_.fd, POLLOUT, 0};
  if (wakeFd >= 0) fds[count++] = {wakeFd, POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  if (::poll(fds, count, static_cast<int>(timeout.count())) > 0) {
    out_.drain();
    err_.drain();
    in_.write();
  }
}

namespace {

// How often a wait looks whether the child has ended (it is not woken by that).
constexpr std::chrono::milliseconds kExitLook{20};

// Makes an event readable: what a stop callback does to wake a poll at once.
struct Wake {
  int fd;
  void operator()() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

ExitStatus ChildProcess::wait(std::stop_token stop, std::optional<std::chrono::milliseconds> timeLimit) {
  // The event outlives the callback that writes to it.
  FileDescriptor woken;
  std::optional<std::stop_callback<Wake>> wake;
  if (stop.stop_possible()) {
    woken = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (woken) wake.emplace(stop, Wake{woken.get()});  // without it a stop is seen at the next look
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeLimit) deadline = std::chrono::steady_clock::now() + *timeLimit;
  ExitStatus status;
  for (;;) {
    if (reap(WNOHANG, status)) {
      finishStreams();
      return status;
    }
    const bool stopped = stop.stop_requested();
    const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (stopped || late) {
      status = terminate();
      status.cancelled = stopped;
      status.timedOut = !stopped;
      return status;
    }
    drainFor(kExitLook, woken ? woken.get() : -1);
  }
}

std::optional<ExitStatus> ChildProcess::poll() {
  ExitStatus status;
  if (pid_ <= 0) return status;
  if (!reap(WNOHANG, status)) {
    drainFor(std::chrono::milliseconds(0));
    return std::nullopt;
  }
  finishStreams();
  return status;
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
  ExitStatus status;
  if (pid_ <= 0) return status;
  // The group was made in the child before exec; signalling the pid as well covers the
  // instant before setpgid ran.
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(WNOHANG, status)) break;
    drainFor(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0, status);
  }
  finishStreams();
  return status;
}

pid_t startDetached(const LaunchOptions& options, int passDescriptor) {
  ArgumentVector argv = argumentVector(options);
  const std::string& path = argv.text.front();

  FileDescriptor nullFd = openDevNull();
  // The grandchild's pid, then an errno when its exec failed; the pipe closes on exec.
  Pipe report = makePipe();
  const pid_t middle = fork();
  if (middle < 0) {
    int error = errno;
    throw LaunchError("cannot start " + path + ": " + std::strerror(error), error);
  }
  if (middle == 0) {
    // Async-signal-safe calls only from here on.
    setsid();
    const pid_t pid = fork();
    if (pid != 0) {
      if (pid < 0) {
        pid_t none = -1;
        ssize_t ignored = ::write(report.write.get(), &none, sizeof none);
        (void)ignored;
      }
      _exit(pid < 0 ? 127 : 0);
    }
    {
      // The program's id first, so the parent reads it before any exec failure.
      pid_t self = getpid();
      ssize_t ignored = ::write(report.write.get(), &self, sizeof self);
      (void)ignored;
    }
    resetSignals();
    const int null = nullFd.get();
    if (dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
      failChild(report.write.get(), errno);
    }
    int reportFd = report.write.get();
    if (passDescriptor >= 0) {
      if (reportFd == 3) {
        int moved = fcntl(reportFd, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) _exit(127);
        reportFd = moved;
      }
      if (passDescriptor != 3) {
        if (dup2(passDescriptor, 3) < 0) failChild(reportFd, errno);
      } else {
        fcntl(3, F_SETFD, 0);
      }
    }
    const unsigned firstClosed = passDescriptor >= 0 ? 4 : 3;
    if (static_cast<unsigned>(reportFd) > firstClosed) close_range(firstClosed, reportFd - 1, 0);
    close_range(reportFd + 1, ~0U, 0);
    execve(path.c_str(), argv.pointers.data(), environ);
    failChild(reportFd, errno);
  }
  nullFd.reset();
  report.write.reset();
  int raw = 0;
  while (waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  int childError = 0;
  const bool gotPid = readReport(report.read.get(), &pid, sizeof pid);
  const bool failed = gotPid && readReport(report.read.get(), &childError, sizeof childError);
  if (!gotPid || pid < 0) throw LaunchError("cannot start " + path, EAGAIN);
  if (failed) throw LaunchError("cannot start " + path + ": " + std::strerror(childError), childError);
  return pid;
}

bool lowerThreadPriorityForGood() {
  const sched_param none{};
  const bool batch = ::sched_setscheduler(0, SCHED_BATCH, &none) == 0;
  const bool niced = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
  return batch || niced;
}

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // More than CPU_SETSIZE processors, or no answer: the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessel::process
