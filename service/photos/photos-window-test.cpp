// Under Xvfb: the GTK picker window (size rules, at most ten chosen with a count and a word
// when an eleventh is refused, double-clicks, add, close and Escape, answering at once while
// phone-size photos are read, the tiles in view first) and the clipboard actions of the real
// kestrel, read back with `xclip -o`.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/image/image.h"
#include "platform/process/process.h"
#include "platform/process/test-tools.h"
#include "service/photos/photo-test-support.h"
#include "service/photos/photo-user-interface-gtk.h"
#include "service/photos/photo-user-interface.h"
#include "service/runtime/kestrel-driver.h"

// GTK, fontconfig and D-Bus keep process-lifetime caches that the leak checker reports at exit;
// they are theirs, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libgobject-2.0.so\n"
         "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libatk\nleak:libgdk_pixbuf\n";
}

namespace kestrel::photos {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::TempDir;
using namespace std::chrono_literals;

// A private X display for the whole program.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    tessel::process::LaunchOptions o;
    o.executable = "/usr/bin/Xvfb";
    o.arguments = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    o.standardOutput = tessel::process::Stream::Pipe;
    xvfb_.emplace(tessel::process::ChildProcess::start(o));
    for (int i = 0; i < 200 && xvfb_->standardOutput().find('\n') == std::string::npos; ++i) {
      ASSERT_FALSE(xvfb_->poll()) << "Xvfb ended";
      std::this_thread::sleep_for(50ms);
    }
    const std::string number = xvfb_->standardOutput().substr(0, xvfb_->standardOutput().find('\n'));
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { xvfb_.reset(); }
  static inline std::string name;

 private:
  std::optional<tessel::process::ChildProcess> xvfb_;
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

std::vector<GtkWidget*> children(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  if (!GTK_IS_CONTAINER(widget)) return out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

GtkWidget* find(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  for (GtkWidget* child : children(root)) {
    if (GtkWidget* found = find(child, match)) return found;
  }
  return nullptr;
}

void settle() {
  for (int i = 0; i < 20; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(10ms);
  }
}

// The tiles shown as chosen, in tile order.
std::vector<int> chosenTiles(GtkWidget* flow) {
  std::vector<int> out;
  for (int i = 0; GtkFlowBoxChild* tile = gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), i); ++i) {
    if (gtk_widget_get_state_flags(GTK_WIDGET(tile)) & GTK_STATE_FLAG_SELECTED) out.push_back(i);
  }
  return out;
}

// Real input through the X server, as a person gives it: xdotool moves the pointer and clicks,
// or presses a key, and the window takes the events from its display.
void xdotool(const std::vector<std::string>& args) {
  const auto run = tessel::process::testing::tool("xdotool", args);
  ASSERT_TRUE(run.ok) << run.err;
  settle();
}

// The middle of a tile on the screen, as xdotool's "mousemove" takes it.
std::vector<std::string> tileMiddle(GtkWidget* flow, int index) {
  GtkWidget* tile = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), index));
  GtkWidget* window = gtk_widget_get_toplevel(tile);
  int x = 0, y = 0, left = 0, top = 0;
  EXPECT_TRUE(gtk_widget_translate_coordinates(tile, window, gtk_widget_get_allocated_width(tile) / 2,
                                               gtk_widget_get_allocated_height(tile) / 2, &x, &y));
  gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
  return {"mousemove", std::to_string(left + x), std::to_string(top + y)};
}

// Clicks the middle of a tile `clicks` times in a row, as fast as a double-click.
void clickTile(GtkWidget* flow, int index, int clicks = 1) {
  std::vector<std::string> args = tileMiddle(flow, index);
  args.insert(args.end(), {"click", "--repeat", std::to_string(clicks), "--delay", "50", "1"});
  xdotool(args);
}

bool hasPicture(GtkWidget* flow, int index) {
  GtkWidget* image = gtk_bin_get_child(GTK_BIN(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), index)));
  return gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF;
}

int withPictures(GtkWidget* flow, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += hasPicture(flow, i);
  return n;
}

// Phone-size photos, made once for the program: 4032 × 3024 HEIC of a few MB (a test card
// with grain), one storing the small thumbnail phones store beside the picture and one
// without (as an edited or exported photo may come). Tests link copies under their own names.
struct PhonePhotos {
  fs::path withThumbnail, withoutThumbnail;
};

const PhonePhotos& phonePhotos() {
  static const TempDir dir;
  static const PhonePhotos photos = [] {
    const fs::path card = dir / "card.png";
    PhonePhotos made{dir / "thumbnail.heic", dir / "plain.heic"};
    auto run = tessel::process::testing::tool(
        "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=4032x3024,noise=alls=6:allf=t", "-frames:v", "1",
                   card.string()});
    EXPECT_TRUE(run.ok) << run.err;
    run = tessel::process::testing::tool(
        "heif-enc", {"-q", "60", "-p", "preset=ultrafast", "-t", "320", "-o", made.withThumbnail.string(), card.string()});
    EXPECT_TRUE(run.ok) << run.err;
    run = tessel::process::testing::tool(
        "heif-enc", {"-q", "60", "-p", "preset=ultrafast", "-o", made.withoutThumbnail.string(), card.string()});
    EXPECT_TRUE(run.ok) << run.err;
    return made;
  }();
  return photos;
}

// `count` Live Photos whose photos are links to `photo`.
PickerRequest phoneRequest(const fs::path& folder, const fs::path& photo, int count) {
  PickerRequest request;
  for (int i = 0; i < count; ++i) {
    const fs::path link = folder / ("IMG_" + std::to_string(i) + ".HEIC");
    fs::create_hard_link(photo, link);
    request.items.push_back({"ID-" + std::to_string(i), link.string(), "2026-01-01T00:00:00Z"});
  }
  request.title = pickerTitle(false);
  request.label = pickerLabel(false, request.items.size());
  return request;
}

// Runs the window's loop until the window is on the screen with its tiles laid out, and no
// further: settle() would also run whatever work the window keeps queued.
void untilShown(GtkWidget* window) {
  GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
  GtkWidget* first = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), 0));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!(gtk_widget_get_mapped(window) && gtk_widget_get_allocated_height(first) > 1) &&
         std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 10; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
}

// The longest the window's loop went without coming round, while it is watched: a tick of the
// highest priority every few milliseconds notes how long since the one before.
class LoopWatch {
 public:
  LoopWatch() : last_(std::chrono::steady_clock::now()) {
    source_ = g_timeout_add_full(G_PRIORITY_HIGH, 5, +[](gpointer data) -> gboolean {
      auto& watch = *static_cast<LoopWatch*>(data);
      const auto now = std::chrono::steady_clock::now();
      watch.longest_ = std::max(watch.longest_, now - watch.last_);
      watch.last_ = now;
      return G_SOURCE_CONTINUE;
    }, this, nullptr);
  }
  ~LoopWatch() { g_source_remove(source_); }
  std::chrono::steady_clock::duration longest() const { return longest_; }

 private:
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

// Lets the desktop's double-click time run out, so the next click is a click of its own.
void pastTheDoubleClickTime() {
  int milliseconds = 0;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &milliseconds, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds + 100);
  while (std::chrono::steady_clock::now() < until) settle();
}

GtkWidget* named(GtkWidget* window, const std::string& name) {
  return find(window, [&](GtkWidget* w) { return gtk_widget_get_name(w) == name; });
}

std::string labelText(GtkWidget* window, const std::string& name) {
  GtkWidget* label = named(window, name);
  return label && GTK_IS_LABEL(label) && gtk_widget_is_visible(label) ? gtk_label_get_text(GTK_LABEL(label)) : "<none>";
}

std::string countLine(std::size_t chosen) { return "已选择 " + std::to_string(chosen) + " / 10 项"; }
constexpr const char* kRefusal = "最多只能选择 10 项";

// One input a person gives the picker: "click N", "double N" (a double-click on tile N),
// "pause" (longer than a double-click), or a key name for xdotool; and what the window shows
// after it.
struct Step {
  std::string input;
  std::vector<int> chosen;
  bool refused = false;  // the refusal word is showing
};

struct Seen {
  std::vector<int> chosen;
  bool addActive = false;
  std::string count, refusal;
};

std::vector<Seen> drive(GtkWidget* window, const std::vector<Step>& steps) {
  std::vector<Seen> seen;
  GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
  GtkWidget* add = named(window, "add");
  EXPECT_NE(flow, nullptr);
  EXPECT_NE(add, nullptr);
  if (!flow || !add) return seen;
  for (const Step& step : steps) {
    if (step.input.rfind("click ", 0) == 0) {
      clickTile(flow, std::stoi(step.input.substr(6)));
    } else if (step.input.rfind("double ", 0) == 0) {
      clickTile(flow, std::stoi(step.input.substr(7)), 2);
    } else if (step.input == "pause") {
      pastTheDoubleClickTime();
    } else {
      xdotool({"key", step.input});
    }
    seen.push_back({chosenTiles(flow), bool(gtk_widget_is_sensitive(add)), labelText(window, "count"),
                    labelText(window, "refusal")});
  }
  gtk_button_clicked(GTK_BUTTON(add));
  return seen;
}

void expectSeen(const std::vector<Step>& steps, const std::vector<Seen>& seen) {
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(seen[i].chosen, step.chosen) << "after step " << i << ": " << step.input;
    EXPECT_EQ(seen[i].addActive, !step.chosen.empty()) << "after step " << i << ": " << step.input;
    EXPECT_EQ(seen[i].count, countLine(step.chosen.size())) << "after step " << i << ": " << step.input;
    EXPECT_EQ(seen[i].refusal, step.refused ? kRefusal : "") << "after step " << i << ": " << step.input;
  }
}

class PickerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = makeGtkPhotoUserInterface();
    ASSERT_TRUE(ui_->available());
    for (int i = 0; i < 12; ++i) {
      const fs::path photo = dir_ / ("IMG_" + std::to_string(i) + ".JPG");
      testing::writePhoto(photo, "", 64, 48);
      request_.items.push_back({"ID-" + std::to_string(i), photo.string(), "2026-01-01T00:00:00Z"});
    }
    request_.title = pickerTitle(false);
    request_.label = pickerLabel(false, request_.items.size());
  }
  void TearDown() override { setPickerWindowObserver({}); }

  // Opens the picker, gives it the steps, checks what it shows after each, presses "添加" and
  // answers the identifiers chosen.
  std::vector<std::string> pickThrough(const std::vector<Step>& steps) {
    std::vector<Seen> seen;
    setPickerWindowObserver([&](GtkWidget* window) {
      settle();
      seen = drive(window, steps);
    });
    const auto ids = ui_->pick(request_, {});
    expectSeen(steps, seen);
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<PhotoUserInterface> ui_;
  PickerRequest request_;
};

TEST_F(PickerWindow, OpensAt760By600KeepsAtLeast640By480AndRefusesAnEleventhChoice) {
  int width = 0, height = 0, shrunkWidth = 0, shrunkHeight = 0, selected = 0;
  std::string title, label;
  bool reportedVisible = false;
  setPickerWindowObserver([&](GtkWidget* window) {
    settle();
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    title = gtk_window_get_title(GTK_WINDOW(window));
    GtkWidget* text = find(window, [](GtkWidget* w) { return GTK_IS_LABEL(w) && !GTK_IS_ACCEL_LABEL(w) &&
                                                             gtk_widget_get_parent(w) && GTK_IS_BOX(gtk_widget_get_parent(w)); });
    if (text) label = gtk_label_get_text(GTK_LABEL(text));
    gtk_window_resize(GTK_WINDOW(window), 200, 150);
    settle();
    gtk_window_get_size(GTK_WINDOW(window), &shrunkWidth, &shrunkHeight);

    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    ASSERT_NE(flow, nullptr);
    for (int i = 0; i < 11; ++i) gtk_widget_activate(GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), i)));
    selected = static_cast<int>(chosenTiles(flow).size());
    GtkWidget* add = find(window, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "add"; });
    ASSERT_NE(add, nullptr);
    gtk_button_clicked(GTK_BUTTON(add));
  });
  const auto ids = ui_->pick(request_, [&](bool visible) { reportedVisible = visible; });
  EXPECT_TRUE(reportedVisible);
  EXPECT_EQ(width, kPickerWidth);
  EXPECT_EQ(height, kPickerHeight);
  EXPECT_GE(shrunkWidth, kPickerMinWidth);
  EXPECT_GE(shrunkHeight, kPickerMinHeight);
  EXPECT_LT(shrunkWidth, kPickerWidth);  // it did shrink, down to the minimum
  EXPECT_EQ(title, "从照片添加 Live · 最多 10 项");
  EXPECT_EQ(label, "在下方图库中选择最多 10 张 Live Photo。");
  EXPECT_EQ(selected, 10);
  ASSERT_EQ(ids.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], "ID-" + std::to_string(i));
}

// A person picks with plain clicks: each click chooses a tile or takes its choice back, the
// arrows move the focus without touching the choices, Space and Return toggle the focused tile,
// and an eleventh choice is refused with a word beside the count, until the choices change.
// "添加" (active while something is chosen) answers the choices in the order they were made.
TEST_F(PickerWindow, PlainClicksAndKeysToggleChoicesUpToTen) {
  const std::vector<Step> steps = {
      {"click 0", {0}},
      {"click 1", {0, 1}},
      {"click 0", {1}},  // a second click takes a choice back
      {"click 1", {}},
      {"click 2", {2}},
      {"Left", {2}},  // the focus moves to tile 1; nothing changes
      {"space", {1, 2}},
      {"Left", {1, 2}},
      {"Return", {0, 1, 2}},
      {"Return", {1, 2}},
      {"click 3", {1, 2, 3}},
      {"click 4", {1, 2, 3, 4}},
      {"click 5", {1, 2, 3, 4, 5}},
      {"click 6", {1, 2, 3, 4, 5, 6}},
      {"click 7", {1, 2, 3, 4, 5, 6, 7}},
      {"click 8", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"click 9", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"click 11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}},
      {"click 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},  // an eleventh is refused
      {"click 0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},
      {"space", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},     // a key is refused the same way
      {"Right", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},     // moving the focus keeps the word
      {"click 2", {1, 3, 4, 5, 6, 7, 8, 9, 11}},           // one taken back makes room again
      {"click 10", {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  const std::vector<std::string> expected = {"ID-1", "ID-3", "ID-4", "ID-5", "ID-6", "ID-7", "ID-8", "ID-9", "ID-11", "ID-10"};
  EXPECT_EQ(pickThrough(steps), expected);
}

// A double-click leaves its tile chosen: an unchosen tile is chosen once, not chosen and taken
// back, and a chosen tile stays chosen in its place in the order. Clicks further apart than
// the double-click time are clicks of their own, and at the limit a double-click on an
// unchosen tile is refused while one on a chosen tile changes nothing.
TEST_F(PickerWindow, ADoubleClickLeavesATileChosen) {
  const std::vector<Step> steps = {
      {"double 0", {0}},  // chosen once, not chosen and taken back
      {"pause", {0}},
      {"double 0", {0}},  // on a chosen tile: it stays chosen
      {"double 2", {0, 2}},
      {"pause", {0, 2}},
      {"click 2", {0}},
      {"double 1", {0, 1}},
      {"click 2", {0, 1, 2}},
      {"double 1", {0, 1, 2}},  // still the second chosen, not the last
      {"click 3", {0, 1, 2, 3}},
      {"pause", {0, 1, 2, 3}},
      {"click 3", {0, 1, 2}},  // a click of its own takes the choice back
      {"click 4", {0, 1, 2, 4}},
      {"click 5", {0, 1, 2, 4, 5}},
      {"click 6", {0, 1, 2, 4, 5, 6}},
      {"click 7", {0, 1, 2, 4, 5, 6, 7}},
      {"click 8", {0, 1, 2, 4, 5, 6, 7, 8}},
      {"click 9", {0, 1, 2, 4, 5, 6, 7, 8, 9}},
      {"click 10", {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {"double 11", {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}, true},  // refused
      {"double 5", {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}},        // stays chosen at the limit
      {"click 3", {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}, true},
  };
  const std::vector<std::string> expected = {"ID-0", "ID-1", "ID-2", "ID-4", "ID-5", "ID-6", "ID-7", "ID-8", "ID-9", "ID-10"};
  EXPECT_EQ(pickThrough(steps), expected);
}

TEST_F(PickerWindow, OpensWithNothingChosenAndAddInactive) {
  int selected = -1;
  bool addActive = true;
  std::string count, refusal;
  setPickerWindowObserver([&](GtkWidget* window) {
    settle();  // focus and the window manager's events have arrived
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    ASSERT_NE(flow, nullptr);
    selected = static_cast<int>(chosenTiles(flow).size());
    count = labelText(window, "count");
    refusal = labelText(window, "refusal");
    GtkWidget* add = find(window, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "add"; });
    ASSERT_NE(add, nullptr);
    addActive = gtk_widget_is_sensitive(add);
    gtk_button_clicked(GTK_BUTTON(add));  // pressed all the same: nothing was chosen
  });
  EXPECT_TRUE(ui_->pick(request_, {}).empty());
  EXPECT_EQ(selected, 0);
  EXPECT_FALSE(addActive);
  EXPECT_EQ(count, "已选择 0 / 10 项");
  EXPECT_EQ(refusal, "");
}

// A chosen tile is drawn at the size of a tile, whatever room the window leaves: with one
// row the flow box has the window's whole height to give, with few tiles its whole width.
TEST_F(PickerWindow, AChosenTileKeepsTheSizeOfATile) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{12}}) {
    PickerRequest request = request_;
    request.items.resize(count);
    GtkAllocation chosen{}, other{};
    GtkRequisition picture{};
    setPickerWindowObserver([&](GtkWidget* window) {
      settle();
      GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
      ASSERT_NE(flow, nullptr);
      GtkFlowBoxChild* first = gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), 0);
      gtk_widget_activate(GTK_WIDGET(first));
      ASSERT_EQ(chosenTiles(flow), std::vector<int>{0});
      settle();
      gtk_widget_get_allocation(GTK_WIDGET(first), &chosen);
      gtk_widget_get_preferred_size(gtk_bin_get_child(GTK_BIN(first)), nullptr, &picture);
      if (GtkFlowBoxChild* second = gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), 1)) {
        gtk_widget_get_allocation(GTK_WIDGET(second), &other);
      }
      gtk_window_close(GTK_WINDOW(window));
    });
    ui_->pick(request, {});
    EXPECT_GE(picture.height, 150) << count;
    EXPECT_LE(chosen.width, picture.width + 16) << count;
    EXPECT_LE(chosen.height, picture.height + 16) << count;
    if (count > 1) {
      EXPECT_EQ(chosen.width, other.width) << count;
      EXPECT_EQ(chosen.height, other.height) << count;
    }
  }
}

// Closing the window, "取消" and Escape (as in every dialog) each end the picker with nothing
// chosen, whatever was chosen before; Escape with the focus on a tile as well as on "取消".
TEST_F(PickerWindow, ClosingCancellingOrEscapeChoosesNothing) {
  for (const std::string way : {"close", "cancel", "Escape", "Escape on a tile"}) {
    bool gone = false;
    setPickerWindowObserver([&](GtkWidget* window) {
      settle();
      GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
      if (way == "Escape on a tile") {
        clickTile(flow, 1);
      } else {
        gtk_widget_activate(GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), 0)));
      }
      ASSERT_EQ(chosenTiles(flow).size(), 1u);
      if (way == "close") {
        gtk_window_close(GTK_WINDOW(window));
      } else if (way == "cancel") {
        gtk_button_clicked(GTK_BUTTON(named(window, "cancel")));
      } else {
        xdotool({"key", "Escape"});
      }
      settle();
      gone = !gtk_widget_get_visible(window);
      if (!gone) gtk_button_clicked(GTK_BUTTON(named(window, "cancel")));  // ended all the same
    });
    EXPECT_TRUE(ui_->pick(request_, {}).empty()) << way;
    EXPECT_TRUE(gone) << way;
  }
}

// Every tile gets its picture, at the tile's size: small JPEGs, and phone-size HEIC photos
// with and without the thumbnail a phone stores.
TEST_F(PickerWindow, ThumbnailsFillInAfterTheWindowShows) {
  request_.items[10].photoPath = phonePhotos().withThumbnail.string();
  request_.items[11].photoPath = phonePhotos().withoutThumbnail.string();
  int pictures = 0;
  std::vector<std::pair<int, int>> sizes;
  setPickerWindowObserver([&](GtkWidget* window) {
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    for (int i = 0; i < 300 && pictures < 12; ++i) {
      settle();
      pictures = withPictures(flow, 12);
    }
    for (int c = 0; c < 12 && pictures == 12; ++c) {
      GtkWidget* image = gtk_bin_get_child(GTK_BIN(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), c)));
      GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(image));
      sizes.emplace_back(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }
    gtk_window_close(GTK_WINDOW(window));
  });
  ui_->pick(request_, {});
  EXPECT_EQ(pictures, 12);
  ASSERT_EQ(sizes.size(), 12u);
  EXPECT_EQ(sizes[0], std::make_pair(64, 48));  // never enlarged
  EXPECT_EQ(sizes[10], std::make_pair(150, 113));
  EXPECT_EQ(sizes[11], std::make_pair(150, 113));
}

// While phone-size photos are still being read, clicks and a key are answered at once: the
// count line changes while tiles are still blank, and the window's loop is never held as long
// as reading one such photo takes (reading them on the window's thread held it for eight at a
// time). The input comes through the X server from another thread while the window's loop runs.
TEST_F(PickerWindow, ClicksAndAKeyAreAnsweredWhilePhonePhotosAreStillRead) {
  constexpr int kPhotos = 40;
  const fs::path photo = phonePhotos().withoutThumbnail;
  const auto readStart = std::chrono::steady_clock::now();
  tessel::image::decodeUpright(photo, tessel::image::PixelFormat::rgb);
  const auto readOne = std::chrono::steady_clock::now() - readStart;
  const PickerRequest request = phoneRequest(dir_.path(), photo, kPhotos);

  const std::vector<std::size_t> counts = {1, 2, 1};  // the count line after each input
  std::size_t answered = 0;
  int picturesWhenAnswered = -1;
  std::chrono::steady_clock::duration held{};
  setPickerWindowObserver([&](GtkWidget* window) {
    const LoopWatch watch;  // from the window's first moment on the screen
    untilShown(window);
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    std::vector<std::vector<std::string>> inputs = {tileMiddle(flow, 0), tileMiddle(flow, 1), {"key", "space"}};
    for (std::size_t i = 0; i < 2; ++i) inputs[i].insert(inputs[i].end(), {"click", "1"});
    std::atomic<std::size_t> seen = 0;
    std::atomic<bool> gaveUp = false;
    std::thread person([&] {
      for (std::size_t i = 0; i < inputs.size() && !gaveUp; ++i) {
        gaveUp = !tessel::process::testing::tool("xdotool", inputs[i]).ok;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (seen <= i && !gaveUp && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        gaveUp = gaveUp || seen <= i;
      }
    });
    while (answered < counts.size() && !gaveUp) {
      g_main_context_iteration(nullptr, TRUE);  // the watch's tick comes round every few milliseconds
      if (labelText(window, "count") == countLine(counts[answered])) {
        picturesWhenAnswered = withPictures(flow, kPhotos);
        seen = ++answered;
      }
    }
    person.join();
    held = watch.longest();
    gtk_button_clicked(GTK_BUTTON(named(window, "cancel")));
  });
  EXPECT_TRUE(ui_->pick(request, {}).empty());
  ASSERT_EQ(answered, counts.size());
  EXPECT_LT(picturesWhenAnswered, kPhotos) << "every photo was read before the input came; nothing was shown";
  EXPECT_LT(held, readOne) << "the loop was held " << std::chrono::duration<double>(held).count()
                           << " s; one photo reads in " << std::chrono::duration<double>(readOne).count() << " s";
}

// Scrolled to the end at once, the tiles now in view get their pictures before the ones passed
// over above them.
TEST_F(PickerWindow, TheTilesInViewGetTheirPicturesFirst) {
  constexpr int kPhotos = 48;
  const PickerRequest request = phoneRequest(dir_.path(), phonePhotos().withoutThumbnail, kPhotos);
  std::vector<int> inView;
  int above = 0, aboveWithPictures = 0;
  setPickerWindowObserver([&](GtkWidget* window) {
    untilShown(window);
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    GtkWidget* viewport = gtk_widget_get_parent(flow);
    std::vector<std::string> wheel = tileMiddle(flow, 0);
    wheel.insert(wheel.end(), {"click", "--repeat", "60", "--delay", "5", "5"});
    xdotool(wheel);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      settle();
      inView.clear();
      above = aboveWithPictures = 0;
      bool allIn = true;
      for (int i = 0; i < kPhotos; ++i) {
        GtkWidget* tile = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), i));
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(tile, viewport, 0, 0, &x, &y);
        if (y + gtk_widget_get_allocated_height(tile) <= 0) {
          ++above;
          aboveWithPictures += hasPicture(flow, i);
        } else if (y < gtk_widget_get_allocated_height(viewport)) {
          inView.push_back(i);
          allIn = allIn && hasPicture(flow, i);
        }
      }
      if (allIn) break;
    }
    gtk_window_close(GTK_WINDOW(window));
  });
  ui_->pick(request, {});
  ASSERT_FALSE(inView.empty());
  EXPECT_EQ(inView.back(), kPhotos - 1) << "not scrolled to the end";
  EXPECT_GE(above, kPhotos / 2);
  EXPECT_LT(aboveWithPictures, above) << "the tiles in view came last";
}

// A photo swapped for a FIFO after the library was listed (while the picker opens) leaves its
// tile blank: the window never waits for a writer, and the other tiles and the buttons work.
TEST_F(PickerWindow, APhotoSwappedForAFifoLeavesItsTileBlankAndHoldsNothing) {
  const fs::path swapped = request_.items[0].photoPath;
  fs::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  // Were the window waiting in the FIFO's open, a writer could open it without waiting: noted,
  // and the writer closes at once so the window goes on and the test ends.
  std::atomic<bool> picking = true, held = false;
  std::thread writer([&] {
    std::this_thread::sleep_for(2s);  // the thumbnails' own reads are long done by then
    while (picking) {
      if (const int fd = ::open(swapped.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        held = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  int withPictures = 0;
  setPickerWindowObserver([&](GtkWidget* window) {
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    for (int i = 0; i < 300 && withPictures < 11; ++i) {
      settle();
      withPictures = 0;
      for (int c = 0; c < 12; ++c) {
        GtkWidget* image = gtk_bin_get_child(GTK_BIN(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), c)));
        if (gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF) ++withPictures;
      }
    }
    clickTile(flow, 1);
    gtk_button_clicked(GTK_BUTTON(named(window, "add")));
  });
  const auto ids = ui_->pick(request_, {});
  picking = false;
  writer.join();
  EXPECT_FALSE(held) << "the window waited in the FIFO's open";
  EXPECT_EQ(withPictures, 11);
  EXPECT_EQ(ids, std::vector<std::string>{"ID-1"});
}

// The prompt: answered by pressing its buttons, or closed without an answer.
TEST_F(PickerWindow, ThePromptReturnsTheAnswerGiven) {
  for (const int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT, GTK_RESPONSE_DELETE_EVENT}) {
    static int pending;
    pending = response;
    g_timeout_add(200, +[](gpointer) -> gboolean {
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          gtk_dialog_response(GTK_DIALOG(l->data), pending);
          g_list_free(windows);
          return G_SOURCE_REMOVE;
        }
      }
      g_list_free(windows);
      return G_SOURCE_CONTINUE;
    }, nullptr);
    const auto answer = ui_->askConsent(ConsentKind::add, "用于将生成的 Live Photo 添加到“照片”。");
    const std::optional<bool> expected = response == GTK_RESPONSE_ACCEPT   ? std::optional<bool>(true)
                                         : response == GTK_RESPONSE_REJECT ? std::optional<bool>(false)
                                                                           : std::nullopt;
    EXPECT_EQ(answer, expected) << response;
  }
}

// The settings dialog shows each access as it stands and answers what was changed. A limited
// read grant and an undecided access are choices of their own, so "允许" widens a limited grant,
// and an access left as it opened is not answered: it keeps its status, an undecided one
// included (its next use still asks).
TEST_F(PickerWindow, TheSettingsDialogShowsAndChangesEachAccess) {
  using Clicks = std::vector<std::pair<int, std::string>>;  // row (0 adding, 1 reading), choice
  struct Case {
    int add, read;
    std::vector<std::string> addChoices, readChoices;  // as the dialog lists them
    std::string shownForAdd, shownForRead;             // the ones chosen when it opens
    Clicks clicks;                                     // in order, then 确定
    std::optional<int> addAnswer, readAnswer;
  };
  const std::vector<std::string> two = {"允许", "不允许"};
  const std::vector<std::string> limited = {"允许", "不允许", "仅已授权的照片"};
  const std::vector<std::string> undecided = {"允许", "不允许", "尚未询问"};
  const Case cases[] = {
      {3, 4, two, limited, "允许", "仅已授权的照片", {}, std::nullopt, std::nullopt},
      {3, 4, two, limited, "允许", "仅已授权的照片", {{1, "允许"}}, std::nullopt, 3},
      {2, 4, two, limited, "不允许", "仅已授权的照片", {{1, "不允许"}}, std::nullopt, 2},
      {2, 3, two, two, "不允许", "允许", {}, std::nullopt, std::nullopt},
      {3, 2, two, two, "允许", "不允许", {{1, "允许"}, {0, "不允许"}}, 2, 3},
      // Adding never decided: widening reading leaves it undecided, not refused.
      {0, 4, undecided, limited, "尚未询问", "仅已授权的照片", {{1, "允许"}}, std::nullopt, 3},
      {0, 0, undecided, undecided, "尚未询问", "尚未询问", {}, std::nullopt, std::nullopt},
      {0, 0, undecided, undecided, "尚未询问", "尚未询问", {{1, "不允许"}, {0, "允许"}}, 3, 2},
      {2, 0, two, undecided, "不允许", "尚未询问", {{0, "允许"}}, 3, std::nullopt},
      // A choice made and taken back is no change.
      {3, 0, two, undecided, "允许", "尚未询问", {{1, "允许"}, {1, "尚未询问"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    static std::function<void(GtkWidget*)> onDialog;
    std::vector<std::string> addChoices, readChoices;
    std::string shownForAdd, shownForRead;
    onDialog = [&](GtkWidget* dialog) {
      settle();
      GtkWidget* grid = find(dialog, [](GtkWidget* w) { return GTK_IS_GRID(w); });
      ASSERT_NE(grid, nullptr);
      const auto rowOf = [&](int row, std::vector<std::string>& choices, std::string& shown) {
        for (int column = 1; GtkWidget* choice = gtk_grid_get_child_at(GTK_GRID(grid), column, row); ++column) {
          const std::string label = gtk_button_get_label(GTK_BUTTON(choice));
          choices.push_back(label);
          if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(choice))) shown = label;
        }
      };
      rowOf(0, addChoices, shownForAdd);
      rowOf(1, readChoices, shownForRead);
      for (const auto& [row, label] : c.clicks) {
        for (int column = 1; GtkWidget* choice = gtk_grid_get_child_at(GTK_GRID(grid), column, row); ++column) {
          if (gtk_button_get_label(GTK_BUTTON(choice)) == label) gtk_button_clicked(GTK_BUTTON(choice));
        }
      }
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    };
    g_timeout_add(100, +[](gpointer) -> gboolean {
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* dialog = nullptr;
      for (GList* l = windows; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
      }
      g_list_free(windows);
      if (!dialog) return G_SOURCE_CONTINUE;
      onDialog(dialog);
      return G_SOURCE_REMOVE;
    }, nullptr);
    const SettingsChoice answer = ui_->showSettings(c.add, c.read);
    EXPECT_EQ(addChoices, c.addChoices) << c.add;
    EXPECT_EQ(shownForAdd, c.shownForAdd) << c.add;
    EXPECT_EQ(readChoices, c.readChoices) << c.read;
    EXPECT_EQ(shownForRead, c.shownForRead) << c.read;
    EXPECT_EQ(answer.addStatus, c.addAnswer) << c.add << " " << c.read << " " << c.clicks.size();
    EXPECT_EQ(answer.readStatus, c.readAnswer) << c.add << " " << c.read << " " << c.clicks.size();
  }
}

// ---- the clipboard through the real service ----

std::string readClipboard() {
  const auto out = tessel::process::testing::tool("xclip", {"-o", "-selection", "clipboard"});
  return out.ok ? out.out : "<xclip failed: " + out.err + ">";
}

// xclip takes the selection from a background copy of itself that may start a moment after
// the copy returned; look again for a while before giving up.
std::string clipboard(const std::string& expected) {
  std::string text = readClipboard();
  for (int i = 0; i < 100 && text != expected; ++i) {
    std::this_thread::sleep_for(50ms);
    text = readClipboard();
  }
  return text;
}

std::string clipboardAfterChange(const std::string& before) {
  std::string text = readClipboard();
  for (int i = 0; i < 100 && text == before; ++i) {
    std::this_thread::sleep_for(50ms);
    text = readClipboard();
  }
  return text;
}

TEST(Clipboard, TheServiceCopiesTextAndRepairLinesThatRunAsPasted) {
  using kestrel::testing::KestrelOptions;
  using kestrel::testing::KestrelProcess;
  KestrelProcess service(KestrelOptions()
                             .withExecutable(kestrel::testing::bundleDirectory() / "Contents/MacOS/kestrel")
                             .withEnvironment("DISPLAY", Display::name));
  const std::string text = "诊断日志\nline two \"quoted\" $HOME";
  auto answer = service.finalLine(service.send("copyDiagnosticText", {{"text", text}}));
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  EXPECT_EQ(clipboard(text), text);
  answer = service.finalLine(service.send("copyDiagnosticText", {{"text", ""}}));
  EXPECT_EQ(answer["type"], "result");
  EXPECT_EQ(clipboard(""), "");

  // A denied decision, then the copied repair lines run in a shell as a person would.
  const fs::path consent = service.sandbox() / "data" / "Tessel" / "PhotoLibrary" / "consent.json";
  fs::create_directories(consent.parent_path());
  std::ofstream(consent) << R"({"entries":[{"service":"PhotosAdd","client":"com.orvane.tessel.photos-helper","status":2}]})";
  answer = service.finalLine(service.send("copyRepairCommands", kestrel::testing::Json::object()));
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  const std::string lines = clipboardAfterChange("");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_NE(lines.back(), '\n');
  EXPECT_NE(lines.find("/PantilePhotosHelper.app/Contents/MacOS/tessel-photo-permissions reset PhotosAdd "
                       "com.orvane.tessel.photos-helper"),
            std::string::npos);
  const auto shell = tessel::process::testing::tool(
      "env", {"HOME=" + (service.sandbox() / "home").string(), "XDG_DATA_HOME=" + (service.sandbox() / "data").string(),
              "/bin/sh", "-e", "-c", lines});
  EXPECT_TRUE(shell.ok) << shell.err;
  std::ifstream in(consent);
  std::string after((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(after, R"({"entries":[]})");
}

}  // namespace
}  // namespace kestrel::photos
