# Installation: headers, libraries, pkg-config and the CMake package, used by
# a C host built from outside the tree. Skipped under sanitizers (the host
# would need the runtime) and when cross-compiling.
#
# One install into a prefix in the build folder (the fixture install) serves
# every test of the installed tree: this one, python_install and
# gst.inspect_install. The tests only read it.
if(NOT CMAKE_CROSSCOMPILING)
  set(PELMORA_TEST_PREFIX ${PROJECT_BINARY_DIR}/test-install CACHE INTERNAL "The install tests' prefix")
  add_test(NAME install_prefix
    COMMAND sh -c "rm -rf \"$1\" && \"$2\" --install \"$3\" --prefix \"$1\" >/dev/null"
      sh ${PELMORA_TEST_PREFIX} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
  add_test(NAME install_prefix_remove COMMAND ${CMAKE_COMMAND} -E rm -rf ${PELMORA_TEST_PREFIX})
  set_tests_properties(install_prefix PROPERTIES FIXTURES_SETUP install LABELS install)
  set_tests_properties(install_prefix_remove PROPERTIES FIXTURES_CLEANUP install LABELS install)
endif()
if(NOT PELMORA_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install_and_link
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${PELMORA_TEST_PREFIX} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_and_link PROPERTIES LABELS install FIXTURES_REQUIRED install)
endif()

# Two builds of the libraries from copies of the tree in different folders
# install the same bytes (no build path from __FILE__, debug information or
# run paths).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME reproducible_libraries
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install/check_reproducible.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(reproducible_libraries PROPERTIES LABELS install)
endif()
