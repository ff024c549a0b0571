// The children the page starts (the media service), with piped standard streams.
//
// `spawn` starts a program with the shell's environment (with the changes the caller asks for)
// and working folder, stdin, stdout and stderr piped, close-on-exec descriptors, and a
// parent-death signal so a crashed shell does not leave the service behind. Each child has one
// reader thread per output pipe (whole lines, the line end removed; a last line without an end
// is still delivered), one writer thread for its standard input and one waiter thread. Events
// are handed to `post` in order: every line of a child comes before its exit event.
//
// `spawn`, `write`, `kill`, `retireAll` and `stopAll` are called from the thread that owns
// the table; spawn from a thread that lives as long as the children (the parent-death signal
// follows the spawning thread). `post` is called from the table's own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tessel::shell {

struct ChildEvent {
  enum class Kind { stdoutLine, stderrLine, exited };
  Kind kind;
  pid_t pid;
  std::string line;              // the lines
  std::optional<int> code;       // exited normally
  std::optional<int> signal;     // ended by a signal
};

class ChildProcesses {
 public:
  // Runs a task later on the owner's thread (the event loop in the shell).
  using Post = std::function<void(std::function<void()>)>;
  using Listener = std::function<void(const ChildEvent&)>;

  ChildProcesses(Post post, Listener listener);
  ~ChildProcesses();  // stopAll with the default grace period

  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // Variables the child gets in place of the shell's: a value, or none for one it must not have.
  using EnvironmentChanges = std::map<std::string, std::optional<std::string>, std::less<>>;

  // Starts `program` with `args` (argv[1...]) and the shell's environment as it is now, with
  // `changes` made to it. Throws std::system_error when it cannot run.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args, const EnvironmentChanges& changes = {});

  // Queues `data` for the child's standard input; `done` is posted with an empty text on
  // success or the failure's description. False when `pid` is not a running child of ours.
  bool write(pid_t pid, std::string data, std::function<void(std::string error)> done);

  // SIGKILL for one child. False when `pid` is not a running child of ours.
  bool kill(pid_t pid);

  // Closes every child's standard input and sends SIGTERM; children still running after
  // `grace` get SIGKILL. Returns when every child has been reaped. Events of children
  // ended here are not posted.
  void stopAll(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Ends every child running now as stopAll does, without waiting for them: standard input
  // closed and SIGTERM at once, SIGKILL for those still running after `grace`. From now on
  // their events, also those already posted, are no longer handed to the listener. `gone` is
  // posted once all of them have been reaped (at once when none was running). Children
  // spawned afterwards are not affected.
  void retireAll(std::chrono::milliseconds grace, std::function<void()> gone);

 private:
  struct Child;
  struct Retirer;
  void writerLoop(Child& child);
  void waiterLoop(Child& child);
  void deliver(ChildEvent event, unsigned generation);
  void joinRetirers(bool all);

  Post post_;
  Listener listener_;
  std::mutex mutex_;
  std::condition_variable exitedChanged_;
  std::map<pid_t, std::unique_ptr<Child>> children_;
  bool stopping_ = false;
  // Children of an older generation have been retired. Changed and read on the owner's thread.
  unsigned generation_ = 0;
  std::vector<std::unique_ptr<Retirer>> retirers_;  // owner's thread only
};

#ifdef TESSEL_CHILD_PROCESSES_SEAM
// Test builds only: when set, stands in for close_range in the child before exec, so the
// start can be tried on what kernels before 5.11 answer (ENOSYS, EINVAL).
namespace seams {
extern int (*closeRange)(unsigned first, unsigned last, int flags);
}
#endif

}  // namespace tessel::shell
