include(${CMAKE_CURRENT_LIST_DIR}/../window/discover.cmake)  # suites named *Display also carry "display"
