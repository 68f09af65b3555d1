# Self-test of the local test servers (tests/s3server/), independent of the library.
# COST: its seconds times ten, as the costs in tests/CMakeLists.txt (it is the longest).
# It runs on the interpreter the test fixture runs (cmake/python.cmake).
if(TOLVANE_TESTS)
  enable_testing()
  add_test(NAME s3server_selftest
           COMMAND ${TOLVANE_PYTHON} -W ignore::ResourceWarning ${CMAKE_SOURCE_DIR}/tests/s3server/selftest.py)
  set_tests_properties(s3server_selftest PROPERTIES TIMEOUT 300 COST 100
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
