# Cross-check of the signing suite (tests/signing/*) against botocore's signer.
if(TOLVANE_TESTS)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME signing.botocore
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/signing/check_botocore.py)
endif()
