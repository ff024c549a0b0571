// tessel-photo-permissions: forgets the Photos permission decisions Tessel keeps for itself,
// so the next save or import asks again.
//
//   tessel-photo-permissions reset SERVICE APP_ID
//
// SERVICE is PhotosAdd, Photos or All; APP_ID is the client whose decision goes
// (com.orvane.tessel.photos-helper, com.orvane.tessel). Exit status 0 when the decision is
// gone (also when there was none), 1 with a line on standard error otherwise.
#include <iostream>
#include <string>

#include "service/photos/photo-library.h"

int main(int argc, char** argv) {
  using kestrel::photos::PhotoLibrary;
  const std::string program = "tessel-photo-permissions";
  if (argc != 4 || std::string(argv[1]) != "reset") {
    std::cerr << "usage: " << program << " reset PhotosAdd|Photos|All APP_ID\n";
    return 1;
  }
  const std::string service = argv[2];
  const std::string client = argv[3];
  if (service != "PhotosAdd" && service != "Photos" && service != "All") {
    std::cerr << program << ": unknown service " << service << "\n";
    return 1;
  }
  if (client.empty()) {
    std::cerr << program << ": no app id\n";
    return 1;
  }
  try {
    for (const char* s : {"PhotosAdd", "Photos"}) {
      if (service == "All" || service == s) PhotoLibrary::resetAuthorization(s, client);
    }
  } catch (const std::exception& e) {
    std::cerr << program << ": cannot reset " << service << " for " << client << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
