#include "shell/app.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "platform/process/allocator.h"
#include "shell/asset-scope.h"
#include "shell/child-processes.h"
#include "shell/choice-record.h"
#include "shell/configuration.h"
#include "shell/file-server.h"
#include "shell/heic-rendition.h"
#include "shell/permissions.h"

extern "C" {
void tessel_page_register_resource(void);
void tessel_shell_register_resource(void);
}

namespace fs = std::filesystem;

namespace tessel::shell {
namespace {

using json::Json;

constexpr const char* kPageResources = "/com/orvane/tessel/page";
constexpr const char* kBootstrapResource = "/com/orvane/tessel/shell/bootstrap.js";
constexpr const char* kBridgeWorldResource = "/com/orvane/tessel/shell/bridge-world.js";
// The script world the message handler lives in. WebKit does not say which frame sent a
// message, so the handler is kept out of every frame's page scripts: only the shell's own
// script, injected into the top frame alone, can reach it.
constexpr const char* kBridgeWorld = "tessel";
// How long the media service gets to end by itself after SIGTERM.
constexpr auto kChildGrace = std::chrono::milliseconds(3000);

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectUnref>;

// One page request waiting for its answer; answers exactly once.
//
// WebKit reads an answer's value in the script context the messages arrive in, which it lets
// go after 10 s without messages and makes anew for the next. A value made in any other
// context is read across two virtual machines, and that state broke the shell in the middle
// of a run of answers or when WebKit let its context go. So an answer given while its message
// is being handled goes back at once, made in the message's own context. One that comes later
// (a dialog, a write to the service) cannot know that context is still WebKit's: its message
// is told "deferred" with a ticket at once, and the answer follows as a script run in the
// bridge's own world (bridge-world.js), which WebKit's own context never has to read.
class Reply {
 public:
  // Delivers a later answer: the ticket and {"value": ...} or {"error": "..."}.
  using Later = std::function<void(std::uint64_t ticket, const Json& answer)>;

  Reply(WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~Reply() {
    if (reply_ || later_) fail("the command was dropped");
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void value(const Json& v) {
    if (reply_) {
      answerNow({{"value", v}});
    } else if (later_) {
      std::exchange(later_, nullptr)(ticket_, {{"value", v}});
    }
  }
  void fail(const std::string& message) {
    if (reply_) {
      webkit_script_message_reply_return_error_message(reply_, message.c_str());
      release();
    } else if (later_) {
      std::exchange(later_, nullptr)(ticket_, {{"error", message}});
    }
  }
  // Once the message's handler has returned without answering: the answer will come
  // through `later` under `ticket`.
  void defer(std::uint64_t ticket, Later later) {
    if (!reply_) return;
    ticket_ = ticket;
    later_ = std::move(later);
    answerNow({{"deferred", ticket}});
  }

 private:
  void answerNow(const Json& answer) {
    const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    Owned<JSCValue> value(jsc_value_new_from_json(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
    release();
  }
  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    context_.reset();
  }
  WebKitScriptMessageReply* reply_;
  Owned<JSCContext> context_;
  std::uint64_t ticket_ = 0;
  Later later_;
};

// Runs `task` on the main loop, in the order posted (idle sources of one priority run
// first-in first-out).
void postToMain(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string contentTypeOf(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},     {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},       {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},    {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},     {".usdz", "model/vnd.usdz+zip"}, {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Moments of the start-up in wall-clock milliseconds, so a test build can set them beside
// the page's own clock (performance.timeOrigin). Written on the main thread only.
std::vector<std::pair<std::string, double>>& startupMarks() {
  static std::vector<std::pair<std::string, double>> marks;
  return marks;
}
void markStartup(const char* name) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  startupMarks().emplace_back(name, static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
}

// True when GL here can only be Mesa's software rasteriser: no GPU render node this user may
// open (WebKit's web process draws through one), or software forced.
bool onlySoftwareGl() {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::strcmp(forced, "0") != 0) return true;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") && access(entry.path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

// Where GL is only llvmpipe, WebKit's GPU painting costs more than painting on the processor
// (at start-up about twice the processor time, its shaders compiled by LLVM before the first
// frames), so the web view's process paints on the processor. It still composites, though
// compositing on llvmpipe costs processor time too: a web view that does not hands each video
// frame to the page's main thread to draw and holds the player's thread until it is drawn,
// and a pause or seek asked on the main thread meanwhile waits for that thread. The page's
// process then deadlocked, its window never answering again, as videos were played, paused
// and sought, within minutes even on a quiet machine. Set before the first web process
// starts, which inherits it.
void paintOnTheProcessorWhereGlIsSoftware() {
  if (onlySoftwareGl()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

// The web view's processes decode and draw the page's videos on threads of their own, each
// frame a block of megabytes, and glibc's allocator keeps what such threads free once the first
// large block has gone (see platform/process/allocator.h): over a long session the page's
// process came to hold the most its players had ever needed at once. The setting that makes
// freed large blocks leave goes to them through the environment, set before the first of them
// starts, and kept there: WebKit may start more of them at any time. The service sets it for
// itself, and what the window opens for the person (a mail application, a browser) is none of
// the window's: both get back the value the shell was started with, which this returns (none
// when it was unset).
std::optional<std::string> returnLargeBlocksInChildren() {
  const char* given = std::getenv("GLIBC_TUNABLES");
  std::optional<std::string> original = given ? std::optional<std::string>(given) : std::nullopt;
  setenv("GLIBC_TUNABLES", process::tunablesReturningLargeBlocks(given).c_str(), 1);
  return original;
}

// Where no session message bus runs and none can be started (no DBUS_SESSION_BUS_ADDRESS, no
// bus socket in XDG_RUNTIME_DIR, no dbus-launch, as under a bare X server), GLib tries to
// start one on every connection. The web view's process connects from its main thread as
// videos start, stop and seek, and each try forks that process, which its size makes cost
// up to a second: every pass of the stage preview then stood still at its start. The address
// is set to where the user's bus would be, so a connection fails at once; a bus started there
// later is still found.
void avoidSessionBusLaunches() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path bus = runtime && *runtime == '/' ? fs::path(runtime) / "bus" : fs::path("/run/user") / std::to_string(getuid()) / "bus";
  std::error_code ec;
  if (fs::exists(bus, ec)) return;
  if (char* launcher = g_find_program_in_path("dbus-launch")) {
    g_free(launcher);
    return;
  }
  gchar* escaped = g_dbus_address_escape_value(bus.c_str());
  setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + escaped).c_str(), 0);
  g_free(escaped);
}

fs::path serviceProgram() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without the shell's own place, a bare "kestrel" would be whatever lies in the folder
  // the shell was started from.
  if (ec || !self.is_absolute()) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot find where pantile is installed");
  }
  return self.parent_path() / std::string(kServiceProgram);
}

class Shell {
 public:
  Shell(Configuration config, RunOptions options, std::optional<std::string> personTunables)
      : config_(std::move(config)), options_(std::move(options)), personTunables_(std::move(personTunables)) {}

  int run() {
    // HEIC covers reach the page as JPEG renditions; the export keeps reading the originals.
    covers_ = std::make_unique<HeicRenditions>(paths::cachesDirectory() / "Tessel" / "CoverRenditions");
    // What the person chose in earlier runs stays servable; new choices join as they pass
    // through the dialogs and the drop handler.
    choices_ = std::make_shared<ChoiceRecord>(config_.choiceRecordFile);
    files_ = std::make_unique<FileServer>(
        AssetScope(config_.assetRoots, choices_), kPageOrigin.data(),
        Rendition{HeicRenditions::wants, [this](int fd, const struct stat& st, const fs::path& p) { return covers_->jpegFor(fd, st, p); },
                  "image/jpeg"});
    markStartup("file-server");
    children_ = std::make_unique<ChildProcesses>(postToMain, [this](const ChildEvent& e) { childEvent(e); });
    csp_ = contentSecurityPolicy("http://127.0.0.1:" + std::to_string(files_->port()));
    createWindow();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(sig, [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->quit();
        return G_SOURCE_CONTINUE;
      }, this);
    }
    if (options_.testCommands) startStdinReader();
    gtk_main();
    finish();
    return 0;
  }

 private:
  void quit() {
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
    // Inside a loop of its own (a dialog's, such as the file chooser's error box) the event
    // loop cannot return until that loop ends, which may be never: the exit sequence runs here.
    if (g_main_depth() > 1) {
      finish();
      std::_Exit(0);
    }
  }

  // The exit sequence: the media service and its children stopped, the output flushed.
  void finish() {
    children_->stopAll(kChildGrace);
    std::fflush(stdout);
  }

  // ---- the window ------------------------------------------------------------------

  void createWindow() {
    const WindowSettings& w = config_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "tessel-main");
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    // The page runs under the title bar and draws its own; an empty, hidden title bar
    // keeps the window's own frame but shows no title.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(titlebar, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), titlebar);
    g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](Shell* self) { self->quit(); }), this);

    // The page starts loading before the window is built and shown: the web process starts
    // up meanwhile (the longest part of the start).
    createWebView();
    webkit_web_view_load_uri(view_, (std::string(kPageBase) + config_.window.page).c_str());
    markStartup("web-view");
    GtkWidget* overlay = gtk_overlay_new();
    // The minimum belongs to the page, not to the window: GTK adds whatever frame the window
    // draws around it to the size hint it gives the window manager.
    gtk_widget_set_size_request(overlay, w.minWidth, w.minHeight);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), windowButtons());
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(window_);
    markStartup("window-shown");
  }

  GtkWidget* windowButtons() {
    // The window is the page's ink colour from its first frame, so nothing light shows before
    // the page paints. Without a compositor GTK draws a solid frame instead of a shadow, light
    // in the default theme: here it keeps its width (it is where the window is resized) but
    // takes the page's colour.
    static const char* css =
        "window.tessel-main, window.tessel-main > overlay { background-color: #11100e; }"
        "window.tessel-main.solid-csd decoration, window.tessel-main.solid-csd decoration:backdrop {"
        " background-color: #11100e; border: 1px solid #11100e; box-shadow: none; }"
        ".tessel-window-button { min-width: 14px; min-height: 14px; padding: 3px; margin: 0; border: none;"
        " border-radius: 999px; box-shadow: none; background: rgba(255,255,255,0.10); color: rgba(255,255,255,0.72);"
        " -gtk-icon-shadow: none; }"
        ".tessel-window-button:hover { background: rgba(255,255,255,0.24); color: #fff; }"
        ".tessel-window-button.close:hover { background: #d9534a; }";
    Owned<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, config_.window.buttonsX);
    gtk_widget_set_margin_top(box, (config_.window.titleBarHeight - 20) / 2);
    struct Button {
      const char* icon;
      const char* style;
      void (*action)(GtkButton*, gpointer);
    } buttons[] = {
        {"window-close-symbolic", "close", [](GtkButton*, gpointer s) { gtk_window_close(GTK_WINDOW(static_cast<Shell*>(s)->window_)); }},
        {"window-minimize-symbolic", "minimize", [](GtkButton*, gpointer s) { gtk_window_iconify(GTK_WINDOW(static_cast<Shell*>(s)->window_)); }},
        {"window-maximize-symbolic", "maximize", [](GtkButton*, gpointer s) { static_cast<Shell*>(s)->toggleMaximize(); }},
    };
    for (const Button& b : buttons) {
      GtkWidget* button = gtk_button_new_from_icon_name(b.icon, GTK_ICON_SIZE_MENU);
      gtk_widget_set_can_focus(button, FALSE);
      GtkStyleContext* style = gtk_widget_get_style_context(button);
      gtk_style_context_add_class(style, "tessel-window-button");
      gtk_style_context_add_class(style, b.style);
      g_signal_connect(button, "clicked", G_CALLBACK(b.action), this);
      gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    }
    return box;
  }

  void toggleMaximize() {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
  }

  // ---- the web view ------------------------------------------------------------------

  void createWebView() {
    // The page's stored library names the person's clips: only they may read it.
    for (const fs::path& dir : {config_.webDataDirectory, config_.webCacheDirectory}) {
      try {
        paths::createPrivateDirectories(dir);
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "pantile: %s\n", e.what());
      }
    }
    Owned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", config_.webDataDirectory.c_str(), "base-cache-directory", config_.webCacheDirectory.c_str(),
        nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(data.get());
    webkit_web_context_register_uri_scheme(
        context_, kPageScheme, [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->servePage(r); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    addUserScripts(content);
    g_signal_connect(content, "script-message-with-reply-received::tessel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, Shell* self) {
                       self->command(message, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessel", kBridgeWorld);

    // The stage preview plays by itself after a layout change, with sound when a slot has it.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Plain pixels behind the page until its first paint, in the page's ink colour.
    GdkRGBA ink{0x11 / 255.0, 0x10 / 255.0, 0x0e / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &ink);

    // window.close() from the page (its fallback when exit_app fails) quits like exit_app.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(+[](Shell* self) { self->quit(); }), this);
    // The page's own process can end under it (a crash, the memory limit); the log says so,
    // since the window alone would only show a page that no longer answers.
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       std::fprintf(stderr, "pantile: the page's process ended (%s)\n",
                                    reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                                         : "ended by the shell");
                     }),
                     nullptr);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                       std::fprintf(stderr, "pantile: the page %s\n",
                                    webkit_web_view_get_is_web_process_responsive(view) ? "answers again" : "stopped answering");
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Shell* self) {
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         markStartup("load-committed");
                         self->pageCommitted();
                       }
                       if (event == WEBKIT_LOAD_FINISHED) markStartup("load-finished");
                     }),
                     this);
    // The web engine's own menu (Back, Forward, Stop, Reload) is no part of this window: the
    // page opens its own menus where it has any.
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, Shell* self) {
                       return self->contextMenu(menu, hit);
                     }),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, Shell* self) {
                       return self->decidePolicy(d, t);
                     }),
                     this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, Shell* self) {
                       self->rememberPress(e);
                       self->holdTooltips(false, std::nullopt, std::pair{e->x_root, e->y_root});
                       return FALSE;
                     }),
                     this);
    // WebKit learns the element under the pointer (and so its tooltip) only from pointer
    // moves, answered by the web process in its own time. After a click, or a drop during
    // which it saw no moves, GTK would show the tooltip of what lay there before (over the
    // menu the click opened, beside the card list the drop changed), so tooltips wait until
    // the page has seen the pointer move again (bridge-world.js says so). None comes while a
    // button is down either: what lies under a drag is only passed over, and its tooltip
    // would cover what the drag carries and where it goes.
    g_signal_connect(view_, "query-tooltip", G_CALLBACK(+[](GtkWidget* widget, int, int, gboolean, GtkTooltip*, Shell* self) {
                       if (!self->tooltipsHeld_ && !buttonDown(widget)) return FALSE;
                       g_signal_stop_emission_by_name(widget, "query-tooltip");
                       return FALSE;
                     }),
                     this);
    // A scroll moves the page under a still pointer: the tooltip shown named what lay there
    // before, and WebKit would name what scrolled in without the pointer moving. The page
    // waits for the pointer to leave the point it stood at.
    g_signal_connect(view_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, Shell* self) {
                       self->holdTooltips(false, std::pair{e->x_root, e->y_root});
                       return FALSE;
                     }),
                     this);
    // A drag ends where the pointer was let go, as a click does: tooltips wait until it moves on.
    g_signal_connect(view_, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, Shell* self) {
                       self->forgetPress();
                       self->holdTooltips(false, std::pair{e->x_root, e->y_root});
                       return FALSE;
                     }),
                     this);
    // Files dropped onto the window: WebKit receives the data while the drag moves and
    // uses it on drop, so the paths are kept per drag and sent to the page on the drop.
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int, int, GtkSelectionData* data, guint, guint, Shell* self) {
                       self->dragDataReceived(c, data);
                     }),
                     this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint, Shell* self) {
                       self->holdTooltips(true);
                       self->dropped(c, x, y);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, Shell* self) {
                       self->holdTooltips(true);
                       self->emit("file-drop", {{"kind", "leave"}, {"paths", Json::array()}});
                     }),
                     this);
  }

  static std::string resourceText(const char* path) {
    GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    g_assert(bytes);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
  }

  void addUserScripts(WebKitUserContentManager* content) {
    std::string source = resourceText(kBootstrapResource);
    const std::string placeholder = "__TESSEL_ASSET_BASE__";
    source.replace(source.find(placeholder), placeholder.size(), Json(files_->base()).dump());
    const std::string software = "__TESSEL_SOFTWARE_GL__";
    source.replace(source.find(software), software.size(), onlySoftwareGl() ? "true" : "false");
    const char* allow[] = {"tessel://app/*", nullptr};
    WebKitUserScript* bootstrap = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bootstrap);
    webkit_user_script_unref(bootstrap);
    const std::string worldSource = resourceText(kBridgeWorldResource);
    WebKitUserScript* world = webkit_user_script_new_for_world(worldSource.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow,
                                                               nullptr);
    webkit_user_content_manager_add_script(content, world);
    webkit_user_script_unref(world);
    if (!options_.probeScript.empty()) {
      WebKitUserScript* probe = webkit_user_script_new(options_.probeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
      webkit_user_content_manager_add_script(content, probe);
      webkit_user_script_unref(probe);
    }
  }

  // tessel://app/<path>: the embedded page files. A path that names no file shows the
  // page itself, so the page's own routes survive a reload.
  void servePage(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    GBytes* bytes = nullptr;
    std::string found;
    if (uri.rfind(kPageBase, 0) == 0 && rawPath) {
      std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(rawPath, "/"), &g_free);
      std::string path = decoded ? decoded.get() : "/";
      for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        bytes = g_resources_lookup_data((kPageResources + candidate).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (bytes) {
          found = candidate;
          break;
        }
      }
    }
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    std::string type = contentTypeOf(found);
    if (type.starts_with("text/")) type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (found.ends_with(".html")) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The window shows the page and nothing else: no outside pages, no dropped files.
      if (!uri || std::string(uri).rfind(kPageBase, 0) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Hides a tooltip that shows and keeps new ones back until the page reports a pointer move
  // (see the "query-tooltip" handler). A drop comes with no press the page would see, so
  // the page is told to wait for a move; a scroll may reach WebKit without a wheel event of
  // the page's, so the page is told where the pointer stands and waits for it to leave.
  // `pressedAt` is where a press held them (see releaseTooltips).
  void holdTooltips(bool dropped = false, std::optional<std::pair<double, double>> pointer = std::nullopt,
                    std::optional<std::pair<double, double>> pressedAt = std::nullopt) {
    tooltipsHeld_ = true;
    tooltipsHeldAt_ = pressedAt ? pressedAt : pointer;
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(view_));
    if (dropped || pointer) {
      const std::string awaitMove = "globalThis.__tesselAwaitMove && globalThis.__tesselAwaitMove(" +
                                    (pointer ? std::to_string(std::lround(pointer->first)) + "," + std::to_string(std::lround(pointer->second)) : std::string()) + ")";
      webkit_web_view_evaluate_javascript(view_, awaitMove.c_str(), -1, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // The page saw the pointer move to `at` (screen coordinates): WebKit's tooltip now belongs
  // to where it is. Its new text follows this message; the query waits until that is in.
  // The message of a move that came just before a press (onto a card, then a secondary click
  // at once) arrives after the press held the tooltips: a move to the very point pressed is
  // that earlier one, never a move since, and releasing for it would show the card's tooltip
  // over the menu the click opened. The page waits for the next move itself.
  void releaseTooltips(std::optional<std::pair<double, double>> at) {
    if (!tooltipsHeld_) return;
    if (at && tooltipsHeldAt_ && std::abs(at->first - tooltipsHeldAt_->first) < 1 && std::abs(at->second - tooltipsHeldAt_->second) < 1) return;
    tooltipsHeld_ = false;
    tooltipsHeldAt_.reset();
    g_idle_add_full(G_PRIORITY_LOW, +[](gpointer view) -> gboolean {
      gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));
      return G_SOURCE_REMOVE;
    }, g_object_ref(view_), g_object_unref);
  }

  // Whether a pointer button is held down over the window (a press or a drag of the page's).
  static bool buttonDown(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    if (!window || !pointer) return false;
    GdkModifierType state{};
    gdk_window_get_device_position(window, pointer, nullptr, nullptr, &state);
    return (state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  }

  void rememberPress(GdkEventButton* event) {
    forgetPress();
    if (event->type == GDK_BUTTON_PRESS) lastPress_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  void forgetPress() {
    if (lastPress_) gdk_event_free(lastPress_);
    lastPress_ = nullptr;
  }

  void dragDataReceived(GdkDragContext* context, GtkSelectionData* data) {
    if (gtk_selection_data_get_length(data) < 0) return;
    GdkAtom target = gtk_selection_data_get_target(data);
    if (target != gdk_atom_intern_static_string("text/uri-list")) return;
    if (dropContext_ != context) {
      dropContext_ = context;
      dropPaths_.clear();
    }
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
    const bool entering = dropPaths_.empty() && !paths.empty();
    dropPaths_ = std::move(paths);
    if (entering) emit("file-drop", {{"kind", "enter"}, {"paths", dropPaths_}});
  }

  // The drop point lets the page give a dropped picture to the cell under it. The dropped
  // files become servable before the page hears of them (the page imports files, not folders).
  void dropped(GdkDragContext* context, int x, int y) {
    if (context == dropContext_ && !dropPaths_.empty()) {
      std::vector<fs::path> files;
      for (const std::string& p : dropPaths_) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) files.emplace_back(p);
      }
      choices_->grant(files);
      emit("file-drop", {{"kind", "drop"}, {"paths", dropPaths_}, {"x", x}, {"y", y}});
    }
    dropContext_ = nullptr;
    dropPaths_.clear();
  }

  // ---- events to the page ----------------------------------------------------------

  void emit(const std::string& event, const Json& payload) {
    // JSON text is a JavaScript expression, so the values go in as literals.
    const std::string script = "window.__tesselBridge&&window.__tesselBridge.__emit(" + Json(event).dump() + "," +
                               payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void childEvent(const ChildEvent& e) {
    if (quitting_) return;
    switch (e.kind) {
      case ChildEvent::Kind::stdoutLine:
      case ChildEvent::Kind::stderrLine: {
        std::unique_ptr<char, decltype(&g_free)> line(g_utf8_make_valid(e.line.data(), static_cast<gssize>(e.line.size())), &g_free);
        emit(e.kind == ChildEvent::Kind::stdoutLine ? "child-stdout" : "child-stderr", {{"pid", e.pid}, {"line", line.get()}});
        break;
      }
      case ChildEvent::Kind::exited:
        emit("child-exit", {{"pid", e.pid},
                            {"code", e.code ? Json(*e.code) : Json()},
                            {"signal", e.signal ? Json(*e.signal) : Json()}});
        break;
    }
  }

  // ---- page loads and menus -------------------------------------------------------

  // What the engine may show of its menu: nothing, but in a text field its editing commands.
  // True keeps the menu from showing.
  gboolean contextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    static constexpr std::pair<WebKitContextMenuAction, const char*> kEditing[] = {
        {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
        {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
    };
    Json kept = Json::array();
    if (webkit_hit_test_result_context_is_editable(hit)) {
      std::vector<WebKitContextMenuItem*> others;
      for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(i->data);
        const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        auto editing = std::find_if(std::begin(kEditing), std::end(kEditing), [action](const auto& e) { return e.first == action; });
        if (editing == std::end(kEditing)) {
          others.push_back(item);
        } else {
          kept.push_back(editing->second);
        }
      }
      for (WebKitContextMenuItem* item : others) webkit_context_menu_remove(menu, item);
    }
    // Test builds tell the page what the person was offered, which the screen alone does not.
    if (options_.testCommands) emit("test-context-menu", {{"items", kept}});
    return kept.empty();
  }

  // A new page load has committed (a reload, the page's own navigation): what belonged to the
  // page before goes with it. Its media service ends as at exit (SIGTERM, SIGKILL after the
  // grace period; the service ends its own children), and the new page's service starts once
  // the old one is gone, so the window never has two. Answers owed to the old page are not
  // carried over.
  void pageCommitted() {
    ++page_;
    // Drops the waiting answers: their pages are gone.
    spawnsWaiting_.clear();
    lineWaiters_.clear();
    ++retiring_;
    children_->retireAll(kChildGrace, [this] {
      if (--retiring_ == 0) {
        auto waiting = std::move(spawnsWaiting_);
        spawnsWaiting_.clear();
        for (const auto& reply : waiting) spawnService(reply);
      }
    });
    // A dialog the old page opened answers nobody. It is closed unless a loop of its own runs
    // (its error box, say), which closing it would pull the ground from under; then it stays
    // until the person closes it, and what is chosen in it is not taken.
    if (g_main_depth() <= 1) {
      auto open = dialogs_;
      for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
    }
    // A drag over the window is announced again to the new page.
    dropContext_ = nullptr;
    dropPaths_.clear();
  }

  // The service sets its allocator itself; what it opens for the person, and the shell its
  // update installer starts again, keep the GLIBC_TUNABLES the shell was started with.
  void spawnService(const std::shared_ptr<Reply>& reply) {
    try {
      reply->value({{"pid", children_->spawn(serviceProgram().string(), {"serve"}, {{"GLIBC_TUNABLES", personTunables_}})}});
    } catch (const std::exception& e) {
      reply->fail(std::string("spawn failed: ") + e.what());
    }
  }

  // ---- commands from the page ------------------------------------------------------

  void command(JSCValue* message, WebKitScriptMessageReply* rawReply) {
    auto reply = std::make_shared<Reply>(rawReply, message);
    handle(message, reply);
    reply->defer(++tickets_, [this, page = page_](std::uint64_t ticket, const Json& answer) {
      // An old page's answers are nobody's; after the exit sequence began there is no page.
      if (quitting_ || page != page_) return;
      const std::string script = "globalThis.__tesselSettle&&globalThis.__tesselSettle(" + std::to_string(ticket) + "," +
                                 answer.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

  void handle(JSCValue* message, const std::shared_ptr<Reply>& reply) {
    Json request;
    {
      std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_json(message, 0), &g_free);
      try {
        request = text ? json::parse(text.get()) : Json();
      } catch (const std::exception&) {
        request = Json();
      }
    }
    if (request.is_object() && request.contains("pointerMoved") && !request.contains("cmd")) {
      // From the bridge's own world only: the page's commands always carry a name.
      std::optional<std::pair<double, double>> at;
      if (const auto& point = request["at"]; point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number()) {
        at = std::pair{point[0].get<double>(), point[1].get<double>()};
      }
      releaseTooltips(at);
      reply->value(nullptr);
      return;
    }
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      reply->fail("a command needs a name");
      return;
    }
    const std::string name = request["cmd"].get<std::string>();
    const Json args = request.value("args", Json::object());
    if (options_.testCommands && testCommand(name, args, reply)) return;

    const char* uri = webkit_web_view_get_uri(view_);
    const std::string origin = uri && std::string(uri).rfind(kPageBase, 0) == 0 ? std::string(kPageOrigin) : std::string(uri ? uri : "");
    if (auto refused = refusal(config_.window.label, origin, name, args)) {
      reply->fail(*refused);
      return;
    }
    try {
      dispatch(pageCommand(name).value(), args, reply);
    } catch (const std::exception& e) {
      reply->fail(name + " failed: " + e.what());
    }
  }

  // A case for each command of the permission table (the compiler names a missing one).
  void dispatch(Command command, const Json& args, const std::shared_ptr<Reply>& reply) {
    switch (command) {
      case Command::exitApp:
        reply->value(nullptr);
        // Answered first; the loop then runs the exit sequence.
        postToMain([this] { quit(); });
        return;
      case Command::spawn:
        // While the previous page's service is ending, the new one waits for it.
        if (retiring_ > 0) {
          spawnsWaiting_.push_back(reply);
        } else {
          spawnService(reply);
        }
        return;
      case Command::childWrite: {
        const auto pid = json::required<pid_t>(args, "pid");
        auto data = json::required<std::string>(args, "data");
        bool queued = children_->write(pid, std::move(data), [reply, pid](std::string error) {
          if (error.empty()) {
            reply->value(nullptr);
          } else {
            reply->fail("cannot write to child " + std::to_string(pid) + ": " + error);
          }
        });
        if (!queued) reply->fail("no running child with pid " + std::to_string(pid));
        return;
      }
      case Command::childKill: {
        const auto pid = json::required<pid_t>(args, "pid");
        if (children_->kill(pid)) {
          reply->value(nullptr);
        } else {
          reply->fail("no running child with pid " + std::to_string(pid));
        }
        return;
      }
      case Command::dialogOpen:
        openDialog(args, reply);
        return;
      case Command::openUrl:
        openUrl(json::required<std::string>(args, "url"), reply);
        return;
      case Command::windowStartDrag: {
        if (!lastPress_) {
          reply->fail("window-start-drag needs a held mouse button");
          return;
        }
        const GdkEventButton& press = lastPress_->button;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button),
                                   static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
        forgetPress();
        reply->value(nullptr);
        return;
      }
      case Command::windowToggleMaximize:
        toggleMaximize();
        reply->value(nullptr);
        return;
    }
  }

  // The open dialog, for files or one folder. What the person chooses here becomes servable
  // (ChoiceRecord) before the page gets the paths. A dialog opens in the folder last chosen
  // in it, or that the files last chosen in it lie in (else Pictures, else home), rather than
  // on recent files; a folder path typed into a folder dialog's location field is chosen by
  // Return.
  void openDialog(const Json& args, const std::shared_ptr<Reply>& reply) {
    const bool directory = json::lenient<bool>(args, "directory", false);
    const bool multiple = json::lenient<bool>(args, "multiple", false);
    const std::string title = json::lenient<std::string>(args, "title", "");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(window_), directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", directory ? "_Select" : "_Open"),
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (options_.testCommands) {
      // Test builds say where the dialog opened, which the screen alone does not tell.
      g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(reportDialog), nullptr);
    }
    const fs::path start = startFolder(title);
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    if (directory) {
      g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget* d, GdkEventKey* e, gpointer) -> gboolean {
                         return chooseTypedFolder(GTK_DIALOG(d), e);
                       }),
                       nullptr);
    }
    if (args.contains("filters") && args["filters"].is_array() && !directory) {
      for (const Json& f : args["filters"]) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, json::lenient<std::string>(f, "name", "").c_str());
        for (const Json& ext : f.value("extensions", Json::array())) {
          if (!ext.is_string()) continue;
          // Extensions match in any letter case ("*.[mM][oO][vV]").
          std::string pattern = "*.";
          for (char c : ext.get<std::string>()) {
            if (g_ascii_isalpha(c)) {
              pattern += '[';
              pattern += g_ascii_tolower(c);
              pattern += g_ascii_toupper(c);
              pattern += ']';
            } else if (c == '*') {
              pattern += '*';
            } else {
              pattern += c;
            }
          }
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    struct Pending {
      Shell* shell;
      std::shared_ptr<Reply> reply;
      std::string title;
      bool directory;
      unsigned page;
    };
    g_object_set_data_full(G_OBJECT(dialog), "tessel-pending", new Pending{this, reply, title, directory, page_},
                           [](gpointer p) { delete static_cast<Pending*>(p); });
    dialogs_.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, Shell* self) { std::erase(self->dialogs_, d); }), this);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                       auto& pending = *static_cast<Pending*>(g_object_get_data(G_OBJECT(d), "tessel-pending"));
                       if (pending.page != pending.shell->page_) {
                         // Opened by a page that has gone.
                       } else if (response != GTK_RESPONSE_ACCEPT) {
                         pending.reply->value(nullptr);
                       } else {
                         std::vector<fs::path> chosen;
                         if (const char* typed = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "tessel-typed"))) {
                           chosen.emplace_back(typed);
                         } else {
                           GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                           for (GSList* n = names; n; n = n->next) {
                             chosen.emplace_back(static_cast<char*>(n->data));
                             g_free(n->data);
                           }
                           g_slist_free(names);
                         }
                         pending.shell->choices_->grant(chosen);
                         if (!chosen.empty()) {
                           const fs::path folder = pending.directory ? chosen.front() : chosen.front().parent_path();
                           pending.shell->choices_->rememberFolder(pending.title, folder);
                         }
                         Json paths = Json::array();
                         for (const fs::path& p : chosen) paths.push_back(p.string());
                         pending.reply->value(paths);
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
  }

  // The first folder the dialog shows (it shows it once it has read it); a dialog on recent
  // files shows none.
  static void reportDialog(GtkWidget* dialog, gpointer) {
    if (g_object_get_data(G_OBJECT(dialog), "tessel-reported")) return;
    g_object_set_data(G_OBJECT(dialog), "tessel-reported", dialog);
    std::unique_ptr<char, decltype(&g_free)> folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)), &g_free);
    const Json line{{"kind", "dialog"}, {"title", gtk_window_get_title(GTK_WINDOW(dialog))}, {"folder", folder ? Json(folder.get()) : Json()}};
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }

  fs::path startFolder(const std::string& title) const {
    if (auto last = choices_->lastFolder(title)) return *last;
    const char* home = g_get_home_dir();
    std::error_code ec;
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); pictures && fs::is_directory(pictures, ec)) return pictures;
    if (home && fs::is_directory(fs::path(home) / "Pictures", ec)) return fs::path(home) / "Pictures";
    return home ? fs::path(home) : fs::path("/");
  }

  // Return in a folder dialog's location field: GTK only opens a typed folder; the person
  // meant to choose it. A typed name is taken from the folder shown, "~" is the home folder.
  static gboolean chooseTypedFolder(GtkDialog* dialog, GdkEventKey* event) {
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter) return FALSE;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (!focus || !GTK_IS_ENTRY(focus)) return FALSE;
    std::string text = gtk_entry_get_text(GTK_ENTRY(focus));
    if (text.empty()) return FALSE;
    fs::path typed;
    if (text == "~" || text.starts_with("~/")) {
      typed = fs::path(g_get_home_dir()) / text.substr(std::min<std::size_t>(text.size(), 2));
    } else if (text.front() == '/') {
      typed = text;
    } else {
      std::unique_ptr<char, decltype(&g_free)> shown(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)), &g_free);
      if (!shown) return FALSE;
      typed = fs::path(shown.get()) / text;
    }
    std::error_code ec;
    if (!fs::is_directory(typed, ec)) return FALSE;
    typed = typed.lexically_normal();
    if (typed.has_filename() == false && typed != "/") typed = typed.parent_path();
    g_object_set_data_full(G_OBJECT(dialog), "tessel-typed", g_strdup(typed.c_str()), g_free);
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    return TRUE;
  }

  void openUrl(const std::string& requested, const std::shared_ptr<Reply>& reply) {
    // "Mail" means the user's mail application, which is the default handler of mailto:
    // addresses (the permission table allows it for those only).
    const std::string url = mailtoForOpening(requested);
    auto* pending = new std::shared_ptr<Reply>(reply);
    // The person's application gets the person's GLIBC_TUNABLES, not the web view's.
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(window_));
    if (personTunables_) {
      g_app_launch_context_setenv(G_APP_LAUNCH_CONTEXT(context), "GLIBC_TUNABLES", personTunables_->c_str());
    } else {
      g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(context), "GLIBC_TUNABLES");
    }
    g_app_info_launch_default_for_uri_async(
        url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*r)->value(nullptr);
          } else {
            (*r)->fail(std::string("cannot open the address: ") + (error ? error->message : "unknown error"));
            g_clear_error(&error);
          }
        },
        pending);
    g_object_unref(context);
  }

  // ---- test builds -----------------------------------------------------------------

  bool testCommand(const std::string& name, const Json& args, const std::shared_ptr<Reply>& reply) {
    if (name == "test-report") {
      std::cout << args.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
      reply->value(nullptr);
      return true;
    }
    if (name == "test-resize-window") {
      // As a person dragging the window's corner would ask for it; GTK keeps to the hints.
      gtk_window_resize(GTK_WINDOW(window_), json::required<int>(args, "width"), json::required<int>(args, "height"));
      reply->value(nullptr);
      return true;
    }
    if (name == "test-reload") {
      // The engine's own reload, the road its menu's Reload took.
      reply->value(nullptr);
      webkit_web_view_reload(view_);
      return true;
    }
    if (name == "test-startup-marks") {
      Json marks = Json::array();
      for (const auto& [mark, ms] : startupMarks()) marks.push_back({{"name", mark}, {"ms", ms}});
      reply->value(marks);
      return true;
    }
    if (name == "test-wait-line") {
      if (!stdinLines_.empty()) {
        reply->value(stdinLines_.front());
        stdinLines_.pop_front();
      } else {
        lineWaiters_.push_back(reply);
      }
      return true;
    }
    return false;
  }

  void startStdinReader() {
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        postToMain([this, line] {
          if (!lineWaiters_.empty()) {
            lineWaiters_.front()->value(line);
            lineWaiters_.pop_front();
          } else {
            stdinLines_.push_back(line);
          }
        });
      }
    }).detach();
  }

  Configuration config_;
  RunOptions options_;
  // GLIBC_TUNABLES as the shell was started with it (none when unset).
  std::optional<std::string> personTunables_;
  // Before every member that holds answers: a later answer reads these, up to the last.
  bool quitting_ = false;
  unsigned page_ = 0;          // counts committed page loads
  std::uint64_t tickets_ = 0;  // of answers that come later, never reused
  std::string csp_;
  std::unique_ptr<HeicRenditions> covers_;  // outlives the server that calls it
  std::shared_ptr<ChoiceRecord> choices_;
  std::unique_ptr<FileServer> files_;
  std::unique_ptr<ChildProcesses> children_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkEvent* lastPress_ = nullptr;
  bool tooltipsHeld_ = false;
  std::optional<std::pair<double, double>> tooltipsHeldAt_;
  GdkDragContext* dropContext_ = nullptr;
  std::vector<std::string> dropPaths_;
  std::deque<std::string> stdinLines_;
  std::deque<std::shared_ptr<Reply>> lineWaiters_;
  int retiring_ = 0;     // earlier pages' services still ending
  std::vector<std::shared_ptr<Reply>> spawnsWaiting_;  // the current page's, until those have ended
  std::vector<GtkWidget*> dialogs_;                    // open dialogs
};

// Builds the context on its own thread with an 8 MiB stack.
Configuration buildContextOnLargeStack() {
  struct Job {
    Configuration result;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result = buildConfiguration();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "pantile: building the application context failed: %s\n", e.what());
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
  return std::move(job.result);
}

}  // namespace

int runShell(const RunOptions& options) {
  g_set_prgname("pantile");
  g_set_application_name("Tessel");
  tessel_page_register_resource();
  tessel_shell_register_resource();
  markStartup("main");
  Configuration config = buildContextOnLargeStack();
  markStartup("context");
  avoidSessionBusLaunches();
  paintOnTheProcessorWhereGlIsSoftware();
  std::optional<std::string> personTunables = returnLargeBlocksInChildren();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Tessel: cannot open the display\n");
    std::abort();
  }
  markStartup("gtk");
  try {
    Shell shell(std::move(config), options, std::move(personTunables));
    return shell.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Tessel: %s\n", e.what());
    std::abort();
  }
}

void run() { std::exit(runShell(RunOptions{})); }

}  // namespace tessel::shell
