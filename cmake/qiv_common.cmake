# What the main build and the fuzz build (fuzz/libfuzzer.cmake) set up
# alike: the compiler launcher, the linker and the packages of the core
# library. PROJECT_SOURCE_DIR is the repository's root.

# ccache with the precompiled headers: the build sets what ccache needs
# instead of relying on the user's configuration. Paths are hashed relative
# to the source folder, so a second clone on the same machine hits the cache.
# A launcher given on the command line (scripts/build-profile's) replaces it.
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ENV_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # cmake/compile-launcher removes a precompiled header about to be compiled
  # again, which ccache would otherwise hash into that compile's key.
  set(qiv_ccache ${ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 ${PROJECT_SOURCE_DIR}/cmake/compile-launcher ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${qiv_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qiv_ccache})
endif()

# Links go through lld where it is installed (scripts/install-deps installs
# it): the test programs link four times faster than with the default linker
# (qiv_ui_tests 4.6 s against 19.4 s, the program 3.5 s against 9.3 s), and
# hold less memory that the kernel cannot drop (the link pool in CMakeLists.txt).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QIV_HAVE_LLD)
if(QIV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

# qiv_static_in_program(NAME TARGET ARCHIVE...): the library TARGET, linked
# from its ARCHIVEs (file names, such as libsqlite3.a, looked for beside
# TARGET's own file, or static libraries the build makes) into a program
# whose QIV_STATIC_LIBRARIES property is on, and as TARGET into every other,
# or into every program where an archive is not there. Each shared library
# costs a start its mapping, relocation and binding; the served program takes
# from archives the few that no shared library loaded at its start needs in
# their shared form, and the test programs keep the shared ones, which link
# faster and smaller. (libcrypto's shared form still comes in with libcurl or
# libzip, opened on first use: a copy of its own, as the program exports none
# of the archive's symbols.)
function(qiv_static_in_program name target)
  set(shared "")
  foreach(property IN ITEMS IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG
                            INTERFACE_LINK_LIBRARIES)
    get_target_property(location ${target} ${property})
    if(location)
      list(GET location 0 shared)
      break()
    endif()
  endforeach()
  get_filename_component(beside "${shared}" DIRECTORY)
  set(archives "")
  foreach(archive IN LISTS ARGN)
    if(TARGET ${archive})
      list(APPEND archives ${archive})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "QIV_ARCHIVE_${archive}" found)
    find_library(${found} ${archive} HINTS "${beside}" NO_DEFAULT_PATH)
    if(NOT ${found})
      set(archives "")
      break()
    endif()
    list(APPEND archives ${${found}})
  endforeach()
  add_library(${name} INTERFACE)
  if(NOT archives)
    target_link_libraries(${name} INTERFACE ${target})
    return()
  endif()
  set(static "$<BOOL:$<TARGET_PROPERTY:QIV_STATIC_LIBRARIES>>")
  target_link_libraries(${name} INTERFACE "$<$<NOT:${static}>:${target}>")
  foreach(archive IN LISTS archives)
    target_link_libraries(${name} INTERFACE "$<${static}:${archive}>")
  endforeach()
endfunction()
qiv_static_in_program(qiv_crypto OpenSSL::Crypto libcrypto.a)
qiv_static_in_program(qiv_icu_uc ICU::uc libicuuc.a libicudata.a)
qiv_static_in_program(qiv_icu_i18n ICU::i18n libicui18n.a libicuuc.a libicudata.a)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)

# The link options that pack a program's relative relocations (DT_RELR), or
# none: a newer lld beside the default one, chosen by the compiler's -B, whose
# packed program must start here (glibc 2.36 and later apply them).
function(qiv_packed_relocations out)
  set(${out} "" PARENT_SCOPE)
  file(GLOB lld_dirs LIST_DIRECTORIES true /usr/lib/llvm-*/bin)
  foreach(dir IN LISTS lld_dirs)
    if(NOT EXISTS ${dir}/ld.lld)
      continue()
    endif()
    set(options -B${dir} -fuse-ld=lld LINKER:-z,pack-relative-relocs)
    string(MAKE_C_IDENTIFIER "QIV_PACKED_RELOCATIONS_${dir}" result)
    include(CheckCXXSourceRuns)
    set(CMAKE_REQUIRED_LINK_OPTIONS ${options} LINKER:--fatal-warnings)
    set(CMAKE_REQUIRED_QUIET ON)
    # A table of pointers is relative relocations the loader must apply
    # before main reads through one, chosen at run time (argc is 1).
    check_cxx_source_runs("static int value = 7; static int* const pointers[] = {&value, &value};
                           int main(int argc, char**) { return *pointers[argc] == 7 ? 0 : 1; }" ${result})
    if(${result})
      message(STATUS "Packed relative relocations: ${dir}/ld.lld")
      set(${out} ${options} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
