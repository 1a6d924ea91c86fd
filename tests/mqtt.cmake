# pelmora-track --mqtt against a real mosquitto broker (Debian's, started by
# each test on 127.0.0.1 with free ports), through python3-paho-mqtt.
if(TARGET pelmora-track)
  set(mqtt_tests
    test_messages_are_the_runs_json_lines test_prefix_camera_and_qos_zero test_broker_down_for_the_whole_run
    test_a_signal_cuts_the_flush_short test_two_runs_with_one_client_id test_longest_names_are_delivered
    test_queue_bound_drops_the_oldest test_sigkill_leaves_offline test_bad_names_and_urls_exit_2_and_send_nothing
    test_tls_and_credentials test_live_run_across_a_broker_restart test_example_listener_prints_the_events)
  foreach(case ${mqtt_tests})
    add_test(NAME mqtt.${case}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
        ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_mqtt.py::${case})
    set_tests_properties(mqtt.${case} PROPERTIES TIMEOUT 180
      ENVIRONMENT "PELMORA_TRACK=$<TARGET_FILE:pelmora-track>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
