# Cross-compiles for 64-bit Windows with Debian's clang, against MinGW-w64's headers, its libstdc++
# (posix threading variant) and its runtime libraries, linked with lld. Used by the preset
# clang-mingw to keep the sources warning-free under a second compiler; the tests run on the GCC build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(MINGW_GCC_DIR /usr/lib/gcc/${MINGW_TRIPLET}/12-posix)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLET})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# clang looks for libstdc++ in a GCC folder layout that Debian's MinGW packages do not have: name
# the headers and the libraries of the posix-threading GCC.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${MINGW_GCC_DIR}/include/c++ -isystem ${MINGW_GCC_DIR}/include/c++/${MINGW_TRIPLET} -isystem ${MINGW_GCC_DIR}/include/c++/backward")
# GNU ld mishandles clang's COMDAT sections; lld links them. The link line carries the compile
# flags and GCC's -static-libgcc/-static-libstdc++ too, which clang's driver does not use: said once.
set(MINGW_CLANG_LINK_FLAGS "-fuse-ld=lld -L${MINGW_GCC_DIR} -Qunused-arguments")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${MINGW_CLANG_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${MINGW_CLANG_LINK_FLAGS}")
# The posix-threading libstdc++ needs winpthread, which GCC's driver adds and clang's does not.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lwinpthread" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(WINE_PROGRAM wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
