// tessel-core: the core rules from the command line, for checking a project by hand.
//
//   tessel-core canvas-size <aspect> <quality> [<width> <height>]
//       prints the output canvas as WIDTHxHEIGHT (the optional pair is the custom ratio
//       or the wallpaper's pixel size)
//   tessel-core validate <project.json> [<min-ms> <max-ms>]
//       prints "valid" (exit 0) or the refusal's text (exit 1); without bounds the core
//       library's own duration bounds apply
//   tessel-core resolution <project.json>
//       prints the movie and cover sizes the project renders at
//   tessel-core templates
//       prints the template catalogue as JSON (the page's test compares its own list to it)
//
// Exit status 2 for a usage error or an unreadable file.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/model/canvas-geometry.h"
#include "core/model/core-error.h"
#include "core/model/output-resolution.h"
#include "core/model/project-document.h"
#include "core/model/project-validation.h"
#include "core/model/templates.h"

using namespace tessel::core;

namespace {

constexpr std::uintmax_t kMaxProjectBytes = 64 << 20;

int usage() {
  std::cerr << "usage: tessel-core canvas-size <aspect> <quality> [<width> <height>]\n"
               "       tessel-core validate <project.json> [<min-ms> <max-ms>]\n"
               "       tessel-core resolution <project.json>\n"
               "       tessel-core templates\n";
  return 2;
}

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxProjectBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

std::string text(const CanvasSize& size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); }

int canvasSize(int argc, char** argv) {
  if (argc != 4 && argc != 6) return usage();
  const auto aspect = fromRawValue<AspectRatioID>(argv[2]);
  const auto quality = fromRawValue<ExportQuality>(argv[3]);
  if (!aspect) {
    std::cerr << "tessel-core: unknown aspect ratio \"" << argv[2] << "\"\n";
    return 2;
  }
  if (!quality) {
    std::cerr << "tessel-core: unknown quality \"" << argv[3] << "\"\n";
    return 2;
  }
  std::optional<CustomRatio> custom;
  if (argc == 6) {
    const auto w = integer(argv[4]), h = integer(argv[5]);
    if (!w || !h) return usage();
    custom = CustomRatio{*w, *h};
  }
  const CanvasSettings settings(*aspect, *quality, custom, WatermarkSettings::defaultSettings());
  std::cout << text(CanvasGeometry::size(settings)) << "\n";
  return 0;
}

// Reads a project document; on failure says why and returns none.
std::optional<ProjectDocument> loadProject(const char* path, int& status) {
  const auto contents = readFile(path);
  if (!contents) {
    std::cerr << "tessel-core: cannot read " << path << "\n";
    status = 2;
    return std::nullopt;
  }
  try {
    return ProjectDocument::fromJsonText(*contents);
  } catch (const std::exception& e) {
    std::cout << "invalid document: " << e.what() << "\n";
    status = 1;
    return std::nullopt;
  }
}

int validate(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage();
  std::optional<DurationRange> bounds;
  if (argc == 5) {
    const auto low = integer(argv[3]), high = integer(argv[4]);
    if (!low || !high) return usage();
    bounds = DurationRange{*low, *high};
  }
  int status = 0;
  const auto document = loadProject(argv[2], status);
  if (!document) return status;
  try {
    ProjectValidation::validate(*document, bounds);
  } catch (const TesselCoreError& e) {
    std::cout << e.localizedDescription() << "\n";
    return 1;
  }
  std::cout << "valid\n";
  return 0;
}

int resolution(int argc, char** argv) {
  if (argc != 3) return usage();
  int status = 0;
  const auto document = loadProject(argv[2], status);
  if (!document) return status;
  std::cout << "movie " << text(OutputResolution::resolve(*document)) << "\n"
            << "cover " << text(OutputResolution::cover(*document)) << "\n";
  return 0;
}

int templates(int argc) {
  if (argc != 2) return usage();
  OrderedJson list = OrderedJson::array();
  for (const TemplateDefinition& entry : TemplateCatalog::all()) list.push_back(entry.toJson());
  std::cout << list.dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "canvas-size") return canvasSize(argc, argv);
  if (command == "validate") return validate(argc, argv);
  if (command == "resolution") return resolution(argc, argv);
  if (command == "templates") return templates(argc);
  return usage();
}
