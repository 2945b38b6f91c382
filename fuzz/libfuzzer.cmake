# The fuzz targets under libFuzzer, coverage-guided, built by clang (g++ has
# no libFuzzer) in a folder of their own, with fuzz/ as the source folder:
#
#   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
#
# (scripts/fuzz-guided does it). The core library is built whole, as the
# main build declares it; of the other modules only the parsers the targets
# reach, which keeps the build to a few minutes and away from the code
# clang was never asked to compile.
cmake_path(GET CMAKE_CURRENT_SOURCE_DIR PARENT_PATH PROJECT_SOURCE_DIR)
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)  # QIV_TRY is a GNU statement expression
set(BUILD_TESTING OFF)
set(QIV_LIBFUZZER ON)

include(${PROJECT_SOURCE_DIR}/cmake/qiv_common.cmake)

# Every object is instrumented for coverage and checked by the sanitizers;
# the targets link libFuzzer's main (qiv_fuzz_target).
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g1 -O1)
add_link_options(-fsanitize=address,undefined)
# clang 19 flags libstdc++ 12's own call of its deprecated
# get_temporary_buffer (inside std::stable_sort), which no code of ours makes.
add_compile_options(-Wno-deprecated-declarations)
# The parts bring whole files of their modules; what the targets never reach
# of them goes at the link, with what only it called.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

find_package(boost_url 1.81 REQUIRED CONFIG)
find_package(LibArchive REQUIRED)
include(${PROJECT_SOURCE_DIR}/cmake/qiv_module.cmake)
add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/blake3 blake3)
add_subdirectory(${PROJECT_SOURCE_DIR}/qiv/core core)

# qiv_fuzz_parts(<module> <sources under qiv/<module>>... [DEPS <libraries>...]):
# qiv::<module> of those sources only, on the core library and the DEPS.
function(qiv_fuzz_parts module)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  list(TRANSFORM ARG_UNPARSED_ARGUMENTS PREPEND ${PROJECT_SOURCE_DIR}/qiv/${module}/)
  add_library(qiv_${module} STATIC ${ARG_UNPARSED_ARGUMENTS})
  add_library(qiv::${module} ALIAS qiv_${module})
  target_link_libraries(qiv_${module} PUBLIC qiv::core ${ARG_DEPS})
  qiv_warnings(qiv_${module})
endfunction()
