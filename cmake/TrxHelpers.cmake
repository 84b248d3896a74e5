# trx_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADS] [LABELS <labels...>])
# One GoogleTest executable; its cases are discovered as separate CTest tests.
# THREADS marks tests that exercise several threads: the ThreadSanitizer run picks them by label.
function(trx_add_test name)
  if(NOT TRX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TRX_ONLY_THREAD_TESTS AND NOT T_THREADS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${T_LABELS})
  if(T_THREADS)
    list(APPEND labels threads)
  endif()
  set(properties TIMEOUT 120)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# trx_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [SECONDS <n>])
# Built only in the fuzz preset (clang, libFuzzer). Each target also becomes one CTest test
# that fuzzes for a bounded time, so CI runs every fuzzer briefly.
function(trx_add_fuzzer name)
  if(NOT TRX_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  # A fixed seed makes the CI run try the same inputs each time (a slower machine tries fewer),
  # so a red run always reproduces; fuzz by hand without it to explore.
  set(args -seed=1 -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus})
  if(EXISTS ${seeds})
    list(APPEND args ${seeds})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  # Libraries we feed (libarchive) ask for huge buffers on forged sizes and handle the null
  # answer; let malloc fail as it does in production instead of aborting.
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${F_SECONDS}0
    ENVIRONMENT "ASAN_OPTIONS=allocator_may_return_null=1")
endfunction()
