// Child processes for the media service: start a program with an argument vector (never
// through a shell), wait for it until it ends, a stop token stops or a time limit passes,
// and stop it for sure.
//
// Contract:
// - The child gets /dev/null as standard input (or, with `standardInput` set, a pipe that
//   `wait` feeds that text into and then closes), and for standard output and standard error
//   either /dev/null or a pipe this object drains; it inherits no other descriptor of ours
//   (all descriptors above 2 are closed in the child). It gets the service's environment and
//   working folder, default signal dispositions and an empty signal mask, and SIGKILL when
//   the thread that started it goes away (PR_SET_PDEATHSIG), so a crashed service leaves no
//   child behind. Start the child on the thread that waits for it.
// - `wait` drains the pipes while it waits, so a chatty child can never block on a full pipe.
// - A `ChildProcess` never outlives its child: destroying one that still runs terminates it
//   (SIGTERM, then SIGKILL after a grace period) and reaps it.
// One object belongs to one thread; different objects may be used on different threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace tessel::process {

enum class Stream { Null, Pipe };

struct LaunchOptions {
  std::filesystem::path executable;      // run as given; no PATH search
  std::vector<std::string> arguments;    // argv[1...]; argv[0] is the executable path
  Stream standardOutput = Stream::Null;
  Stream standardError = Stream::Null;
  // At most this many bytes of each piped stream are kept; the rest is read and dropped.
  std::size_t captureLimit = 1 << 20;
  // When set, the child reads this text on its standard input, then end of input.
  std::optional<std::string> standardInput;
};

// The program could not be started (missing, not executable, fork failed...).
class LaunchError : public std::runtime_error {
 public:
  LaunchError(const std::string& what, int errorNumber)
      : std::runtime_error(what), errorNumber_(errorNumber) {}
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

struct ExitStatus {
  bool exited = false;   // ended through exit(); `code` holds its status
  int code = -1;
  int signal = 0;        // the signal that ended it, when it did not exit
  bool cancelled = false;  // `wait` stopped it because its stop token stopped
  bool timedOut = false;   // `wait` stopped it because its time limit passed

  bool succeeded() const { return exited && code == 0; }
};

class ChildProcess {
 public:
  // Starts the program. Throws LaunchError when it cannot be executed.
  static ChildProcess start(const LaunchOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t id() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Waits until the child ends, draining the pipes as data comes. When `stop` stops (the wait
  // wakes at once) or `timeLimit` passes first, the child is terminated and reaped and the
  // status comes back with `cancelled` (a stop) or `timedOut` set.
  ExitStatus wait(std::stop_token stop = {}, std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

  // Without blocking: the exit status when the child has ended (it is then reaped), else
  // nullopt. Drains the pipes and feeds standard input on the way.
  std::optional<ExitStatus> poll();

  // SIGTERM, up to `grace` for the child to end, then SIGKILL; always reaps. The default
  // is well inside the service's own shutdown bound (about 2 s), so a child that ignores
  // SIGTERM is killed, with its process group, before the service leaves.
  ExitStatus terminate(std::chrono::milliseconds grace = kTerminateGrace);
  static constexpr std::chrono::milliseconds kTerminateGrace{500};

  // What the child wrote to piped streams so far (up to the capture limit).
  const std::string& standardOutput() const { return out_.text; }
  const std::string& standardError() const { return err_.text; }

 private:
  // The text still to be written to the child's standard input.
  struct Feed {
    int fd = -1;
    std::string text;
    std::size_t written = 0;
    void write();  // writes what the pipe takes without blocking; closes when done or broken
    void close();
  };

  struct Capture {
    int fd = -1;
    std::string text;
    std::size_t limit = 0;
    bool drain();  // reads what is there without blocking; false at end of stream
    void close();
  };

  ChildProcess() = default;
  // Waits up to `timeout` for a pipe (or `wakeFd`, when given) to be ready, then drains the pipes.
  void drainFor(std::chrono::milliseconds timeout, int wakeFd = -1);
  void finishStreams();  // drains what is left in the pipes, then closes them
  bool reap(int options, ExitStatus& status);
  void release();

  pid_t pid_ = -1;
  Capture out_;
  Capture err_;
  Feed in_;
};

// Starts a program that outlives the service: its own session (setsid), not our child (the
// intermediate process is reaped here), no death signal, /dev/null for all three streams,
// no descriptor of ours except `passDescriptor`, which becomes its descriptor 3 when >= 0.
// Returns its process id. Throws LaunchError when it cannot be executed.
pid_t startDetached(const LaunchOptions& options, int passDescriptor = -1);

// The processors this process may run on (its CPU affinity, as taskset or a container sets
// it), at least 1. Thread counts come from this, not from the machine's processor count.
unsigned usableProcessors();

// Gives the calling thread the lowest processor priority of ordinary work: nice 19, in the
// batch class (waking, it does not take a processor from a running thread). Threads at the
// normal priority get the processors first, about 68 times its share where they contend. Not
// the idle class: work waited on in the end (an import waits for its preview copies) would
// stand still behind any other work at the lowest priority, a build say. Threads it starts
// from then on inherit it. A thread cannot take back a normal priority without privileges, so
// call it on a thread that stays with such work. False when the system refused both.
bool lowerThreadPriorityForGood();

}  // namespace tessel::process
