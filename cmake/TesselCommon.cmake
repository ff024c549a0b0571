# Settings every Tessel target shares: warnings, sanitizers, and helpers for libraries and tests.

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "")
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(tessel_options INTERFACE)
target_compile_options(tessel_options INTERFACE -Wall -Wextra)
target_compile_definitions(tessel_options INTERFACE _FILE_OFFSET_BITS=64)

if(TESSEL_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

if(TESSEL_FUZZ)
  # Fuzz builds instrument everything so coverage reaches into the parsers' libraries.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tessel_test(NAME SOURCES... LIBS ... [PROCESSORS n]): one GoogleTest executable registered with
# CTest. A test that drives a whole window or browser names the processors it keeps busy, so
# that `ctest -j` does not crowd such tests together on a small machine.
function(tessel_test name)
  if(NOT TESSEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tessel_options ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Line tables are all a test needs (failure lines, sanitizer stacks); full debug information
  # of the large test files is about a third of their compile time on a small CI machine.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TESSEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       PROCESSORS ${T_PROCESSORS})
endfunction()

# tessel_fuzzer(NAME SOURCES... LIBS ...): a libFuzzer target, built only in fuzz builds.
function(tessel_fuzzer name)
  if(NOT TESSEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE tessel_options ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TESSEL_FUZZERS ${name})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/TesselBundle.cmake)
