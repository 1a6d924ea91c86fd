# Installation: headers, libraries, pkg-config and the CMake package, used by
# a C host built from outside the tree. Skipped under sanitizers (the host
# would need the runtime) and when cross-compiling.
if(NOT PELMORA_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install_and_link
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_and_link PROPERTIES LABELS install)
endif()
