# torv_add_test(NAME name SOURCES ... LIBS ... [LABELS label...])
# One GoogleTest executable; each test case becomes a CTest test. Tests labelled
# "concurrency" are the ones the ThreadSanitizer build runs.
function(torv_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(labels unit ${T_LABELS})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300
               ENVIRONMENT "TORV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
