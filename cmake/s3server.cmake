# Self-test of the local test servers (tests/s3server/), independent of the library: both
# modules in one interpreter, whose servers are forks of one launcher (moto imported once).
# COST: its seconds times ten, as the costs in tests/CMakeLists.txt (it is the longest).
# It runs on the interpreter the test fixture runs (cmake/python.cmake).
if(TOLVANE_TESTS)
  enable_testing()
  add_test(NAME s3server_selftest
           COMMAND ${TOLVANE_PYTHON} -W ignore::ResourceWarning -m unittest selftest selftest_sigv4
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/s3server)
  set_tests_properties(s3server_selftest PROPERTIES TIMEOUT 300 COST 60
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
