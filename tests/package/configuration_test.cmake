# cmake -DSOURCE_DIR=... -DBIN_DIR=... -DWORK_DIR=... -P configuration_test.cmake
# Builds tests/package/configuration_project, which writes bootstrap.data.bin for a game and a
# driver with bootstrapper_configuration(), installs it, and checks the installed record with
# `bootstrapdata verify`; then changes the game and checks that the build writes the record again.
# The same step writes the reporter's settings with the build's version, again for a new version.
# bootstrapdata.exe runs under wine off Windows (WINEPREFIX from the environment).

if(CMAKE_HOST_WIN32)
  set(TOOL_RUNNER "")
else()
  find_program(WINE_PROGRAM wine REQUIRED)
  set(TOOL_RUNNER ${WINE_PROGRAM})
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${output}")
  endif()
  set(last_output "${output}" PARENT_SCOPE)
endfunction()

# `bootstrapdata verify` of the installed record; `expected` is the exit code.
function(expect_verify expected game)
  execute_process(COMMAND ${TOOL_RUNNER} "${BIN_DIR}/bootstrapdata.exe" verify "${WORK_DIR}/install/bootstrap.data.bin"
                          --game "${game}" --driver "${WORK_DIR}/driver.sys"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL expected)
    message(FATAL_ERROR "verify with ${game} ended with ${result}, expected ${expected}:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# The studio's built files: copies of the sample game and driver.
file(COPY_FILE "${BIN_DIR}/sample_game.exe" "${WORK_DIR}/game.exe")
file(COPY_FILE "${BIN_DIR}/sample_driver.sys" "${WORK_DIR}/driver.sys")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/package/configuration_project" -B "${WORK_DIR}/build"
    -DBOOTSTRAPPER_SOURCE_DIR=${SOURCE_DIR} -DBOOTSTRAPDATA_TOOL=${BIN_DIR}/bootstrapdata.exe
    -DGAME_FILE=${WORK_DIR}/game.exe -DDRIVER_FILE=${WORK_DIR}/driver.sys -DGAME_VERSION=1.4.2)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} --install "${WORK_DIR}/build" --prefix "${WORK_DIR}/install" --component runtime)
file(SIZE "${WORK_DIR}/install/bootstrap.data.bin" size)
if(NOT size EQUAL 159)
  message(FATAL_ERROR "the installed bootstrap.data.bin has ${size} bytes, not 159")
endif()
expect_verify(0 "${WORK_DIR}/game.exe")

# A new build of the game: the next build writes the record again, which accepts the new game only.
file(COPY_FILE "${WORK_DIR}/game.exe" "${WORK_DIR}/old_game.exe")
file(APPEND "${WORK_DIR}/game.exe" "a new build")
# A fresh install folder: an install within the same second as the last may take the record as
# up to date (same size, same time to the second).
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}/install")
run(${CMAKE_COMMAND} --install "${WORK_DIR}/build" --prefix "${WORK_DIR}/install" --component runtime)
expect_verify(0 "${WORK_DIR}/game.exe")
expect_verify(9 "${WORK_DIR}/old_game.exe")

# The record holds the given texts and values and the driver's second slot.
run(${TOOL_RUNNER} "${BIN_DIR}/bootstrapdata.exe" show "${WORK_DIR}/install/bootstrap.data.bin")
foreach(expected "example_driver" "example_steam" "00112233445566778899AABBCCDDEEFF")
  string(FIND "${last_output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "bootstrapdata show does not list ${expected}:\n${last_output}")
  endif()
endforeach()

# `bootstrapdata show` of the installed settings file holds each of `expected`.
function(expect_settings)
  run(${TOOL_RUNNER} "${BIN_DIR}/bootstrapdata.exe" show "${WORK_DIR}/install/bootstrappercrashhandler.ini")
  foreach(expected ${ARGN})
    string(FIND "${last_output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the installed settings do not hold ${expected}:\n${last_output}")
    endif()
  endforeach()
endfunction()
expect_settings("server: sentry" "resend: 1" "field: version=\"1.4.2\"" "field: sentry[release]=\"example@1.4.2\""
                "url_in_log: https://o0.ingest.sentry.io:443/***" "sends: yes")

# A new version: configured again, the next build writes the settings again with it.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/package/configuration_project" -B "${WORK_DIR}/build" -DGAME_VERSION=1.5.0)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}/install")
run(${CMAKE_COMMAND} --install "${WORK_DIR}/build" --prefix "${WORK_DIR}/install" --component runtime)
expect_settings("field: version=\"1.5.0\"" "field: sentry[release]=\"example@1.5.0\"")
