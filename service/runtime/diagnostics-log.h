// Diagnostic lines on standard error: the service's only log.
//
// Each call writes one whole line ("[Component] text\n") with a single write, so lines
// from concurrent requests never mix; line breaks and other control characters inside the
// text become spaces.
// Standard output is reserved for protocol lines and is never used here. Thread-safe.
#pragma once

#include <string_view>

namespace kestrel {

// Writes `prefix` + `text` + "\n" to standard error, e.g. logDiagnostic("[Kestrel] ", ...).
void logDiagnostic(std::string_view prefix, std::string_view text);

}  // namespace kestrel
