// Test helper: serves one folder through the file server in a process of its own, so a
// test can run it under a lowered descriptor limit. Prints "<port> <token>" and serves
// until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "shell/file-server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  tessel::shell::FileServer server(tessel::shell::AssetScope({argv[1]}), "tessel://app");
  std::cout << server.port() << ' ' << server.token() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
