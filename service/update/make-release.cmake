# Makes the signed release archive from a built bundle (run by the target tessel_release_archive):
#   cmake -DBUNDLE=... -DOUT_DIR=... -DSIGN_TOOL=... -DKEY=... -DKEY_ID=... -DMACHINE=... -P make-release.cmake
# Writes OUT_DIR/Tessel-latest-linux-<machine>.tar.zst holding one signed Tessel.app, and
# beside it the archive's SHA-256 and size, which a release publishes for the integrity check.
foreach(var BUNDLE OUT_DIR SIGN_TOOL KEY KEY_ID MACHINE)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "make-release: ${var} is not set")
  endif()
endforeach()
set(stage ${OUT_DIR}/stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
execute_process(COMMAND cp -a ${BUNDLE} ${stage}/Tessel.app COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SIGN_TOOL} sign ${stage}/Tessel.app ${KEY} ${KEY_ID} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SIGN_TOOL} public-key ${KEY} OUTPUT_VARIABLE public OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SIGN_TOOL} verify ${stage}/Tessel.app ${public} ${KEY_ID} COMMAND_ERROR_IS_FATAL ANY)
set(archive ${OUT_DIR}/Tessel-latest-linux-${MACHINE}.tar.zst)
file(REMOVE ${archive})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --zstd Tessel.app WORKING_DIRECTORY ${stage}
                COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${archive} sha)
file(SIZE ${archive} size)
file(WRITE ${archive}.sha256 "${sha}  Tessel-latest-linux-${MACHINE}.tar.zst\n")
file(REMOVE_RECURSE ${stage})
message(STATUS "Release archive: ${archive}\n   sha256 ${sha}\n   size ${size}\n   public key ${public}")
