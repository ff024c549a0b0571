# The application bundle, built as ${CMAKE_BINARY_DIR}/Tessel.app in the installed layout:
#   Contents/Info.plist, Contents/MacOS/{pantile,kestrel},
#   Contents/Resources/PantilePhotosHelper.app/Contents/{Info.plist,MacOS/kestrel}, ...
#
# Any folder adds to it, before or after the bundle's own folder is configured:
#   tessel_bundle_add_executable(<target> <path inside Contents>)  e.g. pantile MacOS/pantile
#   tessel_bundle_add_file(<absolute file> <path inside Contents>) e.g. a generated Info.plist
# The target `tessel_bundle` (built by default) is made once everything is configured.
set(TESSEL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Tessel.app)
set(TESSEL_APP_VERSION ${PROJECT_VERSION})  # the one version number: the CMake project's

function(tessel_bundle_add_executable target destination)
  set_property(GLOBAL APPEND PROPERTY TESSEL_BUNDLE_ITEMS "TARGET|${target}|${destination}")
endfunction()

function(tessel_bundle_add_file file destination)
  set_property(GLOBAL APPEND PROPERTY TESSEL_BUNDLE_ITEMS "FILE|${file}|${destination}")
endfunction()

function(_tessel_make_bundle)
  get_property(items GLOBAL PROPERTY TESSEL_BUNDLE_ITEMS)
  set(outputs)
  foreach(item IN LISTS items)
    string(REPLACE "|" ";" parts "${item}")
    list(GET parts 0 kind)
    list(GET parts 1 source)
    list(GET parts 2 destination)
    set(output ${TESSEL_BUNDLE_DIR}/Contents/${destination})
    get_filename_component(folder ${output} DIRECTORY)
    if(kind STREQUAL "TARGET")
      set(from $<TARGET_FILE:${source}>)
    else()
      set(from ${source})
    endif()
    # A real copy, never a link: the relaunch tells the copies apart by their paths.
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CMAKE_COMMAND} -E copy ${from} ${output}
      DEPENDS ${source}
      COMMENT "Bundling ${destination}"
      VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  add_custom_target(tessel_bundle ALL DEPENDS ${outputs})
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tessel_make_bundle)
