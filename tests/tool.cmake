# The command-line tool: its pieces directly, and the built executable run as
# a child process on the demo scene, a real video and bad input.
if(TARGET pelmora-track)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  file(GLOB tool_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tool/*.cpp)
  add_executable(test_tool ${tool_test_sources})
  target_link_libraries(test_tool PRIVATE pelmora_track_core nlohmann_json::nlohmann_json
    GTest::gtest GTest::gtest_main Threads::Threads)
  # The build tree: a test that runs the tool as another user copies the
  # libraries the tool loads from here.
  target_compile_definitions(test_tool PRIVATE PELMORA_TRACK_EXE="$<TARGET_FILE:pelmora-track>"
    PELMORA_BUILD_ROOT="${PROJECT_BINARY_DIR}")
  add_dependencies(test_tool pelmora-track)
  # One CTest entry per case: the cases run the tool as a child process and
  # spread over the cores under ctest -j.
  include(GoogleTest)
  gtest_discover_tests(test_tool DISCOVERY_MODE PRE_TEST TEST_PREFIX "tool.")
  # The HTML report in headless Chromium (exit 77, skipped, without it).
  add_test(NAME tool.report_browser COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/report/browser_test.py
    --tool $<TARGET_FILE:pelmora-track>)
  set_tests_properties(tool.report_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
