# qiv_module(<name> [DEPS <targets>...] [PCH <headers>...] [EXCLUDE <subfolders>...]
#            [BATCH_TESTS [BATCH_SIZE <files>] [BATCH_EXCLUDE <subfolders or files>...]]
#            [BATCH_SOURCES [SOURCE_BATCH_SIZE <files>] [SOURCE_BATCH_EXCLUDE <subfolders or files>...]])
#
# Declares the library qiv_<name> (alias qiv::<name>) from every .cpp under
# qiv/<name>/ except *_test.cpp and *_test_support.cpp, and one test binary
# qiv_<name>_tests from those files (when BUILD_TESTING is on): a fixture's
# bodies in a *_test_support.cpp are compiled once, into qiv_<name>_test_support,
# which the module's tests and those of the modules above link. New files are
# picked up without editing CMake. An EXCLUDE subfolder is a library of its
# own, declared by its own CMakeLists.txt. BATCH_TESTS compiles the test
# files in batches (qiv_test_batches below), of BATCH_SIZE files where a
# module's batches of QIV_TEST_BATCH_SIZE would pass the compile peak; the
# files of a BATCH_EXCLUDE subfolder, whose batches pass it at any size, are
# compiled alone, as is a BATCH_EXCLUDE file (a source that the module's own
# CMakeLists.txt moves into a library of its own after this call, which a
# batch would still include). BATCH_SOURCES does the same for the library's own sources
# (qiv_source_batches below), with SOURCE_BATCH_SIZE and SOURCE_BATCH_EXCLUDE.
function(qiv_module name)
  cmake_parse_arguments(ARG "BATCH_TESTS;BATCH_SOURCES" "BATCH_SIZE;SOURCE_BATCH_SIZE"
                        "DEPS;TEST_DEPS;PCH;EXCLUDE;BATCH_EXCLUDE;SOURCE_BATCH_EXCLUDE" ${ARGN})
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

  if(ARG_BATCH_SOURCES)
    qiv_source_batches(qiv_${name} lib_sources "${ARG_SOURCE_BATCH_SIZE}" ${dir} "${ARG_SOURCE_BATCH_EXCLUDE}" ${lib_sources})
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
    if(ARG_BATCH_TESTS)
      qiv_test_batches(qiv_${name}_tests test_sources "${ARG_BATCH_SIZE}" ${dir} "${ARG_BATCH_EXCLUDE}" ${test_sources})
    endif()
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

# Test files compiled in batches: each batch is one translation unit that
# includes up to QIV_TEST_BATCH_SIZE test files of one folder. A module's test
# files include mostly the same headers and instantiate the same library
# templates, which a batch parses and compiles once. The orchestrator's 145
# test files, dev preset, both ways side by side at once: 1392 s of compile
# time one by one (peak 825 MiB), 876 s in batches of 4 (peak 925 MiB). GCC's
# collector, left to its default, lets a batch's heap double between
# collections: then batches of 4 peaked at 1113 MiB and of 8 at 1243 MiB, over
# the compile peak the job pools are sized for; collecting at half that costs
# a batch about 6% more time (2026-12-29, g++ 12). A changed test file
# recompiles its batch: 22 s at the median, where a file alone took 10.
# Where a module's batches of 4 pass the compile peak its BATCH_SIZE is
# smaller: interact's command tests peaked at 1141 MiB four at a time and at
# 978 MiB three at a time (collecting at 30 instead: 988 MiB, and half as
# slow again), 2026-12-30.
# The files of one batch share one translation unit, so a name a test file
# defines at namespace scope (anonymous namespaces included) must differ from
# those of the other test files of its folder, and a macro or using-directive
# it leaves open reaches the files after it. Batches hold the files of one
# folder in name order, so a file added moves only the batches of its folder.
# The batch includes each file by its path from the repository root, as the
# file's own headers are, so ccache still finds a second clone's compiles.
# -DQIV_BATCH_TESTS=OFF compiles every test file alone.
option(QIV_BATCH_TESTS "Compile the test files of BATCH_TESTS modules in batches" ON)
set(QIV_TEST_BATCH_SIZE 4)

# The same for a library's own sources: each batch is one translation unit of
# up to QIV_SOURCE_BATCH_SIZE sources of one folder, so a header the folder's
# files share is parsed and its templates compiled once a batch, and the same
# naming rule holds for them: a file-local name must differ from those of the
# other sources of its folder. -DQIV_BATCH_SOURCES=OFF compiles each alone.
option(QIV_BATCH_SOURCES "Compile the sources of BATCH_SOURCES modules in batches" ON)
set(QIV_SOURCE_BATCH_SIZE 4)

# qiv_test_batches(<target> <sources var> <size> <folder> <excluded> <sources>...):
# replaces the list in <sources var> with the batches' sources (of <size>
# files, QIV_TEST_BATCH_SIZE where empty; the files of an <excluded>
# subfolder of <folder>, and an <excluded> file of it, alone;
# qiv_source_batches the same for sources); the test files
# stay in the target as headers, so they still show in an IDE and a change to
# one rebuilds its batch through the compiler's dependency file.
function(qiv_test_batches target out_var size dir excluded)
  if(NOT QIV_BATCH_TESTS)
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  if(NOT size)
    set(size ${QIV_TEST_BATCH_SIZE})
  endif()
  qiv_batches(${target} result "test files" ${size} ${dir} "${excluded}" ${ARGN})
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

function(qiv_source_batches target out_var size dir excluded)
  if(NOT QIV_BATCH_SOURCES)
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  if(NOT size)
    set(size ${QIV_SOURCE_BATCH_SIZE})
  endif()
  qiv_batches(${target} result "sources" ${size} ${dir} "${excluded}" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns of a type holding a member of a file-local type only where the
    # type is defined outside the unit's main file, as in a header that every
    # unit including it would define apart. In a batch each source is such a
    # file, and the coroutine frames of a source's member functions hold its
    # lambdas. Headers keep the warning: the one-definition check below
    # compiles each as an included file.
    foreach(unit IN LISTS result)
      string(FIND "${unit}" "${CMAKE_CURRENT_BINARY_DIR}/batches/" at)
      if(at EQUAL 0)
        set_property(SOURCE ${unit} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
      endif()
    endforeach()
  endif()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# The batches of <sources>, per folder in name order; a subfolder of <dir>
# named in <excluded> keeps its files alone, and so does a file named there
# (its path from <dir>).
function(qiv_batches target out_var what batch_size dir excluded)
  set(excluded_paths)
  foreach(name IN LISTS excluded)
    list(APPEND excluded_paths ${dir}/${name})
  endforeach()
  set(folders)
  foreach(src IN LISTS ARGN)
    get_filename_component(folder "${src}" DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  set(result)
  foreach(folder IN LISTS folders)
    set(files)
    set(alone)
    foreach(src IN LISTS ARGN)
      get_filename_component(src_folder "${src}" DIRECTORY)
      if(NOT src_folder STREQUAL folder)
        continue()
      endif()
      if(folder IN_LIST excluded_paths OR src IN_LIST excluded_paths)
        list(APPEND alone ${src})
      else()
        list(APPEND files ${src})
      endif()
    endforeach()
    list(SORT alone)
    list(APPEND result ${alone})
    list(SORT files)
    list(LENGTH files count)
    # Numbered within the folder, so a change in another folder renames none.
    set(index 0)
    set(first 0)
    while(first LESS count)
      set(batch)
      math(EXPR last "${first} + ${batch_size} - 1")
      if(last GREATER_EQUAL count)
        math(EXPR last "${count} - 1")
      endif()
      foreach(i RANGE ${first} ${last})
        list(GET files ${i} member)
        list(APPEND batch ${member})
      endforeach()
      math(EXPR first "${last} + 1")
      list(LENGTH batch size)
      if(size EQUAL 1)
        list(APPEND result ${batch})  # one file alone is compiled as it is
        continue()
      endif()
      file(RELATIVE_PATH where ${CMAKE_CURRENT_SOURCE_DIR} ${folder})
      set(text "// Generated by cmake/qiv_module.cmake: one batch of the ${what} of ${target}.\n")
      foreach(member IN LISTS batch)
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${member})
        string(APPEND text "#include \"${relative}\"\n")
      endforeach()
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}/${where}/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # The collector's default lets the heap double between collections.
        set_source_files_properties(${unit} PROPERTIES COMPILE_OPTIONS "--param=ggc-min-expand=50")
      endif()
      set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND result ${unit} ${batch})
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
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

# Registers a test binary's cases with ctest, each under QIV_TEST_TIMEOUT
# and, after LABELS, with those labels. Tests find the source tree and the
# built programs through QIV_SOURCE_DIR and QIV_BINARY_DIR. A test's name
# never carries its parameter's printed value (for a struct without PrintTo
# that is its raw bytes, pointers included), so names are the same on every
# run; parameterised suites name their cases.
function(qiv_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  set(labels)
  if(arg_LABELS)
    set(labels LABELS ${arg_LABELS})
  endif()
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
               ENVIRONMENT "QIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}${sep}QIV_BINARY_DIR=${PROJECT_BINARY_DIR}"
               ${labels})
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
