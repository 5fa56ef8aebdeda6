# kp_add_subdirs([EXCEPT dir...]): add every direct subdirectory that has a CMakeLists.txt, so that
# subsystems can be added without editing a shared list.
# The glob is re-checked at every build (CONFIGURE_DEPENDS), so a CMakeLists.txt that
# appears in a new or an existing folder re-runs the configure step by itself.
function(kp_add_subdirs)
  cmake_parse_arguments(D "" "" "EXCEPT" ${ARGN})
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(child ${list_file} DIRECTORY)
    if(NOT child IN_LIST D_EXCEPT)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kp_add_test(NAME name LABELS unit|e2e|gui|cups SOURCES ... LIBS ... [TIMEOUT s] [COST n])
# The one way to register tests: one gtest executable named <area>_<what>_test, discovered
# test by test, labelled for ctest -L. Every test links the test-support library
# (tests/support: byte helpers, child processes, clock-only world, scripted panel peer)
# and reuses its precompiled GoogleTest header. Each source is recorded, so that the
# configure step can name any test file that no target builds (kp_check_test_sources).
function(kp_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kp_warnings(${T_NAME})
  kp_test_code_options(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kp_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  foreach(src ${T_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY KP_TEST_SOURCES ${abs})
  endforeach()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Qt's targets compile with -fPIC, which a header precompiled with -fPIE does not fit.
  if(KP_PCH AND NOT "gui" IN_LIST T_LABELS)
    target_precompile_headers(${T_NAME} REUSE_FROM kp_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # ctest -j starts the costliest tests first. A fresh build has no timings of its own yet,
  # so the tests that wait on whole programs, windows or a cupsd say so, and a test that
  # runs long on its own (a real line at its real speed) gives its COST: started last, it
  # would leave the other slot idle at the end of the run.
  if(NOT T_COST)
    set(T_COST 1)
    foreach(slow e2e gui cups)
      if(slow IN_LIST T_LABELS)
        set(T_COST 4)
      endif()
    endforeach()
  endif()
  # No test may reach the machine's own CUPS scheduler (the Linux world's spooler asks the
  # default server for its queues): the default server of every test is a socket that
  # never exists; a test that wants CUPS starts a private cupsd and names it.
  set(env CUPS_SERVER=${PROJECT_BINARY_DIR}/no-cupsd-for-tests.sock)
  if("gui" IN_LIST T_LABELS)
    # Qt on the offscreen platform; Chromium (Qt WebEngine) refuses to start as root
    # with its sandbox on, and tests and CI run as root.
    list(APPEND env QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests(PROPERTIES) loses list values (two labels, two variables), so
  # the properties are set by a ctest script of our own, included after the discovered
  # list (<target>_TESTS) has been read.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${props_file}
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS [==[${T_LABELS}]==] TIMEOUT ${T_TIMEOUT} COST ${T_COST})\n")
  file(APPEND ${props_file}
    "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT [==[${env}]==])\n")
  file(APPEND ${props_file} "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# kp_skip_tests(SOURCES ...): test files of a part this configuration does not build (the
# Qt tests without KP_BUILD_GUI); counted as known by kp_check_test_sources.
function(kp_skip_tests)
  cmake_parse_arguments(S "" "" "SOURCES" ${ARGN})
  foreach(src ${S_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY KP_TEST_SOURCES ${abs})
  endforeach()
endfunction()

# Compile options of test code (the tests and their precompiled header, which must agree).
# Outside Debug, test code is built without optimisation (-O0): the code under test keeps
# its optimisation (it is in the libraries), while the tests' own code, mostly GoogleTest's
# macros, needs none; with clang the whole build then takes about 15 % less processor
# time than at -Og, and the tests run as fast. Its debug information is line tables only
# (-g1): backtraces and breakpoints by line still work, and the compile is lighter than
# with full debug information (the libraries keep theirs).
function(kp_test_code_options target)
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O0;-g1>")
endfunction()

# Called once after tests/ was added: every *_test.cpp under tests/ must be in a target.
function(kp_check_test_sources)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  get_property(registered GLOBAL PROPERTY KP_TEST_SOURCES)
  set(missing "")
  foreach(f ${all})
    if(NOT f IN_LIST registered)
      list(APPEND missing ${f})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Test files that no kp_add_test builds:\n  ${text}")
  endif()
endfunction()

# kp_add_benchmark(NAME name SOURCES ... LIBS ... [ARGS ...] [OWN_MAIN] [PLAIN])
# A benchmark executable, run by `make bench` (the run-benchmarks target).
# By default it links Google Benchmark with its main(); OWN_MAIN links Google Benchmark
# without main(); PLAIN links neither (a small driver of our own that prints its ratios).
# Every benchmark writes build/<preset>/bench-results/<name>.json: Google Benchmark its
# own, the others (and the targets of an OWN_MAIN one, as <name>.targets.json) through
# bench/support/bench_report.h, which prints each figure against its target.
function(kp_add_benchmark)
  cmake_parse_arguments(B "OWN_MAIN;PLAIN" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT KP_BUILD_BENCH)
    return()
  endif()
  # Built by `make bench` (and CI's bench step), not by every build: a cold `make test`
  # does not pay for them.
  add_executable(${B_NAME} EXCLUDE_FROM_ALL ${B_SOURCES})
  kp_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench/support)
  set(args ${B_ARGS})
  if(NOT B_PLAIN)
    target_link_libraries(${B_NAME} PRIVATE benchmark::benchmark)
    if(NOT B_OWN_MAIN)
      target_link_libraries(${B_NAME} PRIVATE benchmark::benchmark_main)
    endif()
    list(APPEND args --benchmark_out=${PROJECT_BINARY_DIR}/bench-results/${B_NAME}.json
                     --benchmark_out_format=json)
  endif()
  set_property(GLOBAL APPEND PROPERTY KP_BENCHMARKS ${B_NAME})
  set_property(GLOBAL PROPERTY KP_BENCHMARK_ARGS_${B_NAME} "${args}")
endfunction()

# Called once from the top level after bench/ was added: one target that runs them all to
# their end (run-benchmarks, `make bench`), and one that also fails on a missed target
# (bench-check, `make bench-check`).
function(kp_add_benchmark_runner)
  get_property(benches GLOBAL PROPERTY KP_BENCHMARKS)
  set(list "")
  foreach(b ${benches})
    get_property(args GLOBAL PROPERTY KP_BENCHMARK_ARGS_${b})
    set(line "${b}\t$<TARGET_FILE:${b}>")
    foreach(a ${args})
      string(APPEND line "\t${a}")
    endforeach()
    string(APPEND list "${line}\n")
  endforeach()
  set(list_file ${PROJECT_BINARY_DIR}/bench-list.txt)
  file(GENERATE OUTPUT ${list_file} CONTENT "${list}")
  set(runner ${PROJECT_SOURCE_DIR}/bench/run-benchmarks.sh ${list_file} ${PROJECT_BINARY_DIR}/bench-results)
  # `benchmarks` builds them all without running them (CI: they must keep compiling).
  add_custom_target(benchmarks)
  if(benches)
    add_dependencies(benchmarks ${benches})
  endif()
  add_custom_target(run-benchmarks COMMAND ${runner}
    DEPENDS ${benches}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    USES_TERMINAL VERBATIM
    COMMENT "Running the benchmarks")
  add_custom_target(bench-check COMMAND ${runner} --check
    DEPENDS ${benches}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    USES_TERMINAL VERBATIM
    COMMENT "Running the benchmarks; a missed target fails")
endfunction()

# kp_add_fuzzer(NAME name SOURCES ... LIBS ... [CORPUS seed-dir] [DICT file] [RUNS n])
# A libFuzzer target (LLVMFuzzerTestOneInput), built only when KP_BUILD_FUZZ is on
# (the fuzz preset: clang, -fsanitize=fuzzer-no-link,address on all code). The target
# itself links -fsanitize=fuzzer. Each fuzzer is also a ctest test (label fuzz) that
# runs it briefly: seed corpus from CORPUS (default fuzz/corpus/<name> when it exists),
# new inputs go to build/<preset>/fuzz-corpus/<name>, never into the source tree.
function(kp_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT KP_BUILD_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  kp_warnings(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  if(NOT F_CORPUS AND IS_DIRECTORY ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
    set(F_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  set(work ${PROJECT_BINARY_DIR}/fuzz-corpus/${F_NAME})
  file(MAKE_DIRECTORY ${work})
  set(args -runs=${F_RUNS} -max_total_time=30 -timeout=10 -rss_limit_mb=2048)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  add_test(NAME fuzz.${F_NAME} COMMAND ${F_NAME} ${args} ${work} ${F_CORPUS})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
