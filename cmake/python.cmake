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
# find_package(Python3) in the other parts takes the same one.
if(IS_ABSOLUTE "${TOLVANE_PYTHON}")
  set(Python3_EXECUTABLE ${TOLVANE_PYTHON} CACHE FILEPATH "Python interpreter" FORCE)
elseif(Python3_EXECUTABLE AND NOT EXISTS "${Python3_EXECUTABLE}")
  unset(Python3_EXECUTABLE CACHE)  # a virtual environment that is gone
endif()
message(STATUS "Python for the test servers: ${TOLVANE_PYTHON}")
