# The update end to end in the window: the test installs a test bundle laid out like the
# product's (the probing shell as pantile, kestrel_testbed as kestrel) and updates it to a later
# release served by a local HTTPS server. The later release's shell carries the page built
# under the next version number, so the relaunched window can show which release it is.
# Nothing here goes into Tessel.app.
if(NOT (TARGET webui AND TARGET kestrel AND TARGET kestrel_testbed AND TARGET update_test_support))
  return()
endif()

math(EXPR _next_patch "${PROJECT_VERSION_PATCH} + 1")
set(_next_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_next_patch}")
set(_next_dist ${CMAKE_BINARY_DIR}/webui/dist-next)
set(_next_c ${CMAKE_CURRENT_BINARY_DIR}/next-page-resources.c)

# The page is checked by its own target; this only builds it again under the next version.
add_custom_command(
  OUTPUT ${_next_dist}/index.html
  COMMAND ${CMAKE_COMMAND} -E env TESSEL_WEBUI_OUT_DIR=${_next_dist} TESSEL_TEST_APP_VERSION=${_next_version}
          ${TESSEL_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/webui
  DEPENDS ${WEBUI_DIST_DIR}/index.html
  COMMENT "Building the page as release ${_next_version} for the update test"
  VERBATIM)
add_custom_command(
  OUTPUT ${_next_c}
  COMMAND ${CMAKE_COMMAND} -DDIST=${_next_dist} -DOUT=${_next_c} -DCOMPILER=${GLIB_COMPILE_RESOURCES}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed-page.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${_next_c}
  DEPENDS ${_next_dist}/index.html ${CMAKE_CURRENT_SOURCE_DIR}/embed-page.cmake
  COMMENT "Embedding the page of release ${_next_version}"
  VERBATIM)
add_custom_target(pantile_next_page DEPENDS ${_next_c})
add_dependencies(pantile_next_page webui)

# The page's resources come from the object given here; the archive's copy is never pulled in.
add_executable(pantile-probe-next probe-main.cpp ${_next_c})
target_link_libraries(pantile-probe-next PRIVATE tessel_options pantile_lib PkgConfig::PANTILE_GTK)
target_compile_definitions(pantile-probe-next PRIVATE ${PANTILE_PROBE_PRELUDE})
add_dependencies(pantile-probe-next pantile_next_page)

tessel_test(pantile_update_window_test SOURCES update-window-test.cpp LIBS pantile_core update_test_support tessel_json)
add_dependencies(pantile_update_window_test pantile-probe pantile-probe-next kestrel_testbed tessel_bundle)
target_compile_definitions(pantile_update_window_test PRIVATE
  TESSEL_PROBE_SHELL="$<TARGET_FILE:pantile-probe>"
  TESSEL_NEXT_PROBE_SHELL="$<TARGET_FILE:pantile-probe-next>"
  TESSEL_UPDATE_PROBE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/update-probe.js"
  TESSEL_TESTBED="$<TARGET_FILE:kestrel_testbed>"
  TESSEL_BUNDLE="${TESSEL_BUNDLE_DIR}"
  TESSEL_INSTALL_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/install-app.sh"
  TESSEL_CURRENT_VERSION="${PROJECT_VERSION}"
  TESSEL_NEXT_VERSION="${_next_version}")
