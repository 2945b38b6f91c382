# cmake -P cmake/qiv_pools_test.cmake: the pools that qiv_job_pools gives
# machines of several sizes, with today's compile peak and links of several
# weights, and that both full pools at their peaks fit beside the reserve
# wherever one compile and one link together fit at all.
include(${CMAKE_CURRENT_LIST_DIR}/qiv_pools.cmake)

set(compile_peak 983)
set(reserve 2048)
# memory MiB, cores, link peak MiB, compile jobs, link jobs
set(cases
  "24099,16,1450,16,4"   # the build machine with lld: 16 compiles and 4 links, 21.5 GB
  "24099,16,3410,16,1"   # the build machine with the default linker
  "16384,16,1450,13,1"   # fewer compiles than cores, room left for one link
  "24099,16,4570,16,1"   # a link as heavy as all lld maps: 16 compiles and 1 link, 20.3 GB
  "16384,16,4570,9,1"    # the same with a heavier link: fewer compiles
  "65536,16,4570,16,10"  # every core compiles, the rest of the memory links
  "8192,8,4570,1,1"      # one link's peak leaves room for one compile beside it
  "65536,4,4570,4,4"     # both pools at one per core
  "4096,4,4570,1,1")     # too small for one of each together: one at a time
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "," ";" fields "${case}")
  list(GET fields 0 memory)
  list(GET fields 1 cores)
  list(GET fields 2 link_peak)
  list(GET fields 3 want_compile)
  list(GET fields 4 want_link)
  qiv_job_pools(${memory} ${cores} ${compile_peak} ${link_peak} ${reserve} compile link)
  math(EXPR at_peak "${compile} * ${compile_peak} + ${link} * ${link_peak}")
  math(EXPR room "${memory} - ${reserve}")
  math(EXPR smallest "${compile_peak} + ${link_peak}")
  if(NOT compile EQUAL want_compile OR NOT link EQUAL want_link)
    message(SEVERE_ERROR "${memory} MiB, ${cores} cores, links of ${link_peak} MiB: ${compile} compiles and ${link} links, "
                         "expected ${want_compile} and ${want_link}")
    math(EXPR failures "${failures} + 1")
  endif()
  if(room GREATER_EQUAL smallest AND at_peak GREATER room)
    message(SEVERE_ERROR "${memory} MiB, ${cores} cores, links of ${link_peak} MiB: ${at_peak} MiB at the peaks, only ${room} MiB free")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "qiv_job_pools: ${failures} wrong")
endif()
