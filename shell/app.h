// pantile's start-up and its one window: builds the application context on a thread with
// an 8 MiB stack, starts the loopback file server, creates the window "main" with the web
// view showing the embedded page, wires the page's bridge to the native commands and runs
// the GTK event loop on the main thread. Every road out (window closed, `exit_app`,
// SIGTERM/SIGINT/SIGHUP, also while a dialog runs a loop of its own) ends the same way: the
// media service children are stopped (SIGTERM, then SIGKILL after a grace period) and the
// process exits with status 0. A new page load in the window (a reload) ends the previous
// page's service the same way before the new page's can start.
#pragma once

#include <string>

namespace tessel::shell {

// What a test build adds to the shell; the shipped program runs with the defaults.
struct RunOptions {
  std::string probeScript;    // injected into the page after it has loaded
  bool testCommands = false;  // "test-report" (a line on stdout) and "test-wait-line" (next stdin line)
};

// Runs the shell and returns the process exit status.
int runShell(const RunOptions& options);

// The program's entry: runs the shell and ends the process.
[[noreturn]] void run();

}  // namespace tessel::shell
