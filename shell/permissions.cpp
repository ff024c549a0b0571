/*
 * Decides which commands a page may call and with what arguments, from one constant table. A call
 * passes the caller check first, then the table lookup, then the argument check its entry names;
 * an empty result means allowed and a string is the reason for refusal. What is not listed is
 * refused. Cleaning a mailto address is a separate step that refuses nothing and returns the
 * address to open.
 */
#include "shell/permissions.h"

#include <array>

#include <fmt/format.h>

namespace tessel::shell {
namespace {

using json::Json;

// Which argument check a command needs; none accepts any arguments.
enum class Scope { none, serviceSpawn, urlOpen };

struct Grant {
  std::string_view name;
  Command command;
  Scope scope;
};

// exit_app is the program's own command and always callable by the page; the rest are the
// facilities the page uses: the child process of the media service, the open dialog, the
// URL opener and the two window operations of its title bar.
constexpr std::array<Grant, 8> kGrants{{
    {"exit_app", Command::exitApp, Scope::none},
    {"spawn", Command::spawn, Scope::serviceSpawn},
    {"child-write", Command::childWrite, Scope::none},
    {"child-kill", Command::childKill, Scope::none},
    {"dialog-open", Command::dialogOpen, Scope::none},
    {"open-url", Command::openUrl, Scope::urlOpen},
    {"window-start-drag", Command::windowStartDrag, Scope::none},
    {"window-toggle-maximize", Command::windowToggleMaximize, Scope::none},
}};

// Exact, case-sensitive match. The pointer leads into the constant table, so it stays valid for
// the whole run.
const Grant* findGrant(std::string_view name) {
  for (const Grant& grant : kGrants) {
    if (grant.name == name) return &grant;
  }
  return nullptr;
}

// substr stops at the end of a shorter string, so one shorter than the prefix just compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> checkSpawn(const Json& args) {
  // The order matters: each key is looked up only once the value is known to be an object that has
  // it. The argument list is compared as a whole, so an extra, missing or differently typed
  // argument is refused.
  const bool allowed = args.is_object() && args.contains("program") && args["program"] == kServiceProgram &&
                       args.contains("args") && args["args"] == Json::array({"serve"});
  if (allowed) return std::nullopt;
  return fmt::format("spawn not allowed: only \"{}\" with the arguments [\"serve\"] may be started", kServiceProgram);
}

std::optional<std::string> checkUrlOpen(const Json& args) {
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) return "open-url needs a url";
  const std::string url = args["url"].get<std::string>();
  // A missing app and an explicit null are treated alike, as no particular application.
  const Json app = args.value("app", Json());
  if (app.is_null()) {
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
      if (startsWith(url, scheme)) return std::nullopt;
    }
    return "open-url not allowed: only http, https, mailto and tel addresses may be opened";
  }
  if (app == "Mail" && startsWith(url, "mailto:")) return std::nullopt;
  return "open-url not allowed: only mailto addresses may be opened with the application \"Mail\"";
}

// A header field name with its percent escapes decoded, in lower case.
std::string fieldName(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A broken or cut-off escape is kept as it stands, and decoding is done once. Lower-casing
    // comes after decoding, so "%42ody" also gives "body".
    if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

// Tells only which command a name stands for. It knows neither caller nor arguments, so it does
// not replace refusal.
std::optional<Command> pageCommand(std::string_view name) {
  const Grant* grant = findGrant(name);
  return grant ? std::optional(grant->command) : std::nullopt;
}

std::string mailtoForOpening(std::string_view url) {
  if (!startsWith(url, "mailto:")) return std::string(url);
  const std::size_t question = url.find('?');
  std::string out(url.substr(0, question));
  if (question == std::string_view::npos) return out.substr(0, out.find('#'));
  std::string_view fields = url.substr(question + 1);
  fields = fields.substr(0, fields.find('#'));
  // Becomes "&" once a field has been kept, so the first kept field gets the "?" even when others
  // were dropped before it.
  char separator = '?';
  while (!fields.empty()) {
    const std::size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    // The decoded name serves the comparison only. The field itself is appended still encoded,
    // because decoding "%26" in a body would create a new field.
    const std::string name = fieldName(field.substr(0, field.find('=')));
    if (name != "subject" && name != "body") continue;
    out += separator;
    out += field;
    separator = '&';
  }
  return out;
}

std::optional<std::string> refusal(std::string_view window, std::string_view origin, std::string_view command,
                                   const Json& args) {
  // Comes before the lookup, so another window or origin gets the same kind of answer for known
  // and unknown commands.
  if (window != kMainWindow || origin != kPageOrigin) {
    return fmt::format("{} not allowed: the calling page has no permissions", command);
  }
  if (const Grant* grant = findGrant(command)) {
    switch (grant->scope) {
      case Scope::none: return std::nullopt;
      case Scope::serviceSpawn: return checkSpawn(args);
      case Scope::urlOpen: return checkUrlOpen(args);
    }
  }
  return fmt::format("command {} not allowed", command);
}

}  // namespace tessel::shell
