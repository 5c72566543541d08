# Fails when a program's sources include a file of another program's room.
#
#   cmake -DSOURCE_DIR=<the source tree> -P include_rooms_check.cmake
#
# A program may include its own folder, common/ and protocol/; the launcher also the crash handler
# library's public header, since it links that library. The benchmarks measure the programs and may
# include any program's headers, but not the tests'. The tests (tests/) may include what they test
# and are not checked.
#
# Each #include is looked up as the compiler would find it: beside the including file, then from
# the program's folder, common/ and protocol/; a name found in none of these is then looked for in
# every other room, and found there it is a reach into that room.
cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(programs launcher crash_handler reporter tools/bootstrapdata tools/breakpad_symbols demo bench)
file(GLOB sample_folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/samples/*")
foreach(sample IN LISTS sample_folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/${sample}")
    list(APPEND programs ${sample})
  endif()
endforeach()
set(shared_rooms common protocol)
set(source_globs *.c *.cc *.cpp *.h *.hpp *.inc *.rc)

# Every source file of every room, by its path from the source tree, to find an include's owner.
set(all_files "")
foreach(room IN LISTS programs shared_rooms ITEMS tests)
  foreach(glob IN LISTS source_globs)
    file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${room}/${glob}")
    list(APPEND all_files ${found})
  endforeach()
endforeach()

# The room `path` lies in: a program's folder, a shared room or tests; empty for none.
function(room_of path out)
  set(${out} "" PARENT_SCOPE)
  foreach(room IN LISTS programs shared_rooms ITEMS tests)
    string(LENGTH "${room}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${room}/")
      set(${out} "${room}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(reaches "")
foreach(program IN LISTS programs)
  set(files "")
  foreach(glob IN LISTS source_globs)
    file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${program}/${glob}")
    list(APPEND files ${found})
  endforeach()
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    get_filename_component(folder "${file}" DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
      # Where the compiler finds it first, among the places this program may use.
      set(resolved "")
      foreach(base IN ITEMS "${folder}" "${program}" ${shared_rooms})
        if(EXISTS "${SOURCE_DIR}/${base}/${name}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${base}/${name}")
          get_filename_component(resolved "${SOURCE_DIR}/${base}/${name}" ABSOLUTE)
          file(RELATIVE_PATH resolved "${SOURCE_DIR}" "${resolved}")
          break()
        endif()
      endforeach()
      if(resolved STREQUAL "")
        # Found through another room's include folder: any file whose path ends with the name.
        string(REGEX REPLACE "([][.+*?^$()|\\])" "\\\\\\1" pattern "${name}")
        set(candidates ${all_files})
        list(FILTER candidates INCLUDE REGEX "(^|/)${pattern}$")
        if(candidates)
          list(GET candidates 0 resolved)
        endif()
      endif()
      if(resolved STREQUAL "")
        continue()  # a system or toolchain header
      endif()
      room_of("${resolved}" owner)
      if(owner STREQUAL "" OR owner STREQUAL program OR owner IN_LIST shared_rooms)
        continue()
      endif()
      if(program STREQUAL "launcher" AND resolved STREQUAL "crash_handler/crash_handler.h")
        continue()
      endif()
      if(program STREQUAL "bench" AND NOT owner STREQUAL "tests")
        continue()
      endif()
      list(APPEND reaches "${file}: #include \"${name}\" is ${resolved}, in ${owner}/")
    endforeach()
  endforeach()
endforeach()

if(reaches)
  list(LENGTH reaches count)
  string(REPLACE ";" "\n  " listed "${reaches}")
  message(FATAL_ERROR "${count} include(s) reach into another program's room:\n  ${listed}")
endif()
message(STATUS "Every program includes only its own folder, common/ and protocol/.")
