#include "service/runtime/kestrel-main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <cstdlib>
#include <string_view>

#include "platform/process/allocator.h"
#include "service/runtime/diagnostics-log.h"
#include "service/runtime/error-mapper.h"
#include "service/runtime/line-reader.h"
#include "service/runtime/service-runtime.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// "photo-settings" shows the permission dialog that stands in for the system's privacy settings.
constexpr std::array<std::string_view, 5> kWorkerWords = {"photo-import", "photo-status", "photo-authorize",
                                                          "photo-save", "photo-settings"};

// How long requests get to clean up (stop children, remove working folders) once
// standard input has ended.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

void writeError(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Gives the protocol its own descriptor and points descriptor 1 at standard error.
int takeProtocolOutput() {
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return STDOUT_FILENO;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return out;
}

[[noreturn]] void endProcess(ServiceRuntime& runtime) {
  runtime.shutdown(kShutdownGrace);
  // Threads of abandoned requests may still run: leave without running destructors.
  std::_Exit(0);
}

// Written by the SIGTERM/SIGINT/SIGHUP handler; the stop thread waits on the other end.
int stopSignalPipe = -1;

void onStopSignal(int) {
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(stopSignalPipe, &byte, 1);
}

// A terminate request (or a hang-up of the terminal or session it was started from)
// ends the service the way the end of its input does, so running
// jobs still stop their children and remove their working folders. The handler only
// writes to a pipe; the shutdown runs on a thread of its own. (A handler, unlike a
// blocked signal mask, is not inherited by children across exec.)
void endOnStopSignals(ServiceRuntime& runtime) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  stopSignalPipe = fds[1];
  std::thread([&runtime, fd = fds[0]] {
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    endProcess(runtime);
  }).detach();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

[[noreturn]] void serve(const ActionTable& actions) {
  // The runtime lives until the process ends; request threads hold on to it.
  auto* runtime = new ServiceRuntime(actions, takeProtocolOutput());
  endOnStopSignals(*runtime);
  actions.runStartWork();
  LineReader reader(STDIN_FILENO, [] {
    logDiagnostic("[Kestrel] ", "request line longer than " + std::to_string(kMaxLineBytes) + " bytes dropped");
  });
  for (;;) {
    std::optional<std::string> line;
    try {
      line = reader.next();
    } catch (...) {
      writeError("Kestrel input failed: " + ErrorMapper::debugDescription(std::current_exception()) + "\n");
      endProcess(*runtime);
    }
    if (!line) endProcess(*runtime);
    try {
      runtime->submit(ServiceRequest::decodeLine(*line));
    } catch (const tessel::json::DecodeError&) {
      // Not a request. When its id can still be read, say so instead of leaving the
      // client waiting forever; otherwise there is no one to answer.
      if (auto requestId = ServiceRequest::readableRequestId(*line)) {
        runtime->answerUndecodable(*requestId, std::current_exception());
      }
    }
  }
}

}  // namespace

fs::path programPathFromArgv0(const char* argv0) {
  std::error_code ec;
  std::string_view name = argv0 ? argv0 : "";
  if (name.find('/') == std::string_view::npos) {
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
  }
  fs::path path(name);
  if (path.is_relative()) path = fs::current_path(ec) / path;
  return path.lexically_normal();
}

std::vector<fs::path> helperBundleCandidates(const fs::path& programPath, const char* devHelperApp) {
  const std::string text = programPath.string();
  if (text.find("/PantilePhotosHelper.app/Contents/MacOS/") != std::string::npos) return {};
  fs::path contents = programPath.parent_path().parent_path();
  std::vector<fs::path> candidates = {
      contents / "Resources" / "PantilePhotosHelper.app" / "Contents" / "MacOS" / "kestrel",
      contents / "resources" / "PantilePhotosHelper.app" / "Contents" / "MacOS" / "kestrel",
  };
  if (devHelperApp && text.find(".app/Contents/") == std::string::npos) {
    candidates.push_back(fs::path(devHelperApp) / "Contents" / "MacOS" / "kestrel");
  }
  return candidates;
}

void relaunchInsideHelperBundleIfNeeded(int argc, char** argv) {
  fs::path program = programPathFromArgv0(argc > 0 ? argv[0] : nullptr);
  if (program.string().find("/PantilePhotosHelper.app/Contents/MacOS/") != std::string::npos) return;
  for (const fs::path& candidate : helperBundleCandidates(program, std::getenv("TESSEL_DEV_PHOTOS_HELPER_APP"))) {
    if (!isExecutableFile(candidate)) continue;
    // A development helper path that names this very program would re-execute it forever.
    std::error_code ec;
    if (fs::equivalent(candidate, program, ec)) continue;
    std::vector<std::string> arguments;
    arguments.push_back(candidate.string());
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::vector<char*> vector;
    for (std::string& a : arguments) vector.push_back(a.data());
    vector.push_back(nullptr);
    ::execv(candidate.c_str(), vector.data());
    writeError("Tessel helper bundle could not be started.\n");
    return;
  }
  writeError("Tessel helper bundle is missing.\n");
}

int KestrelMain::main(int argc, char** argv, const ActionTable& actions, const PhotoWorker& photoWorker) {
  std::string_view first = argc > 1 ? argv[1] : "";
  for (std::string_view word : kWorkerWords) {
    if (argc > 1 && first == word) {
      // A worker reads and copies the library's photos and movies as the service does; it
      // inherits the service's environment, which does not carry the setting.
      tessel::process::returnLargeBlocksToSystem();
      std::vector<std::string> arguments(argv + 1, argv + argc);
      if (photoWorker) photoWorker(arguments);
      return 0;
    }
  }
  if (argc > 1 && first == "serve") {
    ::signal(SIGPIPE, SIG_IGN);
    relaunchInsideHelperBundleIfNeeded(argc, argv);
    // Renders and preview copies run on threads of their own for as long as the window is
    // open: the frames they free must leave the process, not stay in those threads' arenas.
    tessel::process::returnLargeBlocksToSystem();
    serve(actions);
  }
  writeError("Kestrel must be started with 'serve'.\n");
  return 0;
}

}  // namespace kestrel
