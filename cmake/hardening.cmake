# Hardening of every program built here, included before the programs are defined:
#   - stack protector (-fstack-protector-strong) and fortified string and stdio calls
#     (_FORTIFY_SOURCE=2, optimised builds only, where the headers take it) in all code; the
#     programs take the guard and the failure paths from common/stack_check.c, not from libssp;
#   - programs marked TERMINAL_SERVER_AWARE (--tsaware);
#   - bootstrapper_harden_program(target), applied by bootstrapper_program: an embedded manifest
#     (asInvoker and the supported systems, nothing that changes behaviour), and in a release build
#     the program stripped with its symbols beside it in a file of their own: <name>.debug with a
#     GNU debug link for GCC, <name>.pdb for clang. The installed `symbols` component carries them.
#   - every program with a CodeView (RSDS) debug record naming <name>.pdb, so that crash servers
#     and debuggers match its symbol files to it by one debug id (GCC: ld writes a PDB of the
#     public symbols beside the program too), and with a version resource (bootstrapper_version_resource).
# The kernel driver sample opts out of the stack protector itself.

if(MINGW)
  add_compile_options(-fstack-protector-strong)
  # The link brings in the guard and the check functions (libssp, static like the whole runtime).
  add_link_options(-fstack-protector-strong)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--tsaware")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # CodeView for the PDB that lld writes.
    add_compile_options(-g -gcodeview)
    find_program(BOOTSTRAPPER_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
  else()
    # DWARF 4: Wine 8's dbghelp, which winedbg uses, reads no DWARF 5.
    add_compile_options(-gdwarf-4)
  endif()
  # The guard and the failure paths without libssp's start-up (see common/stack_check.c).
  add_library(stack_check OBJECT ${PROJECT_SOURCE_DIR}/common/stack_check.c)
  target_compile_options(stack_check PRIVATE -fno-stack-protector -U_FORTIFY_SOURCE)
elseif(MSVC)
  add_compile_options(/GS /Zi)
  add_link_options(/TSAWARE /DEBUG /OPT:REF /OPT:ICF)
endif()

enable_language(RC)
set(BOOTSTRAPPER_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/program.manifest)
set(BOOTSTRAPPER_MANIFEST_RC ${CMAKE_BINARY_DIR}/program_manifest.rc)
# Resource 1 of type 24 (RT_MANIFEST): the manifest the loader reads when it creates the process.
file(WRITE ${BOOTSTRAPPER_MANIFEST_RC}.in "1 24 \"@BOOTSTRAPPER_MANIFEST@\"\n")
configure_file(${BOOTSTRAPPER_MANIFEST_RC}.in ${BOOTSTRAPPER_MANIFEST_RC} @ONLY)

# True in a build whose programs are stripped (all but Debug).
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(BOOTSTRAPPER_STRIPPED OFF)
else()
  set(BOOTSTRAPPER_STRIPPED ON)
endif()

# The file that holds a program's symbols in a stripped build, beside the program.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR MSVC)
  set(BOOTSTRAPPER_SYMBOLS_SUFFIX .pdb)
else()
  set(BOOTSTRAPPER_SYMBOLS_SUFFIX .debug)
endif()
function(bootstrapper_symbols_file target out)
  set(${out} "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>${BOOTSTRAPPER_SYMBOLS_SUFFIX}" PARENT_SCOPE)
endfunction()

# The manifest and, in a release build, the split symbols. Called in the target's own directory.
function(bootstrapper_harden_program target)
  if(MSVC)
    target_sources(${target} PRIVATE ${BOOTSTRAPPER_MANIFEST})
    bootstrapper_version_resource(${target})
    return()
  endif()
  target_sources(${target} PRIVATE ${BOOTSTRAPPER_MANIFEST_RC})
  target_link_libraries(${target} PRIVATE stack_check)
  bootstrapper_version_resource(${target})
  set(pdb "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb")
  if(MINGW AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The build id is the debug record's GUID; objcopy keeps the record in the stripped program
    # and in its .debug file alike.
    target_link_options(${target} PRIVATE -Wl,--build-id "-Wl,--pdb=${pdb}")
  endif()
  if(NOT MINGW OR NOT BOOTSTRAPPER_STRIPPED)
    return()
  endif()
  bootstrapper_symbols_file(${target} symbols)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # lld writes the PDB and leaves out the symbol table; the DWARF that the GCC-built runtime
    # libraries bring along stays in the image until objcopy drops it.
    target_link_options(${target} PRIVATE -Wl,-s "-Wl,--pdb=${symbols}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${BOOTSTRAPPER_LLVM_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
      VERBATIM)
  else()
    # The debug link names the symbols file and its checksum; winedbg finds the file beside the
    # program. Wine's dbghelp reads the long section names (.gnu_debuglink) only from an image with
    # a symbol table, so the entry point's name stays as its one symbol.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_BASE_NAME:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --keep-symbol=wWinMain --keep-symbol=wmain
              --add-gnu-debuglink=$<TARGET_FILE_BASE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endif()
endfunction()

# The version resource: FileVersion and ProductVersion are the project's version, ProductName and
# CompanyName the build's settings below, FileDescription the target's BOOTSTRAPPER_DESCRIPTION
# (set before or after the target's definition; its file name without one). Crash servers and
# Explorer show them for the module. Written in plain numbers: no Windows header is needed to compile it.
# `bootstrapper_version_resource(target DRIVER)` marks a kernel driver's file as one.
set(BOOTSTRAPPER_COMPANY_NAME "Korvalis" CACHE STRING "CompanyName in the programs' version resources")
set(BOOTSTRAPPER_PRODUCT_NAME "Bootstrapper" CACHE STRING "ProductName in the programs' version resources")
define_property(TARGET PROPERTY BOOTSTRAPPER_DESCRIPTION
  BRIEF_DOCS "FileDescription in the program's version resource"
  FULL_DOCS "FileDescription in the program's version resource; the file name when empty.")
function(bootstrapper_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 version "DRIVER" "" "")
  # 1: VFT_APP; 3 with subtype 7: VFT_DRV, VFT2_DRV_SYSTEM.
  set(file_type 0x1)
  set(file_subtype 0x0)
  if(version_DRIVER)
    set(file_type 0x3)
    set(file_subtype 0x7)
  endif()
  set(numbers ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  list(TRANSFORM numbers REPLACE "^$" "0")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    list(LENGTH numbers count)
  endwhile()
  list(JOIN numbers "," binary_version)
  # Quotes double inside a resource script's strings.
  foreach(setting COMPANY_NAME PRODUCT_NAME)
    string(REPLACE "\"" "\"\"" ${setting} "${BOOTSTRAPPER_${setting}}")
  endforeach()
  set(description "$<TARGET_PROPERTY:${target},BOOTSTRAPPER_DESCRIPTION>")
  set(description "$<IF:$<BOOL:${description}>,${description},$<TARGET_FILE_BASE_NAME:${target}>>")
  set(rc "${CMAKE_BINARY_DIR}/version_resources/${target}.rc")
  # 0x40004: VOS_NT_WINDOWS32; block 040904b0 and Translation: US English, UTF-16.
  file(GENERATE OUTPUT "${rc}" CONTENT "1 VERSIONINFO
FILEVERSION ${binary_version}
PRODUCTVERSION ${binary_version}
FILEFLAGSMASK 0x3F
FILEFLAGS 0x0
FILEOS 0x40004
FILETYPE ${file_type}
FILESUBTYPE ${file_subtype}
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904b0\"
    BEGIN
      VALUE \"CompanyName\", \"${COMPANY_NAME}\"
      VALUE \"FileDescription\", \"${description}\"
      VALUE \"FileVersion\", \"${PROJECT_VERSION}\"
      VALUE \"InternalName\", \"$<TARGET_FILE_BASE_NAME:${target}>\"
      VALUE \"OriginalFilename\", \"$<TARGET_FILE_NAME:${target}>\"
      VALUE \"ProductName\", \"${PRODUCT_NAME}\"
      VALUE \"ProductVersion\", \"${PROJECT_VERSION}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
  target_sources(${target} PRIVATE "${rc}")
endfunction()

# bootstrapper_breakpad_symbols(target): <name>.sym beside the program, Breakpad's symbol file for
# crash servers that run its processor, written by tools/breakpad_symbols from the program (its
# CodeView record and unwind data) and its .debug file (functions and lines). GCC builds only: a
# clang build's PDB goes to the servers as it is. Off a Windows host the tool runs under Wine, in
# the build tree's prefix (the tests' own), so that the build leaves the user's prefix alone.
set(BOOTSTRAPPER_TOOL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "The Wine prefix in which the build runs its own tools")
function(bootstrapper_breakpad_symbols target)
  if(NOT MINGW OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(sym "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.sym")
  set(inputs "$<TARGET_FILE:${target}>")
  if(BOOTSTRAPPER_STRIPPED)
    list(APPEND inputs "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.debug")
  endif()
  set(runner "")
  if(NOT CMAKE_HOST_WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(runner ${CMAKE_COMMAND} -E env "WINEPREFIX=${BOOTSTRAPPER_TOOL_WINEPREFIX}" WINEDEBUG=-all
               ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}.sym.stamp"
    COMMAND ${runner} $<TARGET_FILE:breakpad_symbols> ${inputs} --out "${sym}"
    COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_CURRENT_BINARY_DIR}/${target}.sym.stamp"
    DEPENDS ${target} breakpad_symbols
    COMMENT "Writing the Breakpad symbol file of ${target}"
    VERBATIM)
  add_custom_target(${target}_breakpad_symbols ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/${target}.sym.stamp")
endfunction()
