# The command-line tool: its pieces directly, and the built executable run as
# a child process on the demo scene, a real video and bad input.
if(TARGET pelmora-track)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  file(GLOB tool_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tool/*.cpp)
  add_executable(test_tool ${tool_test_sources})
  # The store's tests open its SQLite files on connections of their own.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  target_link_libraries(test_tool PRIVATE pelmora_track_core nlohmann_json::nlohmann_json
    GTest::gtest GTest::gtest_main Threads::Threads PkgConfig::TEST_SQLITE3)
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

# Live inputs against real servers on 127.0.0.1 (GStreamer's RTSP server,
# HTTP MJPEG, a silent TCP server, standard input), one CTest entry per case
# so that they run side by side.
if(TARGET pelmora-track)
  set(live_cases
    sigint_ends_the_run_with_whole_lines_and_status_0
    rtsp_over_udp_and_tcp
    server_restart_reconnects_and_times_show_the_outage
    gives_up_after_the_reconnect_attempts_once_the_stream_has_run
    silent_server_stalls_and_never_hangs
    server_that_stops_sending_mid_stream_is_a_stall
    refused_port_retries_with_backoff_and_sigint_ends_it_at_once
    unknown_path_says_so
    password_is_never_echoed
    password_in_the_query_is_never_echoed
    slow_tracker_skips_frames_and_keeps_latency_bounded
    every_frame_queue_overflow_is_said_and_counted
    short_outage_keeps_the_tracks
    new_frame_size_ends_the_tracks_and_goes_on
    http_mjpeg_camera
    standard_input_reads_to_its_end
    sighup_reopens_the_events_file
    memory_stays_flat_over_a_long_run
    config_file_gives_the_options
    smaller_picture_is_reopened_at_its_size
    picture_cut_off_by_a_stall_is_never_tracked
    frames_the_settings_refuse_end_the_run_with_status_2
    standard_input_that_is_no_stream_says_why
    upper_case_scheme_is_a_live_url
    h264_on_standard_input_goes_on_at_a_new_size)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/live)
  foreach(case ${live_cases})
    add_test(NAME live.${case}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp=${CMAKE_CURRENT_BINARY_DIR}/live/${case}
        ${CMAKE_CURRENT_SOURCE_DIR}/live/live_test.py::test_${case}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/live)
    set_tests_properties(live.${case} PROPERTIES TIMEOUT 240
      ENVIRONMENT "PELMORA_TRACK=$<TARGET_FILE:pelmora-track>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
  # A bounded number of frames, however long a loaded machine takes for them.
  set_tests_properties(live.memory_stays_flat_over_a_long_run PROPERTIES TIMEOUT 1800)
endif()

# The systemd template unit of the pelmora-tools package.
if(TARGET pelmora-track)
  add_test(NAME live.systemd_unit COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/live/check_unit.sh
    ${PROJECT_SOURCE_DIR}/debian/pelmora-tools.pelmora-track@.service $<TARGET_FILE:pelmora-track>)
  set_tests_properties(live.systemd_unit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
