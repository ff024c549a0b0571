// New random identifiers for the generation: content identifiers and intermediate names.
// Thread-safe.
#pragma once

#include <string>

namespace kestrel {

// A random (version 4) UUID in its canonical 36-character upper-case form.
std::string makeUuidString();

}  // namespace kestrel
