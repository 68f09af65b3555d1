# Signature version 4: the signing suite (tests/signing-v4/*) against
# botocore's signers.  The local test server's version 4 check
# (tests/s3server/selftest_sigv4.py) runs in s3server_selftest.
if(TOLVANE_TESTS)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME signing-v4.botocore
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/signing-v4/check_botocore.py)
endif()
