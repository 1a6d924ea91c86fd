# Robustness: extreme parameters and inputs and a short soak on the real
# platform; out-of-memory sweeps of many-blob scenes on the recording double,
# and of the whole process under a preloaded failing allocator; the fuzz
# targets replaying their seed corpora; and the soak program that
# `make soak` runs.
add_executable(test_robust ${CMAKE_CURRENT_SOURCE_DIR}/robust/extremes_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/robust/soak_test.cpp)
target_include_directories(test_robust PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support
  ${CMAKE_CURRENT_SOURCE_DIR}/robust ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(test_robust PRIVATE pelmora GTest::gtest GTest::gtest_main Threads::Threads)
if(PELMORA_SANITIZE)
  # The sanitizers' allocator keeps no heap count: shorter soak, no heap check.
  target_compile_definitions(test_robust PRIVATE PELMORA_SANITIZED=1 PELMORA_SOAK_DEFAULT_FRAMES=3000)
elseif(CMAKE_CROSSCOMPILING)
  # Under emulation: long enough to pass frame 10 000 and compare.
  target_compile_definitions(test_robust PRIVATE PELMORA_SOAK_DEFAULT_FRAMES=12000)
endif()
add_test(NAME test_robust COMMAND test_robust)

add_executable(pelmora_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.cpp)
target_include_directories(pelmora_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/robust)
target_link_libraries(pelmora_soak PRIVATE pelmora)

# The stages on the recording double, like test_double, and association
# wrapped as well so that a test knows which allocations it makes.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(test_robust_oom ${CMAKE_CURRENT_SOURCE_DIR}/robust/oom_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/double/platform_double.cpp)
  target_include_directories(test_robust_oom PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(test_robust_oom PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  pelmora_on_double(test_robust_oom _Z15associate_blobsP7trackerP9blob_listS2_)
  add_test(NAME test_robust_oom COMMAND test_robust_oom)

  # The image library compiled in, with malloc, calloc, realloc and free
  # wrapped for all of it and for the tracker's stages: allocations inside
  # the platform fail too.
  add_executable(test_robust_alloc ${CMAKE_CURRENT_SOURCE_DIR}/robust/platform_oom_test.cpp
    ${PELMORA_PLATFORM_SOURCES})
  target_include_directories(test_robust_alloc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(test_robust_alloc PRIVATE pelmora_core GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(test_robust_alloc PROPERTIES CXX_VISIBILITY_PRESET default)
  foreach(sym malloc calloc realloc free)
    target_link_options(test_robust_alloc PRIVATE "LINKER:--wrap=${sym}")
  endforeach()
  add_test(NAME test_robust_alloc COMMAND test_robust_alloc)

  # Each fuzz target over its seeds, without libFuzzer: what the fuzzer once
  # found stays fixed under any compiler and the sanitizer build.
  set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
  add_executable(fuzz_replay_tracker ${fuzz_dir}/fuzz_tracker.cpp ${fuzz_dir}/replay_main.cpp)
  target_link_libraries(fuzz_replay_tracker PRIVATE pelmora_core pelmora_platform)
  add_executable(fuzz_replay_platform ${fuzz_dir}/fuzz_platform.cpp ${fuzz_dir}/replay_main.cpp)
  target_link_libraries(fuzz_replay_platform PRIVATE pelmora_platform)
  add_test(NAME fuzz_replay_tracker COMMAND fuzz_replay_tracker ${fuzz_dir}/corpus/fuzz_tracker)
  add_test(NAME fuzz_replay_platform COMMAND fuzz_replay_platform ${fuzz_dir}/corpus/fuzz_platform)
  if(TARGET pelmora_track_core)
    add_executable(fuzz_replay_mask_io ${fuzz_dir}/fuzz_mask_io.cpp ${fuzz_dir}/replay_main.cpp)
    target_link_libraries(fuzz_replay_mask_io PRIVATE pelmora_track_core)
    add_test(NAME fuzz_replay_mask_io COMMAND fuzz_replay_mask_io ${fuzz_dir}/corpus/fuzz_mask_io)
  endif()
endif()

# Every allocation of a two-tracker, two-thread scene failing in turn, as the
# whole process sees them: the failing allocator is preloaded, so the C and
# C++ runtimes' allocations for the library fail too. Not under the
# sanitizers: their runtime replaces malloc itself and must be the first
# object of the process, so nothing can be interposed ahead of it. Not on
# the cross build: the preload would reach the emulator, not the test.
if(NOT CMAKE_CROSSCOMPILING AND NOT PELMORA_SANITIZE)
  add_library(pelmora_failalloc SHARED ${CMAKE_CURRENT_SOURCE_DIR}/robust/failalloc.c)
  set_target_properties(pelmora_failalloc PROPERTIES C_VISIBILITY_PRESET default)
  target_link_libraries(pelmora_failalloc PRIVATE Threads::Threads)
  add_executable(test_robust_interposer ${CMAKE_CURRENT_SOURCE_DIR}/robust/interposer_test.cpp)
  target_include_directories(test_robust_interposer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support
    ${CMAKE_CURRENT_SOURCE_DIR}/robust ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_robust_interposer PRIVATE pelmora GTest::gtest GTest::gtest_main
    Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(test_robust_interposer pelmora_failalloc)
  add_test(NAME test_robust_interposer COMMAND test_robust_interposer)
  set_tests_properties(test_robust_interposer PROPERTIES
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:pelmora_failalloc>")

  # The image library loaded late, with dlopen, as plug-in hosts load it: the
  # test must not link it.
  add_executable(test_robust_interposer_dlopen ${CMAKE_CURRENT_SOURCE_DIR}/robust/interposer_dlopen_test.cpp)
  target_include_directories(test_robust_interposer_dlopen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/robust
    ${PROJECT_SOURCE_DIR}/platform)
  target_compile_definitions(test_robust_interposer_dlopen PRIVATE
    PELMORA_PLATFORM_FILE="$<TARGET_FILE:pelmora_platform>")
  target_link_libraries(test_robust_interposer_dlopen PRIVATE GTest::gtest GTest::gtest_main
    Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(test_robust_interposer_dlopen pelmora_platform pelmora_failalloc)
  add_test(NAME test_robust_interposer_dlopen COMMAND test_robust_interposer_dlopen)
  set_tests_properties(test_robust_interposer_dlopen PROPERTIES
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:pelmora_failalloc>")
endif()
