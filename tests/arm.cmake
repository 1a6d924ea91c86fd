# A fixed scene through the C interface: the host and the target must print
# the same digest of all callback events, the one kept in scenario.digest.
# After a deliberate change of the tracker's behaviour, renew it from a host
# build, from the source tree: BUILD/tests/pelmora_scenario > tests/arm/scenario.digest
add_executable(pelmora_scenario ${CMAKE_CURRENT_SOURCE_DIR}/arm/scenario.c)
target_link_libraries(pelmora_scenario PRIVATE pelmora)
set_target_properties(pelmora_scenario PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_test(NAME scenario_digest
  COMMAND pelmora_scenario --expect ${CMAKE_CURRENT_SOURCE_DIR}/arm/scenario.digest)
