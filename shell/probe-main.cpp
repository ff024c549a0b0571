// The shell as the window test runs it: the real program plus a probe script injected
// into the page and the two test commands. Built with the tests only.
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pantile-probe PROBE.js\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream script;
  script << in.rdbuf();
  tessel::shell::RunOptions options;
  options.probeScript = script.str();
  options.testCommands = true;
  return tessel::shell::runShell(options);
}
