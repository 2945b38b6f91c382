# qiv_module(<name> [DEPS <targets>...] [PCH <headers>...] [EXCLUDE <subfolders>...])
#
# Declares the library qiv_<name> (alias qiv::<name>) from every .cpp under
# qiv/<name>/ except *_test.cpp and *_test_support.cpp, and one test binary
# qiv_<name>_tests from those files (when BUILD_TESTING is on): a fixture's
# bodies in a *_test_support.cpp are compiled once, into qiv_<name>_test_support,
# which the module's tests and those of the modules above link. New files are
# picked up without editing CMake. An EXCLUDE subfolder is a library of its
# own, declared by its own CMakeLists.txt.
function(qiv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PCH;EXCLUDE" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/qiv/${name})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER all_sources EXCLUDE REGEX "^${dir}/${excluded}/")
  endforeach()
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test(_support)?\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(NOT lib_sources)
    # A module whose first sources are still being written.
    add_library(qiv_${name} INTERFACE)
    add_library(qiv::${name} ALIAS qiv_${name})
    target_include_directories(qiv_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qiv_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()

  add_library(qiv_${name} STATIC ${lib_sources})
  add_library(qiv::${name} ALIAS qiv_${name})
  target_include_directories(qiv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qiv_${name} PUBLIC ${ARG_DEPS})
  qiv_warnings(qiv_${name})
  if(ARG_PCH)
    target_precompile_headers(qiv_${name} PRIVATE ${ARG_PCH})
  endif()

  if(test_sources AND BUILD_TESTING)
    set(support_sources ${test_sources})
    list(FILTER support_sources INCLUDE REGEX "_test_support\\.cpp$")
    list(FILTER test_sources EXCLUDE REGEX "_test_support\\.cpp$")
    add_executable(qiv_${name}_tests ${test_sources})
    target_link_libraries(qiv_${name}_tests PRIVATE qiv_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    qiv_warnings(qiv_${name}_tests)
    qiv_test_flags(qiv_${name}_tests)
    if(support_sources)
      # The fixtures' bodies, in a library of their own so that the tests of
      # the modules above (qiv::<name>_test_support in their TEST_DEPS) link
      # the one copy too. Same flags as the tests, so they share its header.
      add_library(qiv_${name}_test_support STATIC ${support_sources})
      add_library(qiv::${name}_test_support ALIAS qiv_${name}_test_support)
      target_link_libraries(qiv_${name}_test_support PUBLIC qiv_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest)
      qiv_warnings(qiv_${name}_test_support)
      qiv_test_flags(qiv_${name}_test_support)
      target_link_libraries(qiv_${name}_tests PRIVATE qiv_${name}_test_support)
    endif()
    if(ARG_PCH)
      # A precompiled header is used only by compiles with the flags it was
      # made with, and tests are compiled without optimisation in every preset.
      # (A module's own headers in it save nothing: what a test costs is the
      # templates it instantiates at its end, which a precompiled header
      # cannot hold.)
      if(support_sources)
        target_precompile_headers(qiv_${name}_test_support PRIVATE ${ARG_PCH})
        target_precompile_headers(qiv_${name}_tests REUSE_FROM qiv_${name}_test_support)
      else()
        target_precompile_headers(qiv_${name}_tests PRIVATE ${ARG_PCH})
      endif()
    endif()
    qiv_discover_tests(qiv_${name}_tests)
  endif()
  qiv_header_check(${name} ${dir} qiv_${name} ${ARG_EXCLUDE})
endfunction()

# One translation unit per module that includes every header of the module
# (test support left out): two headers that define one name in one namespace
# do not compile together, so a second, different definition of a type, which
# the linker would merge without a word, fails here with both places named.
# Outside the default build; `qiv_odr_check` builds all of them (.ci/run).
function(qiv_header_check name dir target)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.hpp)
  list(FILTER headers EXCLUDE REGEX "[/_]test[^/]*\\.hpp$")
  # An internal/ header is the machinery of a public one, which includes it:
  # it does not stand alone.
  list(FILTER headers EXCLUDE REGEX "^${dir}/(.*/)?internal/")
  foreach(excluded IN LISTS ARGN)
    list(FILTER headers EXCLUDE REGEX "^${dir}/${excluded}/")
  endforeach()
  if(NOT headers)
    return()
  endif()
  set(text "// Generated: every header of ${name}, for the one-definition check.\n")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_headers_check.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
  add_library(qiv_${name}_headers_check OBJECT EXCLUDE_FROM_ALL ${unit})
  target_link_libraries(qiv_${name}_headers_check PRIVATE ${target})
  qiv_warnings(qiv_${name}_headers_check)
  if(NOT TARGET qiv_odr_check)
    add_custom_target(qiv_odr_check)
  endif()
  add_dependencies(qiv_odr_check qiv_${name}_headers_check)
endfunction()

# Test code is compiled for a cheap build, not for speed: line tables only
# (-g1: a failing test's stack still names file and line) and no optimisation,
# which roughly halves a test file's compile time in the optimised presets and
# takes a third of it (and an eighth of its memory) under the sanitizers. The
# libraries they test keep the preset's flags, so the tests still run the code
# as the program runs it; the program and the benchmarks keep them too. The
# flags come after the preset's, so they win.
#
# Under the sanitizers, UBSan's null and alignment checks, which guard every
# member access of unoptimised code, cost a test file a quarter of its compile
# time and 150-250 MiB of its peak memory (ui/turns/chat_turn_test.cpp: 31.6 s
# and 1261 MiB with them, 24.2 s and 1015 MiB without), so test code goes
# without those two. It keeps ASan and every other UBSan check: a null pointer
# followed in a test still stops it with ASan's report of the address and
# stack, and misaligned access is harmless on the x86-64 and ARM64 machines we
# build for. Inline library code that a test instantiates may be linked from
# the test's copy, without them; the libraries' own sources keep both.
function(qiv_test_flags target)
  target_compile_options(${target} PRIVATE -g1 -O0)
  if(QIV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=alignment,null)
  endif()
endfunction()

function(qiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # g++ 12 reports out-of-bounds reads and copies, overlaps and unset values
  # that cannot happen when it inlines std::string at -O2 and above
  # (utf8_test.cpp, project_test.cpp, error_test.cpp, a moved error text at
  # -O3); g++ 13 no longer does. Off for that compiler's optimised builds
  # only: the dev preset and CI's dev build keep every check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
                                        -Wno-maybe-uninitialized>)
  endif()
  if(QIV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# How long one ctest may run before ctest ends it: a test that hangs fails
# with its name instead of holding the run until the runner gives up. Each
# case of a test binary is a ctest of its own; a test that compiles gets the
# longer limit.
set(QIV_TEST_TIMEOUT 300)
set(QIV_COMPILE_TEST_TIMEOUT 900)

# Registers a test binary's cases with ctest, each under QIV_TEST_TIMEOUT.
# Tests find the source tree and the built programs through QIV_SOURCE_DIR
# and QIV_BINARY_DIR. A test's name
# never carries its parameter's printed value (for a struct without PrintTo
# that is its raw bytes, pointers included), so names are the same on every
# run; parameterised suites name their cases.
function(qiv_discover_tests target)
  # gtest_discover_tests hands PROPERTIES through several list expansions
  # (CMake 3.25) before set_tests_properties sees them; a plain ";" would split
  # ENVIRONMENT in two and drop the second variable. This value is seven
  # backslashes and a semicolon.
  set(sep "\\\\\\\\\\\\\\;")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${QIV_TEST_TIMEOUT}
               ENVIRONMENT "QIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}${sep}QIV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# qiv_runs_built(<target> <program>...): the target starts these programs of
# the build when it runs, so building it builds them too. They are inputs of
# its link step, not target dependencies: add_dependencies holds back every
# compile of the target until the programs are linked, which for a program
# that links the whole tree left the HTTP server's 90 test files to compile
# after everything else, behind the window program's link and the program's.
# Ninja only (the generator of every preset).
function(qiv_runs_built target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# The web engine's JavaScriptCore, built without RTTI, calls the shared
# pointer's release through the program's own exported copy of it; UBSan's
# vptr check there reports every JavaScriptCore object as having an invalid
# vptr and ends the process. A program that shows the window exports an
# uninstrumented copy: the first object it links is built without the vptr
# check (every other check stays on).
function(qiv_shell_vptr_workaround target)
  if(QIV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()
