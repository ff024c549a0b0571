/*
 * Turns a path into a file URI and has the desktop show it, first through a D-Bus call that
 * selects the item, then by launching the default folder application on its parent folder. Each
 * helper reports failure as false, which lets revealInFileManager fall through to the second way.
 * The small owner types release GLib objects, strings and errors on the early returns too.
 */
#include "service/generation/file-manager.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace kestrel {

namespace {

constexpr int kCallTimeoutMs = 3000;

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
};

// g_filename_to_uri takes only absolute paths, so a relative one is joined to the working
// directory. Normalizing is purely textual: /a/b/../c becomes /a/c without following links.
std::string absolute(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  return p.lexically_normal().string();
}

bool showItems(const char* uri) {
  GErrorOwner err;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error));
  if (!bus) return false;
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &err.error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool openFolder(const char* folderUri) {
  GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type("inode/directory", FALSE));
  // Launching with given descriptors exists only for GDesktopAppInfo, so any other kind of
  // GAppInfo counts as no application.
  if (!app || !G_IS_DESKTOP_APP_INFO(app.get())) return false;
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return false;
  // A single list node on the stack, so it must not go to g_list_free; the cast is needed because
  // GList data is not const.
  GList uris{const_cast<char*>(folderUri), nullptr, nullptr};
  GErrorOwner err;
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(app.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, devNull,
      devNull, devNull, &err.error);
  ::close(devNull);
  return ok;
}

}  // namespace

bool revealInFileManager(const std::string& path) {
  const std::string item = absolute(path);
  GString uri(g_filename_to_uri(item.c_str(), nullptr, nullptr));
  if (uri && showItems(uri.get())) return true;
  const std::string folder = std::filesystem::path(item).parent_path().string();
  GString folderUri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  return folderUri && openFolder(folderUri.get());
}

bool openFolderInDefaultApplication(const std::string& folder) {
  GString uri(g_filename_to_uri(absolute(folder).c_str(), nullptr, nullptr));
  return uri && openFolder(uri.get());
}

}  // namespace kestrel
