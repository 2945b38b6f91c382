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
  qiv_pool_clamp(compile_jobs ${cores})
  math(EXPR link_jobs "(${memory} - ${reserve} - ${compile_jobs} * ${compile_peak}) / ${link_peak}")
  qiv_pool_clamp(link_jobs ${cores})
  set(${compile_var} ${compile_jobs} PARENT_SCOPE)
  set(${link_var} ${link_jobs} PARENT_SCOPE)
endfunction()

# At least one job, at most one per core.
macro(qiv_pool_clamp var cores)
  if(${var} LESS 1)
    set(${var} 1)
  elseif(${var} GREATER ${cores})
    set(${var} ${cores})
  endif()
endmacro()
