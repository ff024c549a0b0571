// The shell as the window test runs it: the real program plus a probe script injected
// into the page and the two test commands. Built with the tests only.
//
// Every probe script runs behind the prelude the probes share (TESSEL_PROBE_PRELUDE, set by
// the build), the two inside one block so that their names stay out of the page's.
//
// Started by the updater's relaunch, it gets no argument and /dev/null for output: then the
// probe script is the file TESSEL_PROBE_SCRIPT names, and with TESSEL_PROBE_OUTPUT set
// (a folder) every launch writes its reports to <folder>/<pid>.jsonl.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "shell/app.h"

int main(int argc, char** argv) {
  const char* fromEnvironment = std::getenv("TESSEL_PROBE_SCRIPT");
  if (argc > 2 || (argc < 2 && !fromEnvironment)) {
    std::cerr << "usage: pantile-probe PROBE.js\n";
    return 2;
  }
  if (const char* folder = std::getenv("TESSEL_PROBE_OUTPUT")) {
    const std::string file = std::string(folder) + "/" + std::to_string(::getpid()) + ".jsonl";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
      std::cerr << "pantile-probe: cannot write " << file << "\n";
      return 2;
    }
    if (fd != STDOUT_FILENO) ::close(fd);
  }
  const char* probe = argc == 2 ? argv[1] : fromEnvironment;
  std::ifstream prelude(TESSEL_PROBE_PRELUDE);
  std::ifstream in(probe);
  if (!prelude || !in) {
    std::cerr << "pantile-probe: cannot read " << (prelude ? probe : TESSEL_PROBE_PRELUDE) << "\n";
    return 2;
  }
  std::stringstream script;
  script << "{\n" << prelude.rdbuf() << "\n" << in.rdbuf() << "\n}\n";
  tessel::shell::RunOptions options;
  options.probeScript = script.str();
  options.testCommands = true;
  return tessel::shell::runShell(options);
}
