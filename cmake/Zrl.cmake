# Build conventions shared by every directory: one library target per directory, sources found
# by glob so that adding a file needs no edit here.

set(ZRL_WARNING_FLAGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Wold-style-cast -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
# Clang checks the lock annotations of platform/base/thread_safety.h (beta: the lock order).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZRL_WARNING_FLAGS -Wthread-safety -Wthread-safety-beta)
endif()
if(ZRL_WARNINGS_AS_ERRORS)
  list(APPEND ZRL_WARNING_FLAGS -Werror)
endif()

if(ZRL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZRL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZRL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown ZRL_SANITIZE value '${ZRL_SANITIZE}'")
endif()

# Shared libraries are linked with every symbol resolved. Not under clang's sanitizers: clang
# leaves their runtime to the executable, so a library's calls into it resolve only there.
set(ZRL_SHARED_LINK_OPTIONS LINKER:--exclude-libs,ALL)
if(ZRL_SANITIZE STREQUAL "" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZRL_SHARED_LINK_OPTIONS LINKER:--no-undefined)
endif()

# zrl_library(<name> [DEPS <targets>...]) : a library from the *.cpp files of the current directory.
# Its files may include only its own directory and the directories of the libraries it depends
# on (DEPS, transitively): the layering check below fails the build on any other include.
function(zrl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH layer_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZRL_LAYER_TARGETS ${name})
  set_property(GLOBAL PROPERTY ZRL_LAYER_DIR_${name} ${layer_dir})
  set_property(GLOBAL PROPERTY ZRL_LAYER_DEPS_${name} ${ARG_DEPS})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${ZRL_WARNING_FLAGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    if("Qt6::Widgets" IN_LIST ARG_DEPS)
      zrl_precompile_qt(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# Precompiled headers for what many files parse again and again: the suites precompile GoogleTest,
# the standard library and, where they link them, Qt's widgets and test library; the libraries on Qt
# precompile its widget headers, which cost most of the time of their files. Only headers from
# outside the project, so that the project's own keep their warnings and stay self-contained (a
# build with ZRL_PCH=OFF shows a missing include). A target of one file parses them faster than it
# builds the precompiled header.
option(ZRL_PCH "Precompile the outside headers that the files of a target share" ON)
set(ZRL_PCH_QT_HEADERS <QApplication> <QWidget>)
set(ZRL_TEST_PCH_MIN_FILES 3)
set(ZRL_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
    <vector>)

function(zrl_precompile name)
  target_precompile_headers(${name} PRIVATE ${ARGN})
  # Without its time stamps the header's build is the same in every build tree, so the compiler
  # cache can share it (with the sloppiness set in the top-level CMakeLists.txt).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# zrl_precompile_qt(<target>) : a library of several files on Qt precompiles its widget headers.
function(zrl_precompile_qt name)
  get_target_property(sources ${name} SOURCES)
  list(LENGTH sources count)
  if(ZRL_PCH AND count GREATER 1)
    zrl_precompile(${name} ${ZRL_PCH_QT_HEADERS})
  endif()
endfunction()

function(zrl_test_precompile name sources deps)
  list(LENGTH sources count)
  if(NOT ZRL_PCH OR count LESS ZRL_TEST_PCH_MIN_FILES)
    return()
  endif()
  set(headers ${ZRL_TEST_PCH_HEADERS})
  if("Qt6::Widgets" IN_LIST deps)
    list(APPEND headers ${ZRL_PCH_QT_HEADERS})
  endif()
  if("Qt6::Test" IN_LIST deps)
    list(APPEND headers <QTest>)
  endif()
  zrl_precompile(${name} ${headers})
endfunction()

# zrl_test(<name> LABELS <labels> DEPS <targets> [SUPPORT <files>]) : one GoogleTest executable
# from the *.cpp files of the current directory; every test becomes a ctest entry with the given
# labels. The SUPPORT files (fixtures and fakes that many test files share) form the static
# library <name>_support, compiled once and linked by the suite; another suite may link it too.
function(zrl_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;DEPS;SUPPORT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(support "")
  foreach(file IN LISTS ARG_SUPPORT)
    list(APPEND support ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(support)
    list(REMOVE_ITEM sources ${support})
    add_library(${name}_support STATIC ${support})
    target_compile_options(${name}_support PRIVATE ${ZRL_WARNING_FLAGS})
    target_link_libraries(${name}_support PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${name}_support PRIVATE
        ZRL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZRL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    list(APPEND ARG_DEPS ${name}_support)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${ZRL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  zrl_test_precompile(${name} "${sources}" "${ARG_DEPS}")
  target_compile_definitions(${name} PRIVATE
      ZRL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZRL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Trace logs of the code under test stay in the build tree.
  gtest_discover_tests(${name}
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                 ENVIRONMENT "ZRL_LOG_DIR=${CMAKE_BINARY_DIR}/test-logs"
      DISCOVERY_TIMEOUT 60)
endfunction()

# zrl_bench(<name> DEPS <targets>) : a Google Benchmark program from the *.cpp files given.
function(zrl_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZRL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# zrl_registry_scripts(<out-source> <id> <file> [<id> <file>...]) : embeds the registry scripts as
# REGISTRY resources of the target that compiles <out-source>; the files are relative to the
# current source directory, and editing one re-runs the configuration.
function(zrl_registry_scripts out_source)
  set(registrations "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs script_id script_file)
    set(script_path ${CMAKE_CURRENT_SOURCE_DIR}/${script_file})
    file(READ ${script_path} script_text)
    string(FIND "${script_text}" ")zrlscript\"" delimiter_at)
    if(NOT delimiter_at EQUAL -1)
      message(FATAL_ERROR "${script_path} holds the string delimiter of the generated source")
    endif()
    string(APPEND registrations
        "const zrl::ResourceRegistration kScript${script_id}(zrl::kRegistryResource, ${script_id}, R\"zrlscript(${script_text})zrlscript\");\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script_path})
  endwhile()
  set(content "// Generated by the build from the registry scripts of ${CMAKE_CURRENT_SOURCE_DIR}.
#include \"platform/service/process.h\"

namespace {

${registrations}
} // namespace
")
  # Written only when it changes, so a configure run does not rebuild the target.
  if(EXISTS ${out_source})
    file(READ ${out_source} existing)
    if(existing STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${out_source} "${content}")
endfunction()

# ---- Layering ---------------------------------------------------------------------------------
# After every directory is read: one manifest of the library directories with what each may
# include, a check per library that is part of the default build, and a test that the include
# graph of the directories has no cycle.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(zrl_layer_closure name out)
  set(seen "")
  set(todo ${name})
  get_property(known GLOBAL PROPERTY ZRL_LAYER_TARGETS)
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps GLOBAL PROPERTY ZRL_LAYER_DEPS_${current})
    foreach(dep IN LISTS deps)
      if(dep IN_LIST known AND NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(zrl_check_layers)
  get_property(targets GLOBAL PROPERTY ZRL_LAYER_TARGETS)
  set(manifest ${PROJECT_BINARY_DIR}/layers/manifest.txt)
  set(lines "root ${PROJECT_SOURCE_DIR}\n")
  foreach(name IN LISTS targets)
    get_property(dir GLOBAL PROPERTY ZRL_LAYER_DIR_${name})
    zrl_layer_closure(${name} below)
    set(allowed "")
    foreach(dep IN LISTS below)
      get_property(dep_dir GLOBAL PROPERTY ZRL_LAYER_DIR_${dep})
      list(APPEND allowed ${dep_dir})
    endforeach()
    list(JOIN allowed ";" allowed_text)
    string(APPEND lines "${name} ${dir} ${allowed_text}\n")
  endforeach()
  file(WRITE ${manifest}.in "${lines}")
  configure_file(${manifest}.in ${manifest} COPYONLY)

  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.py)
  foreach(name IN LISTS targets)
    get_property(dir GLOBAL PROPERTY ZRL_LAYER_DIR_${name})
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    set(stamp ${PROJECT_BINARY_DIR}/layers/${name}.ok)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${Python3_EXECUTABLE} ${script} --manifest ${manifest} --target ${name} --stamp ${stamp}
        DEPENDS ${files} ${script} ${manifest}
        COMMENT "Layering of ${dir}" VERBATIM)
    add_custom_target(${name}_layers ALL DEPENDS ${stamp})
  endforeach()

  if(ZRL_BUILD_TESTS)
    add_test(NAME Layering.IncludeGraphHasNoCycle
             COMMAND ${Python3_EXECUTABLE} ${script} --manifest ${manifest} --graph)
    set_tests_properties(Layering.IncludeGraphHasNoCycle PROPERTIES LABELS unit TIMEOUT 60)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zrl_check_layers)
