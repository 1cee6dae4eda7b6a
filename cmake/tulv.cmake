# Build helpers shared by every layer.
#
# Each layer is an OBJECT library (compiled once) wrapped by a STATIC library of the same
# objects, so a layer's tests link only the layers below it; `tulvfs_core` bundles the objects of
# every layer into the one static core library the addon links.

function(tulv_layer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tulv_${name}_obj OBJECT ${A_SOURCES})
  target_compile_options(tulv_${name}_obj PRIVATE ${TULV_WARNINGS})
  target_link_libraries(tulv_${name}_obj PUBLIC ${A_DEPS})
  add_library(tulv_${name} STATIC $<TARGET_OBJECTS:tulv_${name}_obj>)
  target_link_libraries(tulv_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY TULV_LAYERS tulv_${name})
endfunction()

# A GoogleTest executable registered with ctest, test by test.
function(tulv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TULV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Fixture files are found from the source tree, not from __FILE__, which a compiler cache may
  # rewrite to a path relative to the build folder.
  target_compile_definitions(${name} PRIVATE TULV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

function(tulv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TULV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# add_subdirectory for each listed folder that exists, so layers can land one at a time.
macro(tulv_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# A layer whose sources are every .cc below its folder, so several people can add files to one
# layer without touching its list.
function(tulv_layer_glob name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT sources)
    return()
  endif()
  tulv_layer(${name} SOURCES ${sources} DEPS ${A_DEPS})
endfunction()

# One test executable per folder below this one that holds *_test.cc files, named after the
# folder path (tests/data/cache -> data_cache_tests), each linking DEPS.
function(tulv_tests_glob prefix)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(dirs)
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(GLOB dir_tests CONFIGURE_DEPENDS ${d}/*_test.cc)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${d})
    string(REPLACE "/" "_" rel "${rel}")
    if(rel STREQUAL "")
      set(exe ${prefix}_tests)
    else()
      set(exe ${prefix}_${rel}_tests)
    endif()
    tulv_test(${exe} SOURCES ${dir_tests} DEPS ${A_DEPS})
  endforeach()
endfunction()
