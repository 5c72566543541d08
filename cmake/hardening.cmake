# Hardening of every program built here, included before the programs are defined:
#   - stack protector (-fstack-protector-strong) and fortified string and stdio calls
#     (_FORTIFY_SOURCE=2, optimised builds only, where the headers take it) in all code; the
#     programs take the guard and the failure paths from common/stack_check.c, not from libssp;
#   - programs marked TERMINAL_SERVER_AWARE (--tsaware);
#   - bootstrapper_harden_program(target), applied by bootstrapper_program: an embedded manifest
#     (asInvoker and the supported systems, nothing that changes behaviour), and in a release build
#     the program stripped with its symbols beside it in a file of their own: <name>.debug with a
#     GNU debug link for GCC, <name>.pdb for clang. The installed `symbols` component carries them.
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
    return()
  endif()
  target_sources(${target} PRIVATE ${BOOTSTRAPPER_MANIFEST_RC})
  target_link_libraries(${target} PRIVATE stack_check)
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
