# Helpers shared by every library of the project.

# Warnings apply to our own code only.
# GCC 12's maybe-uninitialized analysis misfires on std::variant and
# std::optional moves at -O2 and above, so that one check is off.
function(rift_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# rift_library(NAME <target> DIR <dir> [DEPS ...])
# A library built from every .cpp under <dir>/src, headers included as <dir>/src.
function(rift_library)
  cmake_parse_arguments(ARG "" "NAME;DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/src/*.cpp)
  if(NOT srcs)
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${ARG_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${srcs})
  rift_batches(${ARG_NAME})
  target_include_directories(${ARG_NAME} PUBLIC ${ARG_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  rift_warnings(${ARG_NAME})
endfunction()

# How the tests' own code is compiled. In an optimised build the libraries
# under test are optimised in full; the tests' code is optimised lightly,
# which compiles in about half the time. Under the address sanitizer the
# libraries keep the build's -O1; the tests' code is not optimised, which
# takes a further quarter off its compile time.
function(rift_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  if(RIFT_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# Libraries and tests are compiled in batches of files (a unity build): each
# file spends most of its compile time on the same headers (the foundation's
# messages and models, the standard library, fmt, Google Test and Google
# Mock), so a batch of eight compiles in about half the time of its files one
# by one. A file that cannot share a batch (names of its own that clash with
# another file's) sets the source property SKIP_UNITY_BUILD_INCLUSION.
# RIFT_UNITY=OFF compiles each file alone, which rebuilds less after an edit.
option(RIFT_UNITY "Compile libraries and tests in batches of files (unity build)" ON)
function(rift_batches target)
  if(RIFT_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# One precompiled header serves the code of every test target that links the
# foundation: the standard library, fmt, Google Test and Google Mock and the
# foundation's messages take about a quarter of each batch's compile time.
# It is built once per build configuration, by rift_test_pch, with the flags
# of the tests' code; rift_test_pch_target() makes it once the foundation
# exists. RIFT_PCH=OFF compiles without it.
option(RIFT_PCH "Compile the tests' code with a precompiled header" ON)
function(rift_test_pch_target)
  if(NOT RIFT_PCH)
    return()
  endif()
  add_library(rift_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(rift_test_pch PRIVATE rift_foundation GTest::gtest GTest::gmock)
  target_precompile_headers(rift_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <set> <string> <thread>
    <vector> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>
    [["rift_foundation/ipc/messages.hpp"]] [["rift_foundation/models/encoding.hpp"]]
    [["rift_foundation/ties.hpp"]] [["rift_foundation/runtime/channel.hpp"]])
  rift_warnings(rift_test_pch)
  rift_test_code(rift_test_pch)
  set_property(GLOBAL PROPERTY RIFT_TEST_PCH rift_test_pch)
endfunction()
function(rift_use_test_pch target)
  get_property(pch GLOBAL PROPERTY RIFT_TEST_PCH)
  if(pch)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# rift_tests(NAME <target> DIR <dir> [THREADED_LOCK <name>] DEPS ...)
# GoogleTest executables from <dir>/tests, each test registered with CTest.
# Files named *_threaded_test.cpp go into <target>_threaded, labelled
# "threaded": CI also runs those under ThreadSanitizer. With THREADED_LOCK,
# no two of the threaded tests run at once (a CTest resource lock). The targets
# all_tests and threaded_tests build every test executable, or only the
# threaded ones, and nothing else.
add_custom_target(all_tests)
add_custom_target(threaded_tests)
function(rift_tests)
  cmake_parse_arguments(ARG "" "NAME;DIR;THREADED_LOCK" "DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${ARG_DIR}/tests/*_test.cpp)
  set(plain "")
  set(threaded "")
  foreach(f IN LISTS all)
    if(f MATCHES "_threaded_test\\.cpp$")
      list(APPEND threaded ${f})
    else()
      list(APPEND plain ${f})
    endif()
  endforeach()
  # The helpers under tests/support are compiled once, into <target>_support,
  # which both executables link.
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${ARG_DIR}/tests/support/*.cpp)
  set(deps ${ARG_DEPS})
  if(support)
    add_library(${ARG_NAME}_support STATIC ${support})
    target_link_libraries(${ARG_NAME}_support PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_include_directories(${ARG_NAME}_support PUBLIC ${ARG_DIR}/tests)
    rift_warnings(${ARG_NAME}_support)
    rift_test_code(${ARG_NAME}_support)
    rift_use_test_pch(${ARG_NAME}_support)
    rift_batches(${ARG_NAME}_support)
    list(APPEND deps ${ARG_NAME}_support)
  endif()
  if(plain)
    _rift_test_exe(${ARG_NAME} "${plain}" "${deps}" "${ARG_DIR}" "unit" "")
  endif()
  if(threaded)
    _rift_test_exe(${ARG_NAME}_threaded "${threaded}" "${deps}" "${ARG_DIR}" "threaded" "${ARG_THREADED_LOCK}")
  endif()
endfunction()

function(_rift_test_exe name srcs deps dir label lock)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${dir}/tests)
  rift_warnings(${name})
  rift_test_code(${name})
  rift_use_test_pch(${name})
  rift_batches(${name})
  # A parameterised case is registered under the name its instantiation gives
  # it, without Google Test's dump of the parameter's bytes.
  # CTest starts the costlier tests first when it has no timings of an earlier
  # run (a clean build): the locked ones, which run one after another, then
  # the other threaded ones, which wait on timers for seconds; the unit tests,
  # each a few milliseconds, fill the slots at the end. Started in file order
  # instead, the chain of locked tests began late and ran on alone.
  set(cost 1)
  if(lock)
    set(cost 100)
  elseif(label STREQUAL "threaded")
    set(cost 10)
  endif()
  set(properties LABELS ${label} COST ${cost})
  if(lock)
    list(APPEND properties RESOURCE_LOCK ${lock})
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  add_dependencies(all_tests ${name})
  if(label STREQUAL "threaded")
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()
