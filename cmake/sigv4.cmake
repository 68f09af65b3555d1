# Signature version 4: the signing suite (tests/signing-v4/*) against
# botocore's signers, and the local test server's version 4 check.
if(TOLVANE_TESTS)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME signing-v4.botocore
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/signing-v4/check_botocore.py)
  add_test(NAME s3server_selftest_sigv4
           COMMAND ${TOLVANE_PYTHON} -W ignore::ResourceWarning ${CMAKE_SOURCE_DIR}/tests/s3server/selftest_sigv4.py)
  set_tests_properties(s3server_selftest_sigv4 PROPERTIES TIMEOUT 300 COST 35
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
