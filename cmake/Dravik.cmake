# Shared build rules. Agent code and platform code get different flags: agent code is
# freestanding in spirit (no exceptions, no RTTI, no allocator or I/O of the C/C++ library).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# DV_ONLY: a list of directories (e.g. "runtime;xml;tests/xml") to configure alone, so one
# subsystem can be built while another is half-written. Empty means everything.
set(DV_ONLY "" CACHE STRING "Directories to configure alone (empty: all)")

# dv_add_children(): add each subdirectory of the current one that has a CMakeLists.txt and is
# wanted under DV_ONLY.
function(dv_wanted path out)
  if(NOT DV_ONLY)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(entry IN LISTS DV_ONLY)
    string(FIND "${entry}/" "${path}/" at_parent)
    string(FIND "${path}/" "${entry}/" at_child)
    if(at_parent EQUAL 0 OR at_child EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

macro(dv_add_children)
  file(RELATIVE_PATH dv_here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB dv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dv_children)
  foreach(child IN LISTS dv_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      dv_wanted("${dv_here}/${child}" dv_ok)
      if(dv_ok)
        add_subdirectory(${child})
      endif()
    endif()
  endforeach()
endmacro()

# DV_WERROR (off in a user's build, on in development and CI builds) makes warnings errors.
option(DV_WERROR "Treat warnings as errors" OFF)
set(DV_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(DV_WERROR)
  list(APPEND DV_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # An unroll hint that clang cannot honour in one configuration is a speed note, not a fault.
  list(APPEND DV_WARNINGS -Wno-pass-failed)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports -Wrestrict inside libstdc++'s string code at -O2 where no overlap exists.
  list(APPEND DV_WARNINGS -Wno-restrict)
endif()

# Every enabled check stops the program at its first report (-fno-sanitize-recover=all), so a
# finding can never scroll past in a run that still ends with success.
if(DV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(DV_SANITIZE=1)
endif()

if(DV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DV_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(DV_SANITIZE=1 DV_FUZZING=1)
endif()

# Agent libraries: every name registered here is checked by tests/freestanding for references
# to allocator, I/O, exception or RTTI symbols of the C and C++ libraries.
set_property(GLOBAL PROPERTY DV_AGENT_LIBRARIES "")

function(dv_agent_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated> $<INSTALL_INTERFACE:${DV_INSTALL_INCLUDEDIR}>)
  # Agent code also keeps its integer widths, signs and names explicit.
  target_compile_options(${name} PRIVATE ${DV_WARNINGS} -Wconversion -Wsign-conversion -Wshadow
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -fno-asynchronous-unwind-tables -fno-stack-protector)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (DV_SANITIZE OR DV_FUZZ))
    # clang's function-type check needs type information, which agent code does not carry.
    target_compile_options(${name} PRIVATE -fno-sanitize=function)
  endif()
  set_property(GLOBAL APPEND PROPERTY DV_AGENT_LIBRARIES ${name})
endfunction()

# Platform, server and test code: ordinary C++20.
function(dv_platform_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated> $<INSTALL_INTERFACE:${DV_INSTALL_INCLUDEDIR}>)
  target_compile_options(${name} PRIVATE ${DV_WARNINGS})
endfunction()

function(dv_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${DV_WARNINGS})
endfunction()

# Agent programs keep their debug information in a file beside them (SplitDebugInfo.cmake), so
# that the program file the Keld measures for the identity is the code and data alone.
include(${CMAKE_CURRENT_LIST_DIR}/SplitDebugInfo.cmake)
function(dv_agent_program name)
  dv_program(${name} ${ARGN})
  dravik_split_debug_info(${name})
  set_target_properties(${name} PROPERTIES DV_STATIC_PLATFORM ON)
endfunction()

# dv_static_for_agents(library SHARED item... STATIC item...): `library` links the SHARED items
# into every program but the agent programs (their DV_STATIC_PLATFORM is on), which link the
# STATIC items instead: an agent starts without loading those shared libraries. The choice is
# made per program, so the tests, the engine's own program and the web module are unchanged.
function(dv_static_for_agents library)
  cmake_parse_arguments(L "" "" "SHARED;STATIC" ${ARGN})
  set(agent "$<BOOL:$<TARGET_PROPERTY:DV_STATIC_PLATFORM>>")
  target_link_libraries(${library} PUBLIC "$<$<NOT:${agent}>:${L_SHARED}>"
    "$<${agent}:${L_STATIC}>")
endfunction()

# dv_test(name SOURCES a.cpp b.cpp LIBS x y [ENV "K=V;..."] [LABELS l])
# GoogleTest comes with scripts/install-deps --dev; without it the top level sets DV_TESTS off.
find_package(GTest QUIET)
function(dv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${DV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# dv_fuzz_target(name SOURCES f.cpp LIBS x y): built only with DV_FUZZ; run by scripts/fuzz-smoke.
if(NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
function(dv_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DV_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
endfunction()

# dv_bench(name SOURCES b.cpp LIBS x y): Google Benchmark programs in build/bench/bin.
function(dv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DV_BENCH OR DV_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/bin)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${DV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
