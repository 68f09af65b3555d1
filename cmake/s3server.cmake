# Self-test of the local test servers (tests/s3server/), independent of the library.
# python3 is taken from PATH when the test runs, as the test fixture does.
if(TOLVANE_TESTS)
  enable_testing()
  add_test(NAME s3server_selftest
           COMMAND python3 -W ignore::ResourceWarning ${CMAKE_SOURCE_DIR}/tests/s3server/selftest.py)
  set_tests_properties(s3server_selftest PROPERTIES TIMEOUT 300 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
