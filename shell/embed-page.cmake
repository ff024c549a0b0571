# Turns the page's build output into C source with a GResource bundle, run at build time
# because the page's file names carry content hashes.
#   cmake -DDIST=<page dist folder> -DOUT=<generated .c> -DCOMPILER=<glib-compile-resources> -P embed-page.cmake
# The .c file is replaced only when its content changes, so an unchanged page does not
# relink the shell.
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "the page has not been built: ${DIST}/index.html is missing")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/orvane/tessel/page\">\n")
foreach(f IN LISTS files)
  if(f MATCHES "\\.(html|js|mjs|css|json|svg|txt|map)$")
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
  else()
    string(APPEND xml "    <file>${f}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUT}.xml" "${xml}")
execute_process(
  COMMAND "${COMPILER}" "--sourcedir=${DIST}" "--target=${OUT}.tmp" --generate-source --manual-register
          --c-name tessel_page "${OUT}.xml"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for the page")
endif()
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
