# One place for the warning set, applied per target so third-party code is untouched.
function(kp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(KP_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
