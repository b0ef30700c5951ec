option(QUILLMERE_PCH "Precompile the headers that most sources include" ON)

# GCC 12 drops the warning pragmas of precompiled headers, among them those with which the
# standard library silences -Warray-bounds and -Wstringop-overflow in its own string code. An
# optimizing build then reports those warnings wrongly in our sources, so GCC before 13 precompiles
# only when it does not optimize (the sanitizer build), and optimized builds keep every warning.
string(TOUPPER "${CMAKE_BUILD_TYPE}" quillmere_build_type)
set(quillmere_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${quillmere_build_type}}")
if(QUILLMERE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND quillmere_flags MATCHES "(^| )-O([1-9sgz]|fast)")
  message(STATUS "Precompiled headers off: GCC ${CMAKE_CXX_COMPILER_VERSION} with optimization")
  set(QUILLMERE_PCH OFF)
endif()

# Most of what a source costs to parse is these headers, and most sources include them: parsed
# once per configuration into a precompiled header instead of once per source. Library sources
# get the first list; test sources get both. A header belongs here when most sources include it.
set(QUILLMERE_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(QUILLMERE_TEST_PCH_HEADERS <gtest/gtest.h>)

# GCC uses a precompiled header only where every macro defined on the command line that made it is
# defined alike, so each is made by a target whose definitions all others have: the header of
# libraries by the first library, which every other one links; the header of tests by a target of
# its own that links only that library and GoogleTest. Every other target reuses them. clang
# wants the definitions to match exactly, so under clang each target precompiles its own.
set_property(GLOBAL PROPERTY QUILLMERE_PCH_OWNER "")

# Gives `target` the precompiled header of its kind (LIBRARY or TEST). Extra headers (Qt's, say)
# give the target a precompiled header of its own.
function(quillmere_precompile target kind)
  if(NOT QUILLMERE_PCH)
    return()
  endif()
  set(headers ${QUILLMERE_PCH_HEADERS})
  if(kind STREQUAL "TEST")
    list(APPEND headers ${QUILLMERE_TEST_PCH_HEADERS})
  endif()
  if(ARGN OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} PRIVATE ${headers} ${ARGN})
    return()
  endif()
  get_property(owner GLOBAL PROPERTY QUILLMERE_PCH_OWNER)
  if(NOT owner)
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY QUILLMERE_PCH_OWNER ${target})
  elseif(kind STREQUAL "TEST")
    if(NOT TARGET quillmere_test_pch)
      add_library(quillmere_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
      target_link_libraries(quillmere_test_pch PRIVATE ${owner} GTest::gtest)
      target_precompile_headers(quillmere_test_pch PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM quillmere_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# A program of one source gains nothing from a header precompiled for it alone; it reuses the one
# of `from`, a library it links whose definitions and options it shares.
function(quillmere_reuse_precompiled target from)
  if(QUILLMERE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# Qt has everything that uses it compiled as position-independent code, which the headers
# precompiled for the rest do not fit: a target that links Qt, or a library of ours that does,
# precompiles its own header, with <QtWidgets> in it unless PRECOMPILE names others (<QtCore> for
# one without widgets). Sets `out` to the extra headers `target` precompiles.
set_property(GLOBAL PROPERTY QUILLMERE_QT_LIBRARIES "")
function(quillmere_qt_headers target out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDENCIES")
  set(headers ${arg_UNPARSED_ARGUMENTS})
  get_property(qt_libraries GLOBAL PROPERTY QUILLMERE_QT_LIBRARIES)
  set(uses_qt FALSE)
  foreach(dependency IN LISTS arg_DEPENDENCIES)
    if(dependency MATCHES "^Qt6::" OR dependency IN_LIST qt_libraries)
      set(uses_qt TRUE)
    endif()
  endforeach()
  if(uses_qt)
    set_property(GLOBAL APPEND PROPERTY QUILLMERE_QT_LIBRARIES ${target})
    if(NOT headers)
      set(headers <QtWidgets>)
    endif()
  endif()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# The GLib-based libraries compile their users with -pthread, which defines _REENTRANT; a header
# precompiled without it does not fit them. Every source gets it, so that one does.
add_compile_options(-pthread)
# A precompiled header that a target cannot use is otherwise dropped in silence, and the build
# quietly takes as long as it did without.
if(QUILLMERE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
endif()

# Unity builds: each target compiles its sources in batches, one translation unit per batch, so
# the headers that they share are parsed once per batch instead of once per source. Names local
# to a source file (anonymous namespaces, static functions, file-level aliases and macros) must
# therefore be unique within its target. A source that cannot share a batch is marked with
# SKIP_UNITY_BUILD_INCLUSION.
option(QUILLMERE_UNITY "Compile each library and test program in batches of sources" ON)
set(QUILLMERE_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per batch of a unity build")

function(quillmere_unity target)
  if(QUILLMERE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLMERE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# One static library per source folder; every .cpp in the folder belongs to it.
#   quillmere_library(name dir [dependency...] [PRECOMPILE header...])
function(quillmere_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PRECOMPILE")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${arg_UNPARSED_ARGUMENTS})
  quillmere_qt_headers(${name} precompile ${arg_PRECOMPILE} DEPENDENCIES ${arg_UNPARSED_ARGUMENTS})
  quillmere_precompile(${name} LIBRARY ${precompile})
  quillmere_unity(${name})
endfunction()

# CTest runs each test program in this many parts side by side (GoogleTest's sharding), so that
# the servers a test program starts for its tests (an X server, a private D-Bus) start once per
# part instead of once per test. 0 registers every test with CTest on its own instead.
set(QUILLMERE_TEST_SHARDS 4 CACHE STRING "Parts each test program runs in under CTest (0: one per test)")

# One test executable per test folder.
#   quillmere_tests(name dir [dependency...] [PRECOMPILE header...])
function(quillmere_tests name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PRECOMPILE")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gmock GTest::gtest_main)
  quillmere_qt_headers(${name} precompile ${arg_PRECOMPILE} DEPENDENCIES ${arg_UNPARSED_ARGUMENTS})
  quillmere_precompile(${name} TEST ${precompile})
  quillmere_unity(${name})
  set(environment "QUILLMERE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QUILLMERE_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(QUILLMERE_TEST_SHARDS GREATER 0)
    math(EXPR last "${QUILLMERE_TEST_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}.shard${index} COMMAND ${name})
      set_tests_properties(${name}.shard${index} PROPERTIES ENVIRONMENT
        "${environment};GTEST_TOTAL_SHARDS=${QUILLMERE_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
