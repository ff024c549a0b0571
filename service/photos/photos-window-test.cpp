// Under Xvfb: the GTK picker window (size rules, at most ten chosen, add and close) and the
// clipboard actions of the real kestrel, read back with `xclip -o`.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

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

void clickTile(GtkWidget* flow, int index) {
  GtkWidget* tile = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), index));
  GtkWidget* window = gtk_widget_get_toplevel(tile);
  int x = 0, y = 0, left = 0, top = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(tile, window, gtk_widget_get_allocated_width(tile) / 2,
                                               gtk_widget_get_allocated_height(tile) / 2, &x, &y));
  gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
  xdotool({"mousemove", std::to_string(left + x), std::to_string(top + y), "click", "1"});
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
// and an eleventh choice is refused. "添加" answers the choices in the order they were made.
TEST_F(PickerWindow, PlainClicksAndKeysToggleChoicesUpToTen) {
  struct Step {
    std::string input;  // "click N", or a key name for xdotool
    std::vector<int> chosen;
    bool addActive;
  };
  const Step steps[] = {
      {"click 0", {0}, true},
      {"click 1", {0, 1}, true},
      {"click 0", {1}, true},  // a second click takes a choice back
      {"click 1", {}, false},
      {"click 2", {2}, true},
      {"Left", {2}, true},  // the focus moves to tile 1; nothing changes
      {"space", {1, 2}, true},
      {"Left", {1, 2}, true},
      {"Return", {0, 1, 2}, true},
      {"Return", {1, 2}, true},
      {"click 3", {1, 2, 3}, true},
      {"click 4", {1, 2, 3, 4}, true},
      {"click 5", {1, 2, 3, 4, 5}, true},
      {"click 6", {1, 2, 3, 4, 5, 6}, true},
      {"click 7", {1, 2, 3, 4, 5, 6, 7}, true},
      {"click 8", {1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"click 9", {1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
      {"click 11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},
      {"click 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},  // an eleventh is refused
      {"click 0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true},
      {"click 2", {1, 3, 4, 5, 6, 7, 8, 9, 11}, true},  // one taken back makes room again
      {"click 10", {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
  };
  std::vector<std::vector<int>> seen;
  std::vector<bool> addSeen;
  setPickerWindowObserver([&](GtkWidget* window) {
    settle();
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    GtkWidget* add = find(window, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "add"; });
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(add, nullptr);
    for (const Step& step : steps) {
      if (step.input.rfind("click ", 0) == 0) {
        clickTile(flow, std::stoi(step.input.substr(6)));
      } else {
        xdotool({"key", step.input});
      }
      seen.push_back(chosenTiles(flow));
      addSeen.push_back(gtk_widget_is_sensitive(add));
    }
    gtk_button_clicked(GTK_BUTTON(add));
  });
  const auto ids = ui_->pick(request_, {});
  ASSERT_EQ(seen.size(), std::size(steps));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], steps[i].chosen) << "after step " << i << ": " << steps[i].input;
    EXPECT_EQ(addSeen[i], steps[i].addActive) << "after step " << i << ": " << steps[i].input;
  }
  const std::vector<std::string> expected = {"ID-1", "ID-3", "ID-4", "ID-5", "ID-6", "ID-7", "ID-8", "ID-9", "ID-11", "ID-10"};
  EXPECT_EQ(ids, expected);
}

TEST_F(PickerWindow, OpensWithNothingChosenAndAddInactive) {
  int selected = -1;
  bool addActive = true;
  setPickerWindowObserver([&](GtkWidget* window) {
    settle();  // focus and the window manager's events have arrived
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    ASSERT_NE(flow, nullptr);
    selected = static_cast<int>(chosenTiles(flow).size());
    GtkWidget* add = find(window, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "add"; });
    ASSERT_NE(add, nullptr);
    addActive = gtk_widget_is_sensitive(add);
    gtk_button_clicked(GTK_BUTTON(add));  // pressed all the same: nothing was chosen
  });
  EXPECT_TRUE(ui_->pick(request_, {}).empty());
  EXPECT_EQ(selected, 0);
  EXPECT_FALSE(addActive);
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

TEST_F(PickerWindow, ClosingOrCancellingChoosesNothing) {
  for (const bool close : {true, false}) {
    setPickerWindowObserver([&](GtkWidget* window) {
      settle();
      GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
      gtk_widget_activate(GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), 0)));
      ASSERT_EQ(chosenTiles(flow), std::vector<int>{0});
      if (close) {
        gtk_window_close(GTK_WINDOW(window));
      } else {
        gtk_button_clicked(GTK_BUTTON(find(window, [](GtkWidget* w) {
          return GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "cancel";
        })));
      }
    });
    EXPECT_TRUE(ui_->pick(request_, {}).empty()) << close;
  }
}

TEST_F(PickerWindow, ThumbnailsFillInAfterTheWindowShows) {
  int withPictures = 0;
  setPickerWindowObserver([&](GtkWidget* window) {
    for (int i = 0; i < 100 && withPictures < 12; ++i) {
      settle();
      withPictures = 0;
      GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
      for (int c = 0; c < 12; ++c) {
        GtkWidget* image = gtk_bin_get_child(GTK_BIN(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), c)));
        if (gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF) ++withPictures;
      }
    }
    gtk_window_close(GTK_WINDOW(window));
  });
  ui_->pick(request_, {});
  EXPECT_EQ(withPictures, 12);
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
