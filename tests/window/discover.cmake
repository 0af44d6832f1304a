# Suites named *Display show windows on an X server the test starts: they also carry "display".
gtest_discover_tests(test_${area} TEST_FILTER "-*Display.*"
  PROPERTIES LABELS ${area} ENVIRONMENT "${TORVEL_TEST_ENV}"
  DISCOVERY_TIMEOUT 60)
gtest_discover_tests(test_${area} TEST_FILTER "*Display.*" TEST_LIST ${area}_display_tests
  PROPERTIES ENVIRONMENT "${TORVEL_TEST_ENV}"
  DISCOVERY_TIMEOUT 60)
# Runs after the discovered tests are defined (the list exists only then); a label list cannot
# pass through PROPERTIES above.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${area}_display_labels.cmake"
  "set_tests_properties(\${${area}_display_tests} PROPERTIES LABELS \"${area};display\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${area}_display_labels.cmake")
