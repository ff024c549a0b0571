// The Photos worker's windows in GTK 3: the permission prompt (the usage text, "不允许" and
// "允许"), the Live Photo picker (760 × 600, at least 640 × 480, thumbnails of the library's
// Live Photos newest first; a click chooses a tile or takes it back, at most 10 chosen, with a
// line that counts the choices; Escape cancels, as in any dialog) and the permission settings
// dialog (each access allowed or denied; an undecided access, or reading limited to the shared
// photos, shows as a third choice).
// GTK is started on first use, on the worker's main thread; without a display nothing is
// shown and available() says so.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/image.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-user-interface-gtk.h"
#include "service/photos/photo-user-interface.h"
#include "service/photos/thumbnail-loader.h"

namespace kestrel::photos {
namespace {

std::function<void(GtkWidget*)>& pickerObserver() {
  static std::function<void(GtkWidget*)> observer;
  return observer;
}

constexpr int kThumbnailSize = 150;
// The settings dialog's third choices: reading only the shared photos, and an access never
// decided (the next use asks).
constexpr const char* kLimitedChoice = "仅已授权的照片";
constexpr const char* kUndecidedChoice = "尚未询问";
// The picker's line under the tiles: how many are chosen out of the ten, and the word that
// shows when an eleventh is refused (the bell alone is silent where event sounds are off).
std::string chosenCountText(std::size_t chosen) {
  return "已选择 " + std::to_string(chosen) + " / " + std::to_string(kPickerSelectionLimit) + " 项";
}
constexpr const char* kSelectionLimitReached = "最多只能选择 10 项";
constexpr int kTileSpacing = 8;
// The thumbnails the window takes in one turn of its loop: making them is quick, and a bound
// keeps a burst of finished ones from holding the clicks and keys behind it.
constexpr std::size_t kThumbnailsPerTurn = 8;

struct PickerState {
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* flow = nullptr;
  GtkWidget* viewport = nullptr;
  GtkWidget* addButton = nullptr;
  GtkWidget* countLine = nullptr;
  GtkWidget* refusal = nullptr;
  std::vector<std::string> identifiers;          // per child index
  std::vector<GtkWidget*> images;                // per child index
  std::vector<std::string> photoPaths;           // per child index
  std::vector<int> order;                        // chosen child indices, in the order chosen
  // The latest press on the tiles: its tile, its time, and whether it follows the one before
  // on the same tile within the double-click time. And what the last single click or key did:
  // its tile, and the place in `order` it took that tile's choice back from, if it did.
  int pressedTile = -1;
  guint32 pressTime = 0;
  bool laterPress = false;
  int clickedTile = -1;
  std::optional<std::size_t> takenBackFrom;
  std::vector<std::string> result;
  bool finished = false;
  std::unique_ptr<ThumbnailLoader> thumbnails;
  guint thumbnailWatch = 0;
};

void finish(PickerState& s, bool accept) {
  if (s.finished) return;
  s.finished = true;
  if (accept) {
    for (int i : s.order) s.result.push_back(s.identifiers[static_cast<std::size_t>(i)]);
  }
  gtk_widget_hide(s.window);
  g_main_loop_quit(s.loop);
}

// A tile's choice is ours, not the flow box's: in GTK's multiple selection a plain click
// replaces what was chosen and only Ctrl+click adds, where a photo picker's click chooses a
// tile or takes its choice back. So the flow box selects nothing; a click, or Space/Return on
// the focused tile, activates it, and activating toggles its choice. The arrows only move the
// focus. A chosen tile carries the selected state, so the theme draws it as selected. The
// choices are kept in the order they were made; an eleventh is refused with the bell and a
// word beside the count, which stays until the choices next change.
//
// A double-click means "this one": the flow box activates the tile on each click of it, and a
// plain toggle would let the second click undo the first. So the later clicks of a
// double-click leave the tile chosen: an unchosen tile is chosen by the first click and stays
// so, and a chosen tile, taken back by the first click, is chosen again in its old place in
// the order, so a double-click on a chosen tile changes nothing.
void showChoices(PickerState& s) {
  gtk_label_set_text(GTK_LABEL(s.countLine), chosenCountText(s.order.size()).c_str());
  gtk_widget_set_sensitive(s.addButton, !s.order.empty());
}

void choose(PickerState& s, GtkFlowBoxChild* child, int index, std::size_t at) {
  s.order.insert(s.order.begin() + static_cast<std::ptrdiff_t>(at), index);
  gtk_widget_set_state_flags(GTK_WIDGET(child), GTK_STATE_FLAG_SELECTED, FALSE);
  gtk_label_set_text(GTK_LABEL(s.refusal), "");
}

// Whether this activation is the release of a later click of a double-click (a key or a
// program activates with no button release at hand).
bool laterClickOfDoubleClick(const PickerState& s, int index) {
  GdkEvent* event = gtk_get_current_event();
  const bool released = event && event->type == GDK_BUTTON_RELEASE;
  if (event) gdk_event_free(event);
  return released && s.laterPress && s.pressedTile == index && s.clickedTile == index;
}

void onTileActivated(GtkFlowBox*, GtkFlowBoxChild* child, gpointer data) {
  auto& s = *static_cast<PickerState*>(data);
  const int index = gtk_flow_box_child_get_index(child);
  const auto at = std::find(s.order.begin(), s.order.end(), index);
  if (laterClickOfDoubleClick(s, index)) {
    if (at == s.order.end() && s.takenBackFrom && s.order.size() < kPickerSelectionLimit) {
      choose(s, child, index, std::min(*s.takenBackFrom, s.order.size()));
    }
    s.takenBackFrom.reset();
    showChoices(s);
    return;
  }
  s.clickedTile = index;
  s.takenBackFrom.reset();
  if (at != s.order.end()) {
    s.takenBackFrom = static_cast<std::size_t>(at - s.order.begin());
    s.order.erase(at);
    gtk_widget_unset_state_flags(GTK_WIDGET(child), GTK_STATE_FLAG_SELECTED);
    gtk_label_set_text(GTK_LABEL(s.refusal), "");
  } else if (s.order.size() >= kPickerSelectionLimit) {
    gtk_widget_error_bell(s.window);
    gtk_label_set_text(GTK_LABEL(s.refusal), kSelectionLimitReached);
  } else {
    choose(s, child, index, s.order.size());
  }
  showChoices(s);
}

// Counted by the times the server gave the presses, so a press read late (the window busy
// with thumbnails) is still told apart from a double-click. Every quick press after the first
// belongs to the double-click, a triple-click's third as well.
gboolean onTilePressed(GtkWidget* flow, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto& s = *static_cast<PickerState*>(data);
  GtkFlowBoxChild* child = gtk_flow_box_get_child_at_pos(GTK_FLOW_BOX(flow), int(event->x), int(event->y));
  const int tile = child ? gtk_flow_box_child_get_index(child) : -1;
  int doubleClickTime = 0;
  g_object_get(gtk_widget_get_settings(flow), "gtk-double-click-time", &doubleClickTime, nullptr);
  s.laterPress = tile >= 0 && tile == s.pressedTile && event->time - s.pressTime <= guint32(doubleClickTime);
  s.pressedTile = tile;
  s.pressTime = event->time;
  return FALSE;  // the flow box goes on to activate the tile
}

// A photo's thumbnail, on a worker: read without waiting and only from a regular file (a
// photo swapped for a FIFO leaves its tile blank), through our own image layer (HEIF, which
// the desktop's pixbuf loaders may not read), from the thumbnail a phone stores in the file
// where there is one.
std::optional<tessel::image::Bitmap> readThumbnail(const std::string& path) {
  try {
    return tessel::image::decodeThumbnail(path, kThumbnailSize, tessel::image::PixelFormat::rgb);
  } catch (const tessel::image::ImageError&) {
    return std::nullopt;
  }
}

GdkPixbuf* pixbufOf(const tessel::image::Bitmap& bitmap) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, bitmap.width, bitmap.height);
  if (!pixbuf) return nullptr;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const auto rowstride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
  for (int y = 0; y < bitmap.height; ++y) {
    std::memcpy(pixels + std::size_t(y) * rowstride, bitmap.pixels.data() + std::size_t(y) * bitmap.stride(),
                bitmap.stride());
  }
  return pixbuf;
}

// The thumbnails read so far, a few per turn; the watch ends when all are in.
gboolean onThumbnailsReady(gint, GIOCondition, gpointer data) {
  auto& s = *static_cast<PickerState*>(data);
  for (const ThumbnailLoader::Picture& picture : s.thumbnails->take(kThumbnailsPerTurn)) {
    if (!picture.bitmap) continue;
    if (GdkPixbuf* pixbuf = pixbufOf(*picture.bitmap)) {
      gtk_image_set_from_pixbuf(GTK_IMAGE(s.images[picture.index]), pixbuf);
      g_object_unref(pixbuf);
    }
  }
  if (!s.thumbnails->allTaken()) return G_SOURCE_CONTINUE;
  s.thumbnailWatch = 0;
  return G_SOURCE_REMOVE;
}

// The tiles in view are read next: after a scroll, or when the window's size changes. Tiles
// lie in index order from the top, so the first and last in view are found by halving.
void readTilesInViewFirst(PickerState& s) {
  if (!s.thumbnails || s.images.empty()) return;
  const int viewHeight = gtk_widget_get_allocated_height(s.viewport);
  const auto top = [&](std::size_t i, int* height) {
    GtkWidget* tile = gtk_widget_get_parent(s.images[i]);
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(tile, s.viewport, 0, 0, &x, &y)) return 0;
    if (height) *height = gtk_widget_get_allocated_height(tile);
    return y;
  };
  const auto firstWhere = [&](auto&& holds) {  // the first tile for which holds(i) is true
    std::size_t low = 0, high = s.images.size();
    while (low < high) {
      const std::size_t mid = (low + high) / 2;
      if (holds(mid)) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return low;
  };
  const std::size_t first = firstWhere([&](std::size_t i) {
    int height = 0;
    return top(i, &height) + height > 0;
  });
  const std::size_t end = firstWhere([&](std::size_t i) { return top(i, nullptr) >= viewHeight; });
  if (first < end) s.thumbnails->readFirst(first, end - 1);
}

// A tile's date as people read it, in local time ("2026年1月1日 08:00"); the recorded ISO 8601
// UTC text when it does not read as one.
std::string shownDate(const std::string& iso) {
  GDateTime* utc = g_date_time_new_from_iso8601(iso.c_str(), nullptr);
  if (!utc) return iso;
  GDateTime* local = g_date_time_to_local(utc);
  gchar* text = local ? g_date_time_format(local, "%Y年%-m月%-d日 %H:%M") : nullptr;
  std::string shown = text ? text : iso;
  g_free(text);
  if (local) g_date_time_unref(local);
  g_date_time_unref(utc);
  return shown;
}

class GtkPhotoUserInterface final : public PhotoUserInterface {
 public:
  bool available() override {
    if (!checked_) {
      checked_ = true;
      started_ = gtk_init_check(nullptr, nullptr);
    }
    return started_;
  }

  std::optional<bool> askConsent(ConsentKind kind, const std::string& usageText) override {
    if (!available()) return std::nullopt;
    const char* headline = kind == ConsentKind::add ? "“Tessel”想要添加到你的照片图库" : "“Tessel”想要访问你的照片图库";
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", headline);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", usageText.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "不允许", GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "允许", GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tessel");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    if (response == GTK_RESPONSE_ACCEPT) return true;
    if (response == GTK_RESPONSE_REJECT) return false;
    return std::nullopt;
  }

  std::vector<std::string> pick(const PickerRequest& request, const std::function<void(bool)>& shown) override {
    if (!available()) return {};
    PickerState s;
    s.loop = g_main_loop_new(nullptr, FALSE);
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), request.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(s.window), kPickerWidth, kPickerHeight);
    GdkGeometry hints{};
    hints.min_width = kPickerMinWidth;
    hints.min_height = kPickerMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(s.window), TRUE);
    gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* label = gtk_label_new(request.label.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_top(label, 16);
    gtk_widget_set_margin_start(label, 20);
    gtk_widget_set_margin_end(label, 20);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);

    s.flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(s.flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_activate_on_single_click(GTK_FLOW_BOX(s.flow), TRUE);
    gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(s.flow), TRUE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(s.flow), 30);
    // Tiles keep their own size: a flow box spreads its rows over the window's height and its
    // columns over the width, and a selected tile, drawn over its whole allocation, would
    // otherwise become a column of the selection colour.
    gtk_widget_set_valign(s.flow, GTK_ALIGN_START);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(s.flow), kTileSpacing);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(s.flow), kTileSpacing);
    g_object_set(s.flow, "margin", kTileSpacing * 2, nullptr);
    for (const PickerItem& item : request.items) {
      GtkWidget* image = gtk_image_new_from_icon_name("image-x-generic", GTK_ICON_SIZE_DIALOG);
      gtk_widget_set_size_request(image, kThumbnailSize, kThumbnailSize);
      gtk_widget_set_tooltip_text(image, shownDate(item.creationDate).c_str());
      gtk_flow_box_insert(GTK_FLOW_BOX(s.flow), image, -1);
      GtkWidget* tile = gtk_widget_get_parent(image);
      gtk_widget_set_halign(tile, GTK_ALIGN_CENTER);
      gtk_widget_set_valign(tile, GTK_ALIGN_CENTER);
      s.identifiers.push_back(item.identifier);
      s.images.push_back(image);
      s.photoPaths.push_back(item.photoPath);
    }
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), s.flow);
    s.viewport = gtk_bin_get_child(GTK_BIN(scroller));
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

    // The bottom row: the count and the refusal word at the start, the buttons at the end.
    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_bottom(bottom, 12);
    gtk_widget_set_margin_start(bottom, 20);
    gtk_widget_set_margin_end(bottom, 20);
    s.countLine = gtk_label_new(nullptr);
    gtk_widget_set_name(s.countLine, "count");
    s.refusal = gtk_label_new(nullptr);
    gtk_widget_set_name(s.refusal, "refusal");
    gtk_style_context_add_class(gtk_widget_get_style_context(s.refusal), GTK_STYLE_CLASS_ERROR);
    gtk_box_pack_start(GTK_BOX(bottom), s.countLine, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bottom), s.refusal, FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 8);
    GtkWidget* cancel = gtk_button_new_with_label("取消");
    s.addButton = gtk_button_new_with_label("添加");
    gtk_widget_set_name(s.addButton, "add");
    gtk_widget_set_name(cancel, "cancel");
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    gtk_container_add(GTK_CONTAINER(buttons), s.addButton);
    gtk_box_pack_end(GTK_BOX(bottom), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bottom, FALSE, FALSE, 0);
    showChoices(s);
    gtk_container_add(GTK_CONTAINER(s.window), box);

    g_signal_connect(s.flow, "child-activated", G_CALLBACK(onTileActivated), &s);
    g_signal_connect(s.flow, "button-press-event", G_CALLBACK(onTilePressed), &s);
    g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                       finish(*static_cast<PickerState*>(d), false);
                     }), &s);
    g_signal_connect(s.addButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                       finish(*static_cast<PickerState*>(d), true);
                     }), &s);
    // Closing the window is a cancel: the window goes, nothing is chosen. So is Escape.
    g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       finish(*static_cast<PickerState*>(d), false);
                       return TRUE;
                     }), &s);
    g_signal_connect(s.window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer d) -> gboolean {
                       if (key->keyval != GDK_KEY_Escape) return FALSE;
                       finish(*static_cast<PickerState*>(d), false);
                       return TRUE;
                     }), &s);
    // The thumbnails are read on workers and come in as they are ready, the tiles in view first.
    if (!s.images.empty()) {
      s.thumbnails = std::make_unique<ThumbnailLoader>(
          s.images.size(), [paths = s.photoPaths](std::size_t i) { return readThumbnail(paths[i]); },
          ThumbnailLoader::defaultWorkers());
      s.thumbnailWatch = g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, s.thumbnails->readyDescriptor(), G_IO_IN,
                                            onThumbnailsReady, &s, nullptr);
      const auto inView = +[](gpointer d) { readTilesInViewFirst(*static_cast<PickerState*>(d)); };
      g_signal_connect_swapped(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), "value-changed",
                               G_CALLBACK(inView), &s);
      g_signal_connect_swapped(s.viewport, "size-allocate", G_CALLBACK(inView), &s);
    }

    // The picker opens with nothing chosen and the focus on "取消"; Tab leads into the tiles.
    gtk_window_set_focus(GTK_WINDOW(s.window), cancel);
    gtk_widget_show_all(s.window);
    gtk_window_present(GTK_WINDOW(s.window));
    if (shown) shown(gtk_widget_get_visible(s.window));
    if (pickerObserver()) pickerObserver()(s.window);
    if (!s.finished) g_main_loop_run(s.loop);
    // The window is gone from the screen already; the workers finish the photos they are
    // reading and stop.
    if (s.thumbnailWatch) g_source_remove(s.thumbnailWatch);
    s.thumbnails.reset();
    g_signal_handlers_disconnect_by_data(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), &s);
    gtk_widget_destroy(s.window);
    g_main_loop_unref(s.loop);
    while (gtk_events_pending()) gtk_main_iteration();
    return s.result;
  }

  SettingsChoice showSettings(int addStatus, int readStatus) override {
    SettingsChoice choice;
    if (!available()) return choice;
    GtkWidget* dialog = gtk_dialog_new_with_buttons("照片权限", nullptr, GTK_DIALOG_MODAL, "取消", GTK_RESPONSE_CANCEL,
                                                    "确定", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 12);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
    g_object_set(grid, "margin", 20, nullptr);
    // A limited grant (only the shared photos) and an undecided access have a choice of their
    // own, so "允许" always means every photo (choosing it is how a person widens a limited
    // grant) and "不允许" always a refusal. A row the person leaves as it opened is not
    // answered: its access keeps its status, whatever it is (an undecided one still asks at
    // its next use).
    struct Row {
      GtkWidget* allow;
      GtkWidget* deny;
      GtkWidget* opened;  // the choice active when the dialog opened
    };
    auto row = [&](int r, const char* title, int status) {
      gtk_grid_attach(GTK_GRID(grid), gtk_label_new(title), 0, r, 1, 1);
      GtkWidget* allow = gtk_radio_button_new_with_label(nullptr, "允许");
      GtkWidget* deny = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(allow), "不允许");
      GtkWidget* active = status == kAuthorized ? allow : deny;
      gtk_grid_attach(GTK_GRID(grid), allow, 1, r, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), deny, 2, r, 1, 1);
      const char* own = status == kLimited ? kLimitedChoice : status == kNotDetermined ? kUndecidedChoice : nullptr;
      if (own) {
        active = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(allow), own);
        gtk_grid_attach(GTK_GRID(grid), active, 3, r, 1, 1);
      }
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(active), TRUE);
      return Row{allow, deny, active};
    };
    const Row add = row(0, "添加照片", addStatus);
    const Row read = row(1, "读取照片", readStatus);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      const auto chosen = [](const Row& r) -> std::optional<int> {
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r.opened))) return std::nullopt;
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r.allow))) return kAuthorized;
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r.deny))) return kDenied;
        return std::nullopt;
      };
      choice.addStatus = chosen(add);
      choice.readStatus = chosen(read);
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return choice;
  }

 private:
  bool checked_ = false;
  bool started_ = false;
};

}  // namespace

void setPickerWindowObserver(std::function<void(GtkWidget* window)> observer) { pickerObserver() = std::move(observer); }

std::unique_ptr<PhotoUserInterface> makeGtkPhotoUserInterface() { return std::make_unique<GtkPhotoUserInterface>(); }

}  // namespace kestrel::photos
