# The motion model per frame at 1080p, 720p and 480p, against MOG2.
add_executable(pelmora-bench-motion ${CMAKE_CURRENT_LIST_DIR}/motion_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_count.cpp)
target_link_libraries(pelmora-bench-motion PRIVATE pelmora_motion pelmora_platform ${OpenCV_LIBS} Threads::Threads)
target_include_directories(pelmora-bench-motion SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_include_directories(pelmora-bench-motion PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/platform)
if(PELMORA_SANITIZE)
  target_compile_definitions(pelmora-bench-motion PRIVATE PELMORA_BENCH_NO_INTERPOSER)
endif()
