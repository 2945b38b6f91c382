# qiv_job_pools(<memory MiB> <cores> <compile peak MiB> <link peak MiB>
#               <reserve MiB> <compile jobs var> <link jobs var>)
#
# Sizes Ninja's compile and link pools so that both, full at once and every
# job at its peak, fit in the memory beside the reserve:
#   compile jobs x compile peak + link jobs x link peak <= memory - reserve
# Compiles take the memory first, at most one per core, and leave room for one
# link: there are a thousand compiles and some thirty links. The links get what
# is left. Each pool has at least one job, so a machine too small for one
# compile and one link together still builds, one job of each at a time.
function(qiv_job_pools memory cores compile_peak link_peak reserve compile_var link_var)
  math(EXPR compile_jobs "(${memory} - ${reserve} - ${link_peak}) / ${compile_peak}")
  if(compile_jobs LESS 1)
    set(compile_jobs 1)
  elseif(compile_jobs GREATER cores)
    set(compile_jobs ${cores})
  endif()
  math(EXPR link_jobs "(${memory} - ${reserve} - ${compile_jobs} * ${compile_peak}) / ${link_peak}")
  if(link_jobs LESS 1)
    set(link_jobs 1)
  elseif(link_jobs GREATER cores)
    set(link_jobs ${cores})
  endif()
  set(${compile_var} ${compile_jobs} PARENT_SCOPE)
  set(${link_var} ${link_jobs} PARENT_SCOPE)
endfunction()
