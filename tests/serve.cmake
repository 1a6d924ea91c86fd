# pelmora-serve against real cameras (GStreamer's RTSP server on 127.0.0.1),
# its HTTP API, metrics and state file, and a real Prometheus scraping it;
# one CTest entry per case so that they run side by side.
if(TARGET pelmora-serve)
  set(serve_cases
    api_agrees_with_the_events_files
    cameras_added_replaced_and_removed_while_others_run
    bad_requests_change_nothing
    changes_without_a_token_are_refused
    changes_go_to_the_service_managers_state_folder
    bad_config_files_are_refused_naming_key_and_line
    camera_defaults_are_the_tools
    prometheus_scrapes_the_metrics
    the_page_and_snapshots_show_every_camera)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/serve)
  foreach(case ${serve_cases})
    add_test(NAME serve.${case}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp=${CMAKE_CURRENT_BINARY_DIR}/serve/${case}
        ${CMAKE_CURRENT_SOURCE_DIR}/serve/serve_test.py::test_${case}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/serve)
    set_tests_properties(serve.${case} PROPERTIES TIMEOUT 300
      ENVIRONMENT "PELMORA_SERVE=$<TARGET_FILE:pelmora-serve>;PELMORA_TRACK=$<TARGET_FILE:pelmora-track>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()

# The systemd unit of pelmora-serve in the pelmora-tools package.
if(TARGET pelmora-serve)
  add_test(NAME serve.systemd_unit COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/serve/check_unit.sh
    ${PROJECT_SOURCE_DIR}/debian/pelmora-tools.pelmora-serve.service $<TARGET_FILE:pelmora-serve>)
  set_tests_properties(serve.systemd_unit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
