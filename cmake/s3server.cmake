# Self-test of the local test servers (tests/s3server/), independent of the library.
if(TOLVANE_TESTS)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    enable_testing()
    add_test(NAME s3server_selftest
             COMMAND ${Python3_EXECUTABLE} -W ignore::ResourceWarning
                     ${CMAKE_SOURCE_DIR}/tests/s3server/selftest.py)
    set_tests_properties(s3server_selftest PROPERTIES TIMEOUT 300
                         ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endif()
endif()
