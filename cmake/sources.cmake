# The platform layer's sources, listed per system: a file added to platform/ joins the build
# only when it is named here, so a stray file never changes what is built.
set(VELLOC_PLATFORM_SOURCES
  platform/archive.cpp
  platform/asio_impl.cpp
  platform/beast_impl.cpp
  platform/file_lock.cpp
  platform/files.cpp
  platform/process.cpp
  platform/proxy_settings.cpp
  platform/runtime.cpp
  platform/tls.cpp
  platform/url_impl.cpp)
set(VELLOC_PLATFORM_POSIX_SOURCES
  platform/archive_library_posix.cpp
  platform/environment_posix.cpp
  platform/file_lock_posix.cpp
  platform/files_posix.cpp
  platform/find_program_posix.cpp
  platform/memory_posix.cpp
  platform/open_url_posix.cpp
  platform/paths_posix.cpp
  platform/process_posix.cpp
  platform/proxy_settings_posix.cpp
  platform/random_posix.cpp
  platform/sockets_posix.cpp
  platform/sysinfo_posix.cpp
  platform/tls_library_posix.cpp
  platform/tls_trust_posix.cpp)
set(VELLOC_PLATFORM_WINDOWS_SOURCES
  platform/archive_library_windows.cpp
  platform/environment_windows.cpp
  platform/file_lock_windows.cpp
  platform/files_windows.cpp
  platform/find_program_windows.cpp
  platform/memory_windows.cpp
  platform/open_url_windows.cpp
  platform/paths_windows.cpp
  platform/process_windows.cpp
  platform/proxy_settings_windows.cpp
  platform/random_windows.cpp
  platform/sockets_windows.cpp
  platform/sysinfo_windows.cpp
  platform/tls_library_windows.cpp
  platform/tls_trust_windows.cpp)

# The programs' entry point, in a library of its own: the test programs bring their own.
set(VELLOC_PLATFORM_MAIN_POSIX_SOURCES platform/program_main_posix.cpp)
set(VELLOC_PLATFORM_MAIN_WINDOWS_SOURCES platform/program_main_windows.cpp)

if(WIN32)
  set(VELLOC_PLATFORM_MAIN_SOURCES ${VELLOC_PLATFORM_MAIN_WINDOWS_SOURCES})
  list(APPEND VELLOC_PLATFORM_SOURCES ${VELLOC_PLATFORM_WINDOWS_SOURCES})
else()
  set(VELLOC_PLATFORM_MAIN_SOURCES ${VELLOC_PLATFORM_MAIN_POSIX_SOURCES})
  list(APPEND VELLOC_PLATFORM_SOURCES ${VELLOC_PLATFORM_POSIX_SOURCES})
endif()
list(TRANSFORM VELLOC_PLATFORM_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM VELLOC_PLATFORM_MAIN_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)

# Test files that exercise POSIX behaviour only, or whose fixtures are shell scripts (their
# Windows counterparts, where there are any, are the *_windows_test.cpp files beside them).
set(VELLOC_WINDOWS_SKIPPED_TESTS
  node/tests/backend/lmstudio_test.cpp
  node/tests/hardware/gpu_telemetry_test.cpp
  node/tests/identity/identity_test.cpp
  node/tests/ws_client/dispatcher_test.cpp
  platform/tests/archive_test.cpp
  platform/tests/paths_test.cpp
  platform/tests/process_test.cpp
  tray/tests/agent_paths_test.cpp
  tray/tests/node_controller_test.cpp
  tray/tests/open_url_test.cpp)
