# libFuzzer targets (fuzz/fuzz_*.cpp), built only with -DTOLVANE_FUZZ=ON and
# clang, in a build directory of their own (scripts/fuzz uses build-fuzz).
# The library code they reach is instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer, which abort on any report.
option(TOLVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(TOLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(TOLVANE_TESTS)
    message(FATAL_ERROR "TOLVANE_FUZZ builds only the fuzz targets: add -DTOLVANE_TESTS=OFF")
  endif()

  set(FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
  foreach(lib tolvane publishcore)
    target_compile_options(${lib} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link ${FUZZ_SANITIZE}>)
  endforeach()
  # The tool and the shared library are not part of this build.
  set_target_properties(publish tolvane_shared PROPERTIES EXCLUDE_FROM_ALL ON)

  file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  foreach(src ${FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${FUZZ_SANITIZE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${FUZZ_SANITIZE})
    target_link_libraries(${name} PRIVATE publishcore tolvane)
  endforeach()
endif()
