#include "shell/child-processes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel::shell {

struct ChildProcesses::Child {
  pid_t pid = -1;
  int stdinFd = -1;
  bool exited = false;          // reaped; guarded by the table's mutex
  bool finished = false;        // exit event handled, threads may be joined
  bool stdinClosed = false;     // no further writes; guarded by the table's mutex
  unsigned generation = 0;      // the table's generation when spawned
  std::deque<std::pair<std::string, std::function<void(std::string)>>> writes;
  std::condition_variable writesChanged;
  std::thread stdoutReader, stderrReader, writer, waiter;
};

// Waits for the children one retireAll ended, and kills those that outlive the grace period.
struct ChildProcesses::Retirer {
  std::thread thread;
  bool done = false;  // guarded by the table's mutex
};

#ifdef TESSEL_CHILD_PROCESSES_SEAM
int (*seams::closeRange)(unsigned, unsigned, int) = nullptr;
#endif

namespace {

int closeRangeCall(unsigned first, unsigned last, int flags) {
#ifdef TESSEL_CHILD_PROCESSES_SEAM
  if (seams::closeRange) return seams::closeRange(first, last, flags);
#endif
  return ::close_range(first, last, flags);
}

// One past the highest descriptor the process can have open: the limit, or a higher
// descriptor opened before the limit was lowered.
int descriptorBound() {
  constexpr rlim_t kCap = 1 << 20;
  rlimit limit{};
  int bound = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<int>(std::min(limit.rlim_cur, kCap)) : 1024;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd >= bound) bound = fd + 1;
    }
    ::closedir(dir);
  }
  return bound;
}

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

struct Pipe {
  std::array<int, 2> fd{-1, -1};
  Pipe() {
    if (::pipe2(fd.data(), O_CLOEXEC) != 0) fail(errno, "pipe");
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  int take(int end) {
    int f = fd[end];
    fd[end] = -1;
    return f;
  }
};

// Reads `fd` to its end and hands every line to `line`, the line end removed.
template <class F>
void readLines(int fd, F line) {
  std::string pending;
  std::array<char, 8192> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) line(std::move(pending));
  ::close(fd);
}

}  // namespace

ChildProcesses::ChildProcesses(Post post, Listener listener) : post_(std::move(post)), listener_(std::move(listener)) {
  // Writing to a child that has gone must fail with EPIPE, not end the shell.
  std::signal(SIGPIPE, SIG_IGN);
}

ChildProcesses::~ChildProcesses() { stopAll(); }

pid_t ChildProcesses::spawn(const std::string& program, const std::vector<std::string>& args, const EnvironmentChanges& changes) {
  Pipe in, out, err, execStatus;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built here: the child may not allocate.
  std::vector<std::string> changed;
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    if (!changes.contains(variable.substr(0, variable.find('=')))) envp.push_back(*entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) changed.push_back(name + "=" + *value);
  }
  for (auto& entry : changed) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int bound = descriptorBound();  // read here: the child may only make async-signal-safe calls

  pid_t pid = ::fork();
  if (pid < 0) fail(errno, "fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in.fd[0], 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0) ::_exit(127);
    // Nothing else of the shell's leaks into the child, whoever opened it without O_CLOEXEC.
    // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: then each descriptor is marked.
    if (closeRangeCall(3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < bound; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(execStatus.fd[1], &e, sizeof e);
    ::_exit(127);
  }

  ::close(execStatus.take(1));
  int execError = 0;
  ssize_t n;
  do {
    n = ::read(execStatus.fd[0], &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    ::waitpid(pid, &status, 0);
    fail(execError, "cannot start " + program);
  }

  // Children whose exit has been handled give back their threads now. They are joined
  // outside the lock: a writer thread needs it to see that its child has gone.
  std::vector<std::unique_ptr<Child>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->second->finished) {
        finished.push_back(std::move(it->second));
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& done : finished) {
    done->waiter.join();
    done->writer.join();
  }
  joinRetirers(false);
  std::lock_guard lock(mutex_);
  auto child = std::make_unique<Child>();
  Child& c = *child;
  c.pid = pid;
  c.generation = generation_;
  c.stdinFd = in.take(1);
  const int stdoutFd = out.take(0), stderrFd = err.take(0);
  const unsigned generation = generation_;
  c.stdoutReader = std::thread([this, pid, stdoutFd, generation] {
    readLines(stdoutFd, [&](std::string line) { deliver({ChildEvent::Kind::stdoutLine, pid, std::move(line), {}, {}}, generation); });
  });
  c.stderrReader = std::thread([this, pid, stderrFd, generation] {
    readLines(stderrFd, [&](std::string line) { deliver({ChildEvent::Kind::stderrLine, pid, std::move(line), {}, {}}, generation); });
  });
  c.writer = std::thread([this, &c] { writerLoop(c); });
  c.waiter = std::thread([this, &c] { waiterLoop(c); });
  children_.emplace(pid, std::move(child));
  return pid;
}

void ChildProcesses::writerLoop(Child& c) {
  std::unique_lock lock(mutex_);
  for (;;) {
    c.writesChanged.wait(lock, [&] { return c.stdinClosed || !c.writes.empty(); });
    if (c.stdinClosed) break;
    auto [data, done] = std::move(c.writes.front());
    c.writes.pop_front();
    lock.unlock();
    std::string error;
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(c.stdinFd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (done) post_([done = std::move(done), error] { done(error); });
    lock.lock();
  }
  ::close(c.stdinFd);
}

void ChildProcesses::waiterLoop(Child& c) {
  // Wait without reaping, then reap under the lock: while the table says "running" the
  // pid cannot have been reused, so kill() never signals a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(mutex_);
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.exited = true;
    c.stdinClosed = true;
    c.writesChanged.notify_all();
    exitedChanged_.notify_all();
  }
  c.stdoutReader.join();
  c.stderrReader.join();
  ChildEvent event{ChildEvent::Kind::exited, c.pid, {}, {}, {}};
  if (WIFEXITED(status)) event.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) event.signal = WTERMSIG(status);
  deliver(std::move(event), c.generation);
  std::lock_guard lock(mutex_);
  c.finished = true;
}

void ChildProcesses::deliver(ChildEvent event, unsigned generation) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  // The generation is compared when the event is handled: one posted before its child was
  // retired is dropped too.
  post_([this, generation, event = std::move(event)] {
    if (generation == generation_) listener_(event);
  });
}

bool ChildProcesses::write(pid_t pid, std::string data, std::function<void(std::string)> done) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || it->second->exited || it->second->stdinClosed) return false;
  it->second->writes.emplace_back(std::move(data), std::move(done));
  it->second->writesChanged.notify_all();
  return true;
}

bool ChildProcesses::kill(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || it->second->exited) return false;
  return ::kill(pid, SIGKILL) == 0;
}

void ChildProcesses::retireAll(std::chrono::milliseconds grace, std::function<void()> gone) {
  std::vector<pid_t> retired;
  const unsigned generation = generation_;
  {
    std::lock_guard lock(mutex_);
    for (auto& [pid, c] : children_) {
      if (c->exited || c->generation != generation) continue;
      c->stdinClosed = true;
      c->writesChanged.notify_all();
      ::kill(pid, SIGTERM);
      retired.push_back(pid);
    }
    ++generation_;
  }
  joinRetirers(false);
  if (retired.empty()) {
    post_(std::move(gone));
    return;
  }
  auto retirer = std::make_unique<Retirer>();
  Retirer& r = *retirer;
  r.thread = std::thread([this, &r, retired = std::move(retired), generation, grace, gone = std::move(gone)]() mutable {
    std::unique_lock lock(mutex_);
    // One still running. A child that has left the table was reaped and its exit handled;
    // a later child may have been given its pid.
    auto running = [&](pid_t pid) {
      auto it = children_.find(pid);
      return it != children_.end() && it->second->generation == generation && !it->second->exited;
    };
    auto allGone = [&] { return stopping_ || std::none_of(retired.begin(), retired.end(), running); };
    if (!exitedChanged_.wait_for(lock, grace, allGone)) {
      for (pid_t pid : retired) {
        if (running(pid)) ::kill(pid, SIGKILL);
      }
      exitedChanged_.wait(lock, allGone);
    }
    // stopAll ends them instead; the owner has stopped listening by then.
    const bool post = !stopping_;
    r.done = true;
    lock.unlock();
    if (post) post_(std::move(gone));
  });
  retirers_.push_back(std::move(retirer));
}

void ChildProcesses::joinRetirers(bool all) {
  std::vector<std::unique_ptr<Retirer>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = retirers_.begin(); it != retirers_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = retirers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) r->thread.join();
}

void ChildProcesses::stopAll(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  exitedChanged_.notify_all();  // retirers leave the rest to this
  auto allExited = [&] {
    for (auto& [pid, c] : children_) {
      if (!c->exited) return false;
    }
    return true;
  };
  for (auto& [pid, c] : children_) {
    if (c->exited) continue;
    c->stdinClosed = true;
    c->writesChanged.notify_all();
    ::kill(pid, SIGTERM);
  }
  if (!exitedChanged_.wait_for(lock, grace, allExited)) {
    for (auto& [pid, c] : children_) {
      if (!c->exited) ::kill(pid, SIGKILL);
    }
    exitedChanged_.wait(lock, allExited);
  }
  lock.unlock();
  // Retirers look children up in the table: they are gone before it is emptied.
  joinRetirers(true);
  lock.lock();
  auto children = std::move(children_);
  children_.clear();
  lock.unlock();
  for (auto& [pid, c] : children) {
    c->waiter.join();
    c->writer.join();
  }
}

}  // namespace tessel::shell
