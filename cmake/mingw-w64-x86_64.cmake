# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (POSIX thread model, for std::thread).
# The libraries come from the prefix scripts/build-win-deps fills; it is found from the hash of that
# script (as scripts/win-deps-prefix prints it) unless VELLOC_WIN_DEPS names it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELLOC_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${VELLOC_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLOC_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VELLOC_TRIPLE}-windres)
set(CMAKE_AR           ${VELLOC_TRIPLE}-ar     CACHE FILEPATH "")
set(CMAKE_RANLIB       ${VELLOC_TRIPLE}-ranlib CACHE FILEPATH "")

# Windows 10 API level, the wide entry points, and no min/max macros from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# One self-contained .exe each: libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# try_compile reads this file again without the cache: the prefix is handed on through the
# environment, or PKG_CONFIG_LIBDIR below would point nowhere inside those checks.
if(NOT VELLOC_WIN_DEPS)
  if(DEFINED ENV{VELLOC_WIN_DEPS})
    set(VELLOC_WIN_DEPS $ENV{VELLOC_WIN_DEPS})
  else()
    file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-win-deps deps_hash)
    string(SUBSTRING ${deps_hash} 0 12 deps_hash)
    if(DEFINED ENV{VELLOC_WIN_CACHE})
      set(VELLOC_WIN_DEPS $ENV{VELLOC_WIN_CACHE}/win-deps-${deps_hash})
    else()
      set(VELLOC_WIN_DEPS /var/cache/velloc/win-deps-${deps_hash})
    endif()
  endif()
endif()
set(ENV{VELLOC_WIN_DEPS} ${VELLOC_WIN_DEPS})

# Look in the MinGW sysroot and the deps prefix only, never in the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLOC_TRIPLE} ${VELLOC_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VELLOC_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR ${VELLOC_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)

# Test programs (ctest, gtest_discover_tests, try_run) run under Wine, except in the builds of
# the libraries (-DVELLOC_WINE=OFF), which run nothing: their try_run results are given.
if(NOT DEFINED VELLOC_WINE OR VELLOC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
endif()
