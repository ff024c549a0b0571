// How the Photos worker's Live Photo picker answers while it reads the photos: the real GTK
// window under a private Xvfb, given a few hundred Live Photos' photos of one kind each pass:
// phone-size HEIC (4032 × 3024, a few MB, made by heif-enc) with the thumbnail phones store
// beside the picture, the same without it, and small JPEGs (640 × 480). For each pass:
//   - held: the longest the window's main loop went without coming round (a tick of the
//     highest priority every 5 ms notes the time since the one before), and the processor time
//     the window's thread spent in that longest gap and at most in any gap (on a busy machine
//     a gap is also the time the thread waited for a processor);
//   - in view / all: ms from the window shown until every tile in view has its picture, and
//     until every tile has;
//   - clicks: clicks on tiles through the X server (xdotool, from another thread), the first
//     as soon as the window is laid out, then one 300 ms after each answer, while the pictures
//     come in: ms from starting xdotool until the count line changed (xdotool's own run, a few
//     ms, is given apart);
//   - close: ms from "取消" until the picker returned.
//
//   picker-bench [photos] [seconds] [sets]    (300, 60, "heic-thumbnail,heic,jpeg"; a pass
//                                              stops waiting for the pictures after `seconds`)
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/av/test-media.h"
#include "platform/image/image.h"
#include "platform/process/process.h"
#include "platform/process/test-tools.h"
#include "service/photos/photo-user-interface-gtk.h"
#include "service/photos/photo-user-interface.h"

namespace fs = std::filesystem;
using namespace kestrel::photos;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessel::process::testing::tool;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::optional<tessel::process::ChildProcess> startXvfb() {
  tessel::process::LaunchOptions o;
  o.executable = "/usr/bin/Xvfb";
  o.arguments = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  o.standardOutput = tessel::process::Stream::Pipe;
  std::optional<tessel::process::ChildProcess> xvfb(tessel::process::ChildProcess::start(o));
  for (int i = 0; i < 200 && xvfb->standardOutput().find('\n') == std::string::npos; ++i) {
    if (xvfb->poll()) return std::nullopt;  // it ended
    std::this_thread::sleep_for(50ms);
  }
  const std::string number = xvfb->standardOutput().substr(0, xvfb->standardOutput().find('\n'));
  if (number.empty()) return std::nullopt;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  return xvfb;
}

GtkWidget* find(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* list = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = list; l && !found; l = l->next) found = find(GTK_WIDGET(l->data), match);
  g_list_free(list);
  return found;
}

bool hasPicture(GtkWidget* flow, int i) {
  GtkWidget* image = gtk_bin_get_child(GTK_BIN(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), i)));
  return gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

struct Pass {
  double held = 0, heldCpu = 0, busiest = 0, inView = -1, all = -1, close = 0;
  int withPictures = 0;
  std::vector<double> clicks, xdotool;
};

Pass run(PhotoUserInterface& ui, const PickerRequest& request, Clock::duration patience) {
  Pass pass;
  const int count = int(request.items.size());
  Clock::time_point closing;
  setPickerWindowObserver([&](GtkWidget* window) {
    const Clock::time_point shown = Clock::now();
    struct Watch {
      Clock::time_point last = Clock::now();
      double lastCpu = threadCpuMs();
      Clock::duration longest{};
      double longestCpu = 0, busiest = 0;
    } watch;
    const guint tick = g_timeout_add_full(G_PRIORITY_HIGH, 5, +[](gpointer data) -> gboolean {
      auto& w = *static_cast<Watch*>(data);
      const auto now = Clock::now();
      const double cpu = threadCpuMs();
      if (now - w.last > w.longest) w.longest = now - w.last, w.longestCpu = cpu - w.lastCpu;
      w.busiest = std::max(w.busiest, cpu - w.lastCpu);
      w.last = now;
      w.lastCpu = cpu;
      return G_SOURCE_CONTINUE;
    }, &watch, nullptr);
    GtkWidget* flow = find(window, [](GtkWidget* w) { return GTK_IS_FLOW_BOX(w); });
    GtkWidget* viewport = gtk_widget_get_parent(flow);
    GtkWidget* countLine = find(window, [](GtkWidget* w) { return std::string(gtk_widget_get_name(w)) == "count"; });
    // The clicking person: tiles 0...3 in turn, each click sent once the one before was answered.
    std::vector<std::vector<std::string>> clicks;
    // Until the window is laid out, and no further: gtk_events_pending() also counts the
    // window's own queued work, which would be run to its end here.
    GtkWidget* first = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), 0));
    while (!(gtk_widget_get_mapped(window) && gtk_widget_get_allocated_height(first) > 1)) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 4 && i < count; ++i) {
      GtkWidget* tile = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), i));
      int x = 0, y = 0, left = 0, top = 0;
      gtk_widget_translate_coordinates(tile, window, 75, 75, &x, &y);
      gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
      clicks.push_back({"mousemove", std::to_string(left + x), std::to_string(top + y), "click", "1"});
    }
    std::atomic<bool> stop = false;
    std::atomic<int> sent = 0, answered = 0;
    std::atomic<Clock::rep> sentAt = 0;
    std::thread person([&] {
      for (int k = 0; !stop; ++k) {
        if (k > 0) std::this_thread::sleep_for(300ms);
        if (stop) break;
        const auto start = Clock::now();
        sentAt = start.time_since_epoch().count();
        ++sent;
        tool("xdotool", clicks[std::size_t(k) % clicks.size()]);
        pass.xdotool.push_back(ms(Clock::now() - start));
        while (answered < sent) std::this_thread::sleep_for(1ms);
      }
    });
    std::string lastCount = gtk_label_get_text(GTK_LABEL(countLine));
    // A change of the count line is the answer to the click sent last.
    const auto noteAnswer = [&] {
      const std::string now = gtk_label_get_text(GTK_LABEL(countLine));
      if (now == lastCount) return;
      lastCount = now;
      pass.clicks.push_back(ms(Clock::now() - Clock::time_point(Clock::duration(sentAt.load()))));
      ++answered;
    };
    while (Clock::now() - shown < patience) {
      g_main_context_iteration(nullptr, TRUE);
      noteAnswer();
      bool viewIn = true;
      int pictures = 0;
      const int viewHeight = gtk_widget_get_allocated_height(viewport);
      for (int i = 0; i < count; ++i) {
        const bool has = hasPicture(flow, i);
        pictures += has;
        if (pass.inView < 0 && !has) {
          GtkWidget* tile = GTK_WIDGET(gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flow), i));
          int x = 0, y = 0;
          gtk_widget_translate_coordinates(tile, viewport, 0, 0, &x, &y);
          if (y + gtk_widget_get_allocated_height(tile) > 0 && y < viewHeight) viewIn = false;
        }
      }
      pass.withPictures = pictures;
      if (pass.inView < 0 && viewIn) pass.inView = ms(Clock::now() - shown);
      if (pictures == count) {
        pass.all = ms(Clock::now() - shown);
        break;
      }
    }
    stop = true;
    while (answered < sent) {  // the click on its way is answered before the window goes
      g_main_context_iteration(nullptr, TRUE);
      noteAnswer();
    }
    person.join();
    pass.held = ms(watch.longest);
    pass.heldCpu = watch.longestCpu;
    pass.busiest = watch.busiest;
    g_source_remove(tick);
    closing = Clock::now();
    gtk_button_clicked(GTK_BUTTON(find(window, [](GtkWidget* w) { return std::string(gtk_widget_get_name(w)) == "cancel"; })));
  });
  ui.pick(request, {});
  pass.close = ms(Clock::now() - closing);
  setPickerWindowObserver({});
  return pass;
}

std::string range(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%zu, median %.0f, max %.0f", v.size(), v[v.size() / 2], v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 300;
  const auto patience = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 60);
  const std::string sets = argc > 3 ? argv[3] : "heic-thumbnail,heic,jpeg";
  auto xvfb = startXvfb();
  if (!xvfb) {
    std::fprintf(stderr, "no Xvfb display\n");
    return 1;
  }
  const tessel::av::testing::TempDir dir;
  const fs::path card = dir.path() / "card.png";
  if (!tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=4032x3024,noise=alls=6:allf=t", "-frames:v", "1",
                       card.string()})
           .ok ||
      !tool("heif-enc", {"-q", "60", "-p", "preset=ultrafast", "-t", "320", "-o", (dir.path() / "heic-thumbnail").string(),
                         card.string()})
           .ok ||
      !tool("heif-enc", {"-q", "60", "-p", "preset=ultrafast", "-o", (dir.path() / "heic").string(), card.string()}).ok) {
    std::fprintf(stderr, "could not make the phone photos (ffmpeg, heif-enc)\n");
    return 1;
  }
  tessel::image::Bitmap small = tessel::image::Bitmap::make(640, 480, tessel::image::PixelFormat::rgb);
  for (std::size_t i = 0; i < small.pixels.size(); ++i) small.pixels[i] = std::uint8_t(i * 7 % 251);
  tessel::image::writeJpeg(dir.path() / "jpeg", small, {});

  auto ui = makeGtkPhotoUserInterface();
  if (!ui->available()) return 1;
  std::printf("%d photos a pass; a pass waits at most %lld s for the pictures\n", photos,
              static_cast<long long>(patience.count()));
  std::istringstream names(sets);
  for (std::string set; std::getline(names, set, ',');) {
    const fs::path photo = dir.path() / set;
    const auto t0 = Clock::now();
    tessel::image::decodeUpright(photo, tessel::image::PixelFormat::rgb);
    const double readOne = ms(Clock::now() - t0);
    PickerRequest request;
    const fs::path folder = dir.path() / (set + "-photos");
    fs::create_directories(folder);
    for (int i = 0; i < photos; ++i) {
      const fs::path link = folder / ("IMG_" + std::to_string(i) + (set == "jpeg" ? ".JPG" : ".HEIC"));
      fs::create_hard_link(photo, link);
      request.items.push_back({"ID-" + std::to_string(i), link.string(), "2026-01-01T00:00:00Z"});
    }
    request.title = pickerTitle(false);
    request.label = pickerLabel(false, request.items.size());
    const Pass p = run(*ui, request, patience);
    const std::string all = p.all >= 0 ? std::to_string(int(p.all)) + " ms"
                                       : std::to_string(p.withPictures) + "/" + std::to_string(photos) + " by then";
    std::printf("%-15s %7.1f KB, whole decode %5.0f ms | held %6.0f ms (busy %.0f; busiest gap %.0f) | in view %6.0f ms "
                "| all %s | clicks %s (xdotool's own: %s) | close %.0f ms\n",
                set.c_str(), double(fs::file_size(photo)) / 1024, readOne, p.held, p.heldCpu, p.busiest, p.inView,
                all.c_str(), range(p.clicks).c_str(), range(p.xdotool).c_str(), p.close);
    std::fflush(stdout);
  }
  return 0;
}
