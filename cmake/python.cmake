# The python interpreter of the local test servers, their self-test and the independent
# client.  scripts/install-deps makes a virtual environment in build/pyenv when the
# machine's python3 lacks moto, boto3 or botocore; when it is there, it is used, else
# python3 from PATH.  -DTOLVANE_PYTHON=... chooses another one.
set(TOLVANE_PYTHON_ENV ${CMAKE_SOURCE_DIR}/build/pyenv/bin/python3)
if(NOT TOLVANE_PYTHON)
  if(EXISTS ${TOLVANE_PYTHON_ENV})
    set(TOLVANE_PYTHON ${TOLVANE_PYTHON_ENV})
  else()
    set(TOLVANE_PYTHON python3)
  endif()
endif()
if(IS_ABSOLUTE "${TOLVANE_PYTHON}" AND NOT Python3_EXECUTABLE)
  set(Python3_EXECUTABLE ${TOLVANE_PYTHON})  # for find_package(Python3) in other parts
endif()
message(STATUS "Python for the test servers: ${TOLVANE_PYTHON}")
