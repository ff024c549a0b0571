// kestrel_photos_testbed: kestrel with the test hooks of the Photos bridge, for tests only.
// Copied into a test helper bundle by the build; the product kestrel has none of this.
//
//   TESSEL_TEST_PHOTO_UI=<file>   a scripted stand-in for the prompt, picker and settings
//                                 dialog; <file> holds "key=value" lines, read at each
//                                 question, so a test can change the answers between steps:
//                                   display=no         no windows can be shown
//                                   add=allow|deny|close, read=allow|deny|close
//                                   delay=<ms>         wait before answering
//                                   pick=cancel|close|all|first:<n>|foreign
//                                   settings=<add status>,<read status>  (an empty
//                                                      status: that access left as it was)
//                                 What was shown is appended to <file>.shown, one line each.
//   TESSEL_TEST_PHOTO_POLLS=<polls>:<interval ms>              worker client limits
//   TESSEL_TEST_PHOTO_RESET=<polls>:<pause ms>:<tool time-out ms>  reset limits
//   TESSEL_TEST_PHOTO_STATUS=<n>  a photo-status worker answers status n whatever was decided
//                                 (a system that keeps reporting a stale status)
//   TESSEL_TEST_PHOTO_SAVE_DELAY=<ms>  a photo-save worker waits this long before it starts
//   TESSEL_TEST_PHOTO_IMPORT_ANSWER=<json>  a photo-import worker answers this response as it is
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "service/photos/photo-reset.h"
#include "service/photos/photo-user-interface.h"
#include "service/photos/photo-worker-client.h"
#include "service/photos/photo-worker-response.h"
#include "service/runtime/action-table.h"
#include "service/runtime/kestrel-main.h"

namespace {

using namespace kestrel::photos;

class ScriptedUserInterface final : public PhotoUserInterface {
 public:
  explicit ScriptedUserInterface(std::string file) : file_(std::move(file)) {}

  bool available() override { return value("display") != "no"; }

  std::optional<bool> askConsent(ConsentKind kind, const std::string& usageText) override {
    const std::string key = kind == ConsentKind::add ? "add" : "read";
    shown("consent " + key + " " + usageText);
    wait();
    const std::string answer = value(key);
    if (answer == "allow") return true;
    if (answer == "deny") return false;
    return std::nullopt;
  }

  std::vector<std::string> pick(const PickerRequest& request, const std::function<void(bool)>& visible) override {
    shown("picker count=" + std::to_string(request.items.size()) + " title=" + request.title + " label=" + request.label);
    if (visible) visible(true);
    wait();
    const std::string answer = value("pick");
    std::vector<std::string> ids;
    if (answer == "all") {
      for (const PickerItem& item : request.items) ids.push_back(item.identifier);
    } else if (answer.rfind("first:", 0) == 0) {
      const std::size_t n = std::stoul(answer.substr(6));
      for (std::size_t i = 0; i < n && i < request.items.size(); ++i) ids.push_back(request.items[i].identifier);
    } else if (answer == "foreign") {
      ids.push_back("00000000-0000-4000-8000-000000000000/L0/001");
    }
    return ids;  // cancel and close choose nothing
  }

  SettingsChoice showSettings(int addStatus, int readStatus) override {
    shown("settings add=" + std::to_string(addStatus) + " read=" + std::to_string(readStatus));
    wait();
    SettingsChoice choice;
    const std::string answer = value("settings");
    if (const auto comma = answer.find(','); comma != std::string::npos) {
      if (comma > 0) choice.addStatus = std::stoi(answer.substr(0, comma));
      if (comma + 1 < answer.size()) choice.readStatus = std::stoi(answer.substr(comma + 1));
    }
    return choice;
  }

 private:
  std::string value(const std::string& key) const {
    std::ifstream in(file_);
    std::string line, found;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) found = line.substr(key.size() + 1);
    }
    return found;
  }
  void wait() const {
    const std::string delay = value("delay");
    if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(delay)));
  }
  void shown(const std::string& what) const { std::ofstream(file_ + ".shown", std::ios::app) << what << "\n"; }

  std::string file_;
};

std::vector<long> numbers(const char* text) {
  std::vector<long> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) out.push_back(std::stol(part));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (const char* status = std::getenv("TESSEL_TEST_PHOTO_STATUS"); status && *status && mode == "photo-status" && argc > 2) {
    PhotoWorkerResponse r;
    r.statusCode = std::stol(status);
    r.authorized = *r.statusCode == 3;
    publishWorkerResponse(argv[2], r);
    return 0;
  }
  if (const char* answer = std::getenv("TESSEL_TEST_PHOTO_IMPORT_ANSWER"); answer && *answer && mode == "photo-import" && argc > 3) {
    publishWorkerResponse(argv[2], PhotoWorkerResponse::fromJson(tessel::json::parse(answer)));
    return 0;
  }
  if (const char* delay = std::getenv("TESSEL_TEST_PHOTO_SAVE_DELAY"); delay && *delay && mode == "photo-save") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(delay)));
  }
  if (const char* ui = std::getenv("TESSEL_TEST_PHOTO_UI"); ui && *ui) {
    installPhotoUserInterface(std::make_unique<ScriptedUserInterface>(ui));
  }
  if (const char* polls = std::getenv("TESSEL_TEST_PHOTO_POLLS"); polls && *polls) {
    const auto n = numbers(polls);
    setWorkerLimits({static_cast<int>(n.at(0)), std::chrono::milliseconds(n.at(1))});
  }
  if (const char* reset = std::getenv("TESSEL_TEST_PHOTO_RESET"); reset && *reset) {
    const auto n = numbers(reset);
    setResetLimits({static_cast<int>(n.at(0)), std::chrono::milliseconds(n.at(1)), std::chrono::milliseconds(n.at(2))});
  }
  kestrel::ActionTable actions;
  kestrel::bindActions(actions);
  return kestrel::KestrelMain::main(argc, argv, actions, kestrel::runPhotoWorkerIfRequested);
}
