// The `kestrel` executable: the media service and its Photos worker modes.
#include "service/runtime/action-table.h"
#include "service/runtime/kestrel-main.h"

int main(int argc, char** argv) {
  kestrel::ActionTable actions;
  kestrel::bindActions(actions);
  return kestrel::KestrelMain::main(argc, argv, actions, kestrel::runPhotoWorkerIfRequested);
}
