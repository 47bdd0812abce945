# torv_add_test(NAME name SOURCES ... LIBS ... [LABELS label...])
# One GoogleTest executable; each test case becomes a CTest test labelled "unit" and the labels
# given. Tests labelled "concurrency" are the ones the ThreadSanitizer build runs.
function(torv_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT 300 ENVIRONMENT "TORV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  # gtest_discover_tests splits a list-valued property into separate arguments, so the labels
  # are set from a file that CTest reads after the discovered tests.
  set(labels unit ${T_LABELS})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_file} "set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
