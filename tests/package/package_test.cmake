# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCHECK=install|cpack [-DSYMBOLS_SUFFIX=.debug|.pdb] -P package_test.cmake
# SYMBOLS_SUFFIX names the symbols files of a stripped build; without it there is no symbols component.
# Fails with a message naming the first file that is missing or should not be there.

# Every file of a component, as its path below the install folder.
set(runtime_files bootstrapper.exe bootstrappercrashhandler.exe)
set(tools_files tools/bootstrapdata.exe tools/bootstrap_data.cmake tools/breakpad_symbols.exe)
set(samples_files sample_game.exe driver/sample_driver.sys)
set(components runtime tools samples)
set(symbols_files)
if(SYMBOLS_SUFFIX)
  set(symbols_files bootstrapper${SYMBOLS_SUFFIX} bootstrappercrashhandler${SYMBOLS_SUFFIX}
                    tools/bootstrapdata${SYMBOLS_SUFFIX})
  if(SYMBOLS_SUFFIX STREQUAL ".debug")
    # GNU ld's PDB of public symbols and the Breakpad symbol file, beside each .debug.
    foreach(program bootstrapper bootstrappercrashhandler tools/bootstrapdata)
      list(APPEND symbols_files ${program}.pdb ${program}.sym)
    endforeach()
  endif()
  list(APPEND components symbols)
endif()

# The relative paths of all files under `folder`, sorted.
function(list_files folder out)
  file(GLOB_RECURSE found RELATIVE "${folder}" "${folder}/*")
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(expect_files folder)
  set(expected ${ARGN})
  list(SORT expected)
  list_files("${folder}" found)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${folder} holds [${found}], expected [${expected}]")
  endif()
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

if(CHECK STREQUAL "install")
  # The whole install, then each component alone into its own folder.
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/all")
  expect_files("${WORK_DIR}/all" ${runtime_files} ${tools_files} ${samples_files} ${symbols_files})
  foreach(component ${components})
    run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/${component}" --component ${component})
    expect_files("${WORK_DIR}/${component}" ${${component}_files})
  endforeach()
  # The installed launcher is the built one, byte for byte.
  file(SHA256 "${BUILD_DIR}/bin/bootstrapper.exe" built)
  file(SHA256 "${WORK_DIR}/all/bootstrapper.exe" installed)
  if(NOT built STREQUAL installed)
    message(FATAL_ERROR "the installed bootstrapper.exe differs from build/bin/bootstrapper.exe")
  endif()
  # Each symbols file belongs to its program: a stripped one names it in its debug link.
  if(SYMBOLS_SUFFIX STREQUAL ".debug")
    foreach(program bootstrapper bootstrappercrashhandler tools/bootstrapdata)
      file(READ "${WORK_DIR}/all/${program}.exe" image HEX)
      get_filename_component(name "${program}" NAME)
      string(HEX "${name}.debug" link)
      string(FIND "${image}" "${link}00" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${program}.exe has no debug link to ${name}.debug")
      endif()
    endforeach()
  endif()
elseif(CHECK STREQUAL "cpack")
  get_filename_component(cmake_folder "${CMAKE_COMMAND}" DIRECTORY)
  find_program(CPACK_PROGRAM cpack HINTS "${cmake_folder}" REQUIRED)
  run(${CPACK_PROGRAM} -G ZIP -B "${WORK_DIR}/out")
  foreach(component ${components})
    file(GLOB archive "${WORK_DIR}/out/*-${component}.zip")
    list(LENGTH archive count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "no single archive for ${component} in ${WORK_DIR}/out: [${archive}]")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${WORK_DIR}/${component}")
    # The archive unpacks into the game's folder itself: the component's files and nothing else.
    expect_files("${WORK_DIR}/${component}" ${${component}_files})
  endforeach()
else()
  message(FATAL_ERROR "CHECK must be install or cpack")
endif()
