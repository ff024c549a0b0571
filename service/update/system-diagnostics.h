// The machine facts behind "systemDiagnostics": operating system (os-release), kernel,
// DMI product name, CPU model, machine, processor count, memory, locale, the display when
// there is one, and the Photos diagnostics summary.
//
// collect() never fails: a fact that cannot be read is left out. Synchronous, thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/update/update-records.h"

namespace kestrel::update {

struct DisplayFacts {
  double width = 0, height = 0;  // logical pixels (device pixels over the scale)
  double scale = 1;
};

struct DiagnosticsSources {
  std::string osReleaseFile = "/etc/os-release";
  std::string cpuInfoFile = "/proc/cpuinfo";
  std::string productNameFile = "/sys/class/dmi/id/product_name";
  // The display's facts, or nullopt without one; default: the X display named by $DISPLAY.
  std::function<std::optional<DisplayFacts>()> display;
  // The Photos diagnostics summary; throws when it cannot be produced.
  std::function<std::string()> photoSummary;
};

SystemDiagnosticsInfo collectSystemDiagnostics(const DiagnosticsSources& sources = {});

// The X display's facts (screen size and Xft.dpi scale), or nullopt when none opens.
std::optional<DisplayFacts> xDisplayFacts();

// "1512 × 982": each side to the nearest integer, halves away from zero.
std::string formatResolution(double width, double height);

// The Photos bridge installs its summary here; without one the summary is unavailable.
void setPhotoDiagnosticsSummary(std::function<std::string()> summary);

}  // namespace kestrel::update
