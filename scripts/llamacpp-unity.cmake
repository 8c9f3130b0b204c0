# Included by llama.cpp's top-level project (CMAKE_PROJECT_INCLUDE, from scripts/build-llamacpp):
# once every target is defined, the libraries of many small files that each compile the same
# heavy headers (the chat parsers, the multimodal encoders, the server) are built as unity
# batches, which cuts the build's processor time to about a quarter. Files that do not survive
# being joined with others (a template specialised after its use, a guard against internal
# headers) stay apart. ggml's CPU backend keeps its files apart too: they repeat static names.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _velloc_llamacpp_unity)
function(_velloc_llamacpp_unity)
  foreach(target llama-common mtmd server-context llama-server-impl)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    endif()
  endforeach()
  if(TARGET llama-common)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/common/json.cpp TARGET_DIRECTORY llama-common
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(TARGET mtmd)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper.cpp
      ${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper-gen.cpp TARGET_DIRECTORY mtmd
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
