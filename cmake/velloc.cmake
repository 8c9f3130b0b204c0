# Helpers that keep the component list in the top CMakeLists.txt short. Sources are
# picked up by glob so that adding a file never needs an edit here.

function(velloc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror=return-type)
  # g++ 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc inside its
  # operator new and warns wrongly wherever a coroutine frame is inlined (GCC bug 109224).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(VELLOC_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# velloc_library(name DIRS dir... | SOURCES file... DEPS dep...)
# Picks <dir>/*.cpp, plus <dir>/*_posix.cpp on POSIX and <dir>/*_windows.cpp on Windows; or
# exactly the SOURCES given (the platform layer, listed per system in cmake/sources.cmake).
function(velloc_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_windows\\.cpp$" AND NOT WIN32)
        continue()
      endif()
      if(f MATCHES "_posix\\.cpp$" AND WIN32)
        continue()
      endif()
      list(APPEND sources ${f})
    endforeach()
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_empty.cpp)
    file(WRITE ${stub} "// empty component\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  velloc_warnings(${name})
endfunction()

# velloc_tests(name DIRS dir... DEPS dep...): one GoogleTest binary per component. Test files
# named *_posix_test.cpp and *_windows_test.cpp are built on their own system only, and on
# Windows the files of VELLOC_WINDOWS_SKIPPED_TESTS (cmake/sources.cmake) not at all.
function(velloc_tests name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${f})
      if(f MATCHES "_windows_test\\.cpp$" AND NOT WIN32)
        continue()
      endif()
      if(WIN32 AND (f MATCHES "_posix_test\\.cpp$" OR relative IN_LIST VELLOC_WINDOWS_SKIPPED_TESTS))
        continue()
      endif()
      list(APPEND sources ${f})
    endforeach()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELLOC_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELLOC_BINARY_DIR="${CMAKE_BINARY_DIR}")
  velloc_warnings(${name})
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests runs the program (under Wine): at test time, so that building runs nothing.
    # Wine's WMI service on a busy two-core machine made one hardware test outlast 120 s.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
  if(WIN32)
    # The test programs find their helper programs beside themselves.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
