# The Windows build's libraries (cross-built with cmake/mingw-w64-x86_64.cmake): OpenSSL,
# libsodium, libarchive and GoogleTest come from the MinGW prefix; Boost, fmt and toml++ are used
# header-only from the headers linked into that prefix.
set(VELLOC_WIN_INCLUDE ${VELLOC_WIN_DEPS}/include)
if(NOT EXISTS ${VELLOC_WIN_DEPS}/.complete)
  message(FATAL_ERROR "The MinGW libraries are not built in ${VELLOC_WIN_DEPS}: run scripts/install-win-deps")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${VELLOC_WIN_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${VELLOC_WIN_INCLUDE})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# Debian's tomlplusplus.pc describes its shared host library; here it is header-only.
add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
target_include_directories(PkgConfig::TOMLPP SYSTEM INTERFACE ${VELLOC_WIN_INCLUDE})
target_compile_definitions(PkgConfig::TOMLPP INTERFACE TOML_HEADER_ONLY=1)

# Beast's and Asio's units have more sections than a plain COFF object may hold.
add_compile_options(-Wa,-mbig-obj)

# The Windows libraries the platform layer calls.
set(VELLOC_WIN_SYSTEM_LIBS
  ws2_32 mswsock iphlpapi bcrypt advapi32 shell32 ole32 oleaut32 wbemuuid uuid crypt32 winhttp userenv)

# velloc_windows_program(target [GUI]): a self-contained program with wide-character arguments
# (wmain, from platform/), a console one (PE subsystem 3) or, with GUI, one without a console (2).
function(velloc_windows_program target)
  cmake_parse_arguments(ARG "GUI" "" "" ${ARGN})
  target_link_options(${target} PRIVATE -municode)
  if(ARG_GUI)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endfunction()
