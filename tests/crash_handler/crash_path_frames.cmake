# Reads GCC's stack usage files (<object without its extension>.su, one line per function:
# "file:line:column:signature<TAB>bytes<TAB>kind") of the objects in OBJECTS and fails when a
# function of the crash path has a frame over the bound or is not found at all.
#
# The crash path may run on what a stack overflow left of a thread's stack, under its 64 KiB
# guarantee: a few hundred bytes of locals a frame, never a path buffer of 2,048 characters (4 KiB).
set(frame_limit_bytes 1024)
# From the host's crash call to the evidence file's open relative to the run's held folder.
set(functions
  CrashHandler_GameCrashed
  OpenTempFile
  nofollow::OpenFileIn
  nofollow::IsEntryItself
  nofollow::FinalPathOf
  nofollow::OpenRelative)

set(usage "")
foreach(object IN LISTS OBJECTS)
  string(REGEX REPLACE "\\.[^./]+$" ".su" su_file "${object}")
  if(NOT EXISTS "${su_file}")
    message(FATAL_ERROR "No stack usage file ${su_file}: build again.")
  endif()
  file(STRINGS "${su_file}" lines)
  list(APPEND usage ${lines})
endforeach()

set(failed FALSE)
foreach(function IN LISTS functions)
  set(found FALSE)
  foreach(line IN LISTS usage)
    if(line MATCHES "[ :]${function}\\([^\t]*\t([0-9]+)\t([a-z,]+)")
      set(found TRUE)
      set(bytes ${CMAKE_MATCH_1})
      set(kind ${CMAKE_MATCH_2})
      message(STATUS "${function}: ${bytes} bytes (${kind})")
      if(bytes GREATER frame_limit_bytes OR NOT kind STREQUAL "static")
        message(SEND_ERROR "${function} keeps a frame of ${bytes} bytes (${kind}); the crash path allows ${frame_limit_bytes}, fixed in size.")
        set(failed TRUE)
      endif()
    endif()
  endforeach()
  if(NOT found)
    message(SEND_ERROR "${function} is not in the stack usage files.")
  endif()
endforeach()
