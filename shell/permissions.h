// The permission table: which native commands the page may call, and with what.
//
// The table names each command once: the window dispatches by the `Command` it maps the
// name to, so a command cannot be callable without a grant or granted without a handler.
// Every command the page sends through the bridge is checked here before it runs. Only
// the window "main" showing the page's own origin is granted anything; a command the
// table does not name is refused, and scoped commands are tested against their scope
// (the child process may only be the media service started with exactly ["serve"];
// URLs are opened only for the listed schemes). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace tessel::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPageOrigin = "tessel://app";
// The one program the page may start, resolved beside the pantile executable.
inline constexpr std::string_view kServiceProgram = "kestrel";

enum class Command {
  exitApp,
  spawn,
  childWrite,
  childKill,
  dialogOpen,
  openUrl,
  windowStartDrag,
  windowToggleMaximize,
};

// The command the table names `name`; nullopt for a name it does not know.
std::optional<Command> pageCommand(std::string_view name);

// nullopt when `command` with `args` may run for a page of `origin` in `window`;
// otherwise the text the page's call fails with.
std::optional<std::string> refusal(std::string_view window, std::string_view origin, std::string_view command,
                                   const json::Json& args);

// A mailto: address as it is handed to the mail application: the addresses, and of its
// header fields only "subject" and "body" (some mail applications attach the files an
// "attach" field names). Other addresses come back unchanged.
std::string mailtoForOpening(std::string_view url);

}  // namespace tessel::shell
