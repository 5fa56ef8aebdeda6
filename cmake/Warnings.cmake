# One place for the warning set, applied per target so third-party code is untouched.
#
# With clang (the default preset), the compile itself runs clang's thread-safety analysis
# over the lock annotations (platform/thread_annotations.h): a member read or written
# without the lock that guards it, or a function called without the lock it requires, fails
# the build. GCC builds (the sanitizer presets) see empty annotation macros.
function(kp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
  endif()
  if(KP_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
