// tessel-engine: the core library's renderer from the command line. Each command reads one
// JSON object (from the file named after the command, else from standard input) and writes one JSON object to standard output; progress
// lines ({"stage", "fraction"}) go to standard error. Ctrl-C (or SIGTERM) stops a render,
// which then removes what it wrote.
//
//   render     {"request": RenderRequest, "sources": {"<asset id>": {"video": path} |
//               {"photo": path} | {"livePhoto": {"photo": path, "pairedVideo": path}}},
//               "outputDirectory": path}
//              → {"photoURL", "videoURL", "contentIdentifier"}
//   render --purpose livePhoto|lockScreenWallpaper
//              the same, rendered for that purpose whatever the request says
//   inspect    {"url": path} or {"source": <one source as above>} → MediaInfo
//   frame [--timeout-ms n]
//              {"url": path, "timeMs": n, "output": path, "preserveHDR"?: bool, "maxPixel"?: n}
//              → {"width", "height", "actualTimeMs", "hdr"}; a time-out fails with kind "timedOut"
//   photo      {"url": path, "output": path, "preserveHDR"?: bool, "maxPixel"?: n} → {"width", "height", "hdr"}
//   playback   {"url": path, "rotation"?: degrees, "preserveHDR"?: bool, "outputDirectory"?: path,
//               "write"?: n} → {"width", "height", "hdr", "frameCount", "timesMs": [n], "frames": [path]}:
//              every frame of the playback composition is composed; the first n are written
//              to the folder as "frame-<index>" files
//   Pictures are written as JPEG, or with preserveHDR as 10-bit HLG HEIF.
//   watermark  {"settings": WatermarkSettings, "width": n, "height": n} → the layout
//   validate   {"photoURL", "videoURL", "contentIdentifier", "expectedDurationMs"} → {"valid": true}
//   validate --purpose lockScreenWallpaper
//              {"photoURL", "videoURL", "contentIdentifier", "displaySize"?: {"width", "height"}}
//              → {"valid": true}; the display size defaults to 1440 × 1920
//   validate   {"photoURL", "videoURL", "contentIdentifier", "request": RenderRequest}
//              → {"valid": true}: the check that fits the request's purpose
//   curve      {"curve", "outputTicks"?: [n], "editTicks"?: n, "startTimeMs"?, "coverTimeMs"?,
//               "durationMs"?} → {"sourceTicks": [n], "sourceOffsetTicks"?: n}
//
// Failures: {"error": {"kind", "message"}} with exit status 1 (130 when cancelled); a usage
// error or unreadable input exits 2.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/lsan-suppressions.h"
#include "core/engine/engine.h"
#include "core/engine/media-probe.h"
#include "core/engine/media-sources.h"
#include "core/engine/preview.h"
#include "core/engine/wallpaper-profile.h"
#include "core/engine/wallpaper-validation.h"
#include "core/engine/watermark.h"
#include "core/model/core-error.h"
#include "platform/av/media-error.h"
#include "platform/image/hdr.h"
#include "platform/image/image.h"
#include "platform/json/json.h"

using namespace tessel::core;
namespace json = tessel::json;
namespace image = tessel::image;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInputBytes = 64u << 20;
// maxPixel when none is given: the largest picture side the movie layer decodes.
constexpr std::int64_t kNoBound = tessel::av::kMaxPictureSide;

int usage() {
  std::cerr << "usage: tessel-engine inspect|photo|playback|watermark|curve [input.json]\n"
               "       tessel-engine frame [--timeout-ms n] [input.json]\n"
               "       tessel-engine render|validate [--purpose livePhoto|lockScreenWallpaper] [input.json]\n";
  return 2;
}

void print(const Json& value) { std::cout << json::write(value) << '\n' << std::flush; }
// Records keep the key order of their form.
void print(const json::OrderedJson& value) { std::cout << json::write(value) << '\n' << std::flush; }

const char* kindOf(TesselCoreError::Case c) {
  switch (c) {
    case TesselCoreError::Case::invalidProject: return "invalidProject";
    case TesselCoreError::Case::invalidSlot: return "invalidSlot";
    case TesselCoreError::Case::renderFailed: return "renderFailed";
    case TesselCoreError::Case::unsupportedFileType: return "unsupportedFileType";
    case TesselCoreError::Case::sourceTooShort: return "sourceTooShort";
    case TesselCoreError::Case::invalidLivePhoto: return "invalidLivePhoto";
  }
  return "renderFailed";
}

int fail(const std::string& kind, const std::string& message, int status = 1) {
  print(Json{{"error", Json{{"kind", kind}, {"message", message}}}});
  return status;
}

ResolvedMediaSource sourceFrom(const Json& value) {
  json::expectObject(value, "source");
  if (auto video = json::optional<std::string>(value, "video")) return ResolvedMediaSource::video(*video);
  if (auto photo = json::optional<std::string>(value, "photo")) return ResolvedMediaSource::photo(*photo);
  const Json* live = json::detail::find(value, "livePhoto");
  if (!live) throw json::DecodeError(json::DecodeError::Kind::keyNotFound, "source: video, photo or livePhoto expected");
  return ResolvedMediaSource::livePhoto(json::required<std::string>(*live, "photo"),
                                        json::required<std::string>(*live, "pairedVideo"));
}

Json pairJson(const LivePhotoPair& pair) {
  return Json{{"photoURL", pair.photoURL().string()},
              {"videoURL", pair.videoURL().string()},
              {"contentIdentifier", pair.contentIdentifier()}};
}

// SIGINT and SIGTERM are taken by one thread that stops the token; every other thread has
// them blocked, so no library code runs in a signal handler.
void watchSignals(std::shared_ptr<RenderCancellation> cancellation) {
  std::thread([cancellation] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    if (sigwait(&set, &signal) == 0) cancellation->cancel(RenderCancellation::Reason::user);
  }).detach();
}

// Standard range as JPEG; HLG pictures as 10-bit HEIF with BT.2020/HLG colour.
void writePreview(const fs::path& path, const PreviewImage& picture) {
  if (!picture.hdr) {
    image::writeJpeg(path, picture.sdr, image::JpegOptions{});
    return;
  }
  const DeepCanvas& deep = picture.deep;
  std::vector<std::uint16_t> rgb(std::size_t(deep.width) * deep.height * 3);
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = deep.rgba[i];
    rgb[j + 1] = deep.rgba[i + 1];
    rgb[j + 2] = deep.rgba[i + 2];
  }
  image::writeHeif10(path, deep.width, deep.height, rgb, image::Heif10Options{});
}

struct Options {
  std::string purpose = "livePhoto";
  bool purposeGiven = false;
  std::optional<std::chrono::milliseconds> timeout;
};

int run(const std::string& command, const Options& options, const Json& input,
        const std::shared_ptr<RenderCancellation>& cancellation) {
  const std::string& purpose = options.purpose;
  const bool purposeGiven = options.purposeGiven;
  if (command == "render") {
    RenderRequest request = RenderRequest::fromJson(json::required<Json>(input, "request"));
    if (purposeGiven) {
      RenderPurpose chosen;
      if (purpose == "livePhoto") {
        chosen = RenderPurpose::livePhoto;
      } else if (purpose == "lockScreenWallpaper") {
        chosen = RenderPurpose::lockScreenWallpaper;
      } else {
        return usage();
      }
      request = RenderRequest(request.project(), request.canvasSize(), request.audioPolicy(), request.coverSize(),
                              request.dynamicRange(), chosen);
    }
    ResolvedSources sources;
    const Json list = json::required<Json>(input, "sources");
    json::expectObject(list, "sources");
    for (const auto& [key, value] : list.items()) {
      auto id = Uuid::parse(key);
      if (!id) throw json::DecodeError(json::DecodeError::Kind::dataCorrupted, "sources: asset id expected");
      sources.emplace(*id, sourceFrom(value));
    }
    const fs::path output = json::required<std::string>(input, "outputDirectory");
    auto progress = [](const MediaProgress& p) {
      std::cerr << json::write(Json{{"stage", p.stage}, {"fraction", p.fraction}}) << '\n' << std::flush;
    };
    print(pairJson(TesselMediaEngine::render(request, sources, output, cancellation, progress)));
    return 0;
  }
  if (command == "inspect") {
    if (const Json* source = json::detail::find(input, "source")) {
      print(TesselMediaEngine::inspect(sourceFrom(*source)).toJson());
    } else {
      print(TesselMediaEngine::inspect(fs::path(json::required<std::string>(input, "url"))).toJson());
    }
    return 0;
  }
  if (command == "frame") {
    PreviewFrameOptions preview;
    preview.cancellation = cancellation;
    preview.timeout = options.timeout;
    const PreviewFrameResult result = MediaSources::previewFrameDirect(
        json::required<std::string>(input, "url"), json::lenient<std::int64_t>(input, "timeMs", 0),
        json::lenient<bool>(input, "preserveHDR", false), json::lenient<std::int64_t>(input, "maxPixel", kNoBound),
        preview);
    writePreview(json::required<std::string>(input, "output"), result.image);
    print(Json{{"width", result.image.width()}, {"height", result.image.height()},
               {"actualTimeMs", result.actualTimeMs}, {"hdr", result.image.hdr}});
    return 0;
  }
  if (command == "photo") {
    const PreviewImage picture = MediaSources::previewPhoto(json::required<std::string>(input, "url"),
                                                            json::lenient<bool>(input, "preserveHDR", false),
                                                            json::lenient<std::int64_t>(input, "maxPixel", kNoBound));
    writePreview(json::required<std::string>(input, "output"), picture);
    print(Json{{"width", picture.width()}, {"height", picture.height()}, {"hdr", picture.hdr}});
    return 0;
  }
  if (command == "playback") {
    const auto playback = MediaSources::playbackComposition(json::required<std::string>(input, "url"),
                                                            json::lenient<bool>(input, "preserveHDR", false),
                                                            json::lenient<std::int64_t>(input, "rotation", 0));
    PlaybackComposition& composition = *playback;
    const auto write = json::lenient<std::int64_t>(input, "write", 0);
    fs::path folder;
    if (write > 0) folder = json::required<std::string>(input, "outputDirectory");
    // A stopped or failed playback takes back the frames it wrote and puts back the earlier
    // files of the same names, which were set aside rather than written over.
    struct WrittenFrames {
      std::vector<fs::path> files;
      std::vector<std::pair<fs::path, fs::path>> setAside;  // (where it waits, its own name)
      bool kept = false;
      ~WrittenFrames() {
        std::error_code ignored;
        if (!kept) {
          for (const fs::path& file : files) fs::remove(file, ignored);
        }
        for (const auto& [aside, name] : setAside) {
          if (kept) {
            fs::remove(aside, ignored);
          } else {
            fs::rename(aside, name, ignored);
          }
        }
      }
    } written;
    Json times = Json::array(), frames = Json::array();
    PreviewImage picture;
    tessel::av::MediaTime time;
    for (std::int64_t index = 0; composition.next(picture, time); ++index) {
      cancellation->check();
      times.push_back(time.converted(1000).value);
      if (index < write) {
        const fs::path file = folder / ("frame-" + std::to_string(index) + (picture.hdr ? ".heic" : ".jpg"));
        std::error_code unknown;
        if (fs::is_regular_file(fs::symlink_status(file, unknown))) {
          const fs::path aside = folder / ("." + file.filename().string() + "-" + Uuid::random().text());
          fs::rename(file, aside);
          written.setAside.emplace_back(aside, file);
        }
        writePreview(file, picture);
        written.files.push_back(file);
        frames.push_back(file.string());
      }
    }
    cancellation->check();
    written.kept = true;
    print(Json{{"width", composition.width()}, {"height", composition.height()}, {"hdr", composition.hdr()},
               {"frameCount", composition.frameCount()}, {"timesMs", times}, {"frames", frames}});
    return 0;
  }
  if (command == "watermark") {
    const WatermarkSettings settings = WatermarkSettings::fromJson(json::required<Json>(input, "settings"));
    auto image = makeWatermark(settings, json::required<double>(input, "width"), json::required<double>(input, "height"));
    if (!image) {
      print(Json{{"watermark", nullptr}});
      return 0;
    }
    const auto& l = image->layout;
    Json out{{"text", l.text}, {"unit", l.unit}, {"margin", l.margin}, {"fontSize", l.fontSize}, {"opacity", l.opacity},
             {"textBounds", Json{{"x", l.textBounds.x}, {"y", l.textBounds.y}, {"width", l.textBounds.width},
                                 {"height", l.textBounds.height}}}};
    if (l.icon) {
      out["icon"] = Json{{"x", l.icon->x}, {"y", l.icon->y}, {"width", l.icon->width}, {"height", l.icon->height}};
    }
    print(out);
    return 0;
  }
  if (command == "curve") {
    auto curve = fromRawValue<WallpaperMotionCurve>(json::required<std::string>(input, "curve"));
    if (!curve) throw json::DecodeError(json::DecodeError::Kind::dataCorrupted, "curve: uniform, easeIn, easeOut or easeInOut expected");
    std::vector<std::int64_t> ticks{0, 10, 290, 300, 590, 600};
    if (const Json* list = json::detail::find(input, "outputTicks")) {
      ticks.clear();
      for (const auto& t : *list) ticks.push_back(json::as<std::int64_t>(t, "outputTicks"));
    }
    auto edit = json::lenient<std::int64_t>(input, "editTicks", 1200);
    Json source = Json::array();
    for (auto t : ticks) source.push_back(wallpaper::sourceTicks(*curve, t, edit));
    Json out{{"sourceTicks", source}};
    if (auto duration = json::optional<std::int64_t>(input, "durationMs")) {
      out["sourceOffsetTicks"] =
          wallpaper::sourceOffsetTicks(json::lenient<std::int64_t>(input, "startTimeMs", 0),
                                       json::lenient<std::int64_t>(input, "coverTimeMs", 0), *duration, *curve);
    }
    print(out);
    return 0;
  }
  if (command == "validate" && json::detail::find(input, "request")) {
    LivePhotoPair pair(json::required<std::string>(input, "photoURL"), json::required<std::string>(input, "videoURL"),
                       json::required<std::string>(input, "contentIdentifier"));
    validateForRequest(pair, RenderRequest::fromJson(json::required<Json>(input, "request")));
    print(Json{{"valid", true}});
    return 0;
  }
  if (command == "validate" && purpose == "lockScreenWallpaper") {
    LivePhotoPair pair(json::required<std::string>(input, "photoURL"), json::required<std::string>(input, "videoURL"),
                       json::required<std::string>(input, "contentIdentifier"));
    CanvasSize display(1440, 1920);
    if (const Json* size = json::detail::find(input, "displaySize")) display = CanvasSize::fromJson(*size, "displaySize");
    validateWallpaper(pair, WallpaperOutputGeometry(display), cancellation);
    print(Json{{"valid", true}});
    return 0;
  }
  if (command == "validate" && purpose == "livePhoto") {
    LivePhotoPair pair(json::required<std::string>(input, "photoURL"), json::required<std::string>(input, "videoURL"),
                       json::required<std::string>(input, "contentIdentifier"));
    TesselMediaEngine::validate(pair, json::required<std::int64_t>(input, "expectedDurationMs"), cancellation);
    print(Json{{"valid", true}});
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  while (argc >= 4 && std::string(argv[2]).rfind("--", 0) == 0) {
    const std::string name = argv[2], value = argv[3];
    if (name == "--purpose") {
      options.purpose = value;
      options.purposeGiven = true;
    } else if (name == "--timeout-ms") {
      char* end = nullptr;
      errno = 0;
      const long long ms = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || ms < 0) return usage();
      options.timeout = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
    argv[3] = argv[1];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 && argc != 3) return usage();
  // A mistyped command is told so at once, before the input is waited for on a terminal.
  static const char* const kCommands[] = {"render", "inspect", "frame", "photo", "playback", "watermark", "validate", "curve"};
  if (std::find(std::begin(kCommands), std::end(kCommands), std::string(argv[1])) == std::end(kCommands)) return usage();
  std::string text;
  std::ifstream file;
  if (argc == 3) {
    file.open(argv[2], std::ios::binary);
    std::error_code ignored;
    if (!file || fs::is_directory(argv[2], ignored)) {
      std::cerr << "tessel-engine: cannot read " << argv[2] << '\n';
      return 2;
    }
  }
  std::istream& in = argc == 3 ? static_cast<std::istream&>(file) : std::cin;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, std::size_t(in.gcount()));
    if (text.size() > kMaxInputBytes) return usage();
  }
  // Only now are the stop signals taken over: until the input is in, nothing has been
  // written, and Ctrl-C or SIGTERM must end a read still waiting on a terminal or a pipe.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto cancellation = std::make_shared<RenderCancellation>();
  watchSignals(cancellation);
  try {
    const Json input = json::expectObject(json::parse(text), "input");
    return run(argv[1], options, input, cancellation);
  } catch (const json::DecodeError& e) {
    std::cerr << "tessel-engine: " << e.what() << '\n';
    return 2;
  } catch (const TesselCoreError& e) {
    return fail(kindOf(e.errorCase()), e.localizedDescription());
  } catch (const CancellationError&) {
    return fail("cancelled", "cancelled", 130);
  } catch (const PreviewReaderCancellationController::Failure& e) {
    return fail("timedOut", e.what());
  } catch (const tessel::av::MediaError& e) {
    return fail("mediaError", e.what());
  } catch (const std::exception& e) {
    return fail("platformError", e.what());
  }
}
