// Leak-checker settings for the engine's programs in sanitizer builds: fontconfig keeps its
// parsed configuration and font sets for the life of the process, and libx265's 10-bit
// encoder keeps a few tables after it is closed. Neither is ours to free; everything else
// is still checked. Include in exactly one file of each program.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libx265.so\n";
}
// Standard error carries the program's own lines (progress), not the list of suppressions.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
