# Installation (cmake --install build [--prefix DIR]): tolvane.h, the static and
# the shared library, publish, tolvane.pc for pkg-config and the CMake package
# (find_package(tolvane): tolvane::tolvane, the shared library, and
# tolvane::static). Nothing is written outside the prefix: the package and
# tolvane.pc find the rest relative to where they are.
if(TOLVANE_FUZZ)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)
set_target_properties(tolvane PROPERTIES EXPORT_NAME static)
set_target_properties(tolvane_shared PROPERTIES EXPORT_NAME tolvane)
install(TARGETS tolvane tolvane_shared EXPORT tolvane-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/inc/tolvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT tolvane-targets NAMESPACE tolvane:: DESTINATION ${TOLVANE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tolvane-config.cmake.in
  ${CMAKE_BINARY_DIR}/tolvane-config.cmake INSTALL_DESTINATION ${TOLVANE_PACKAGE_DIR})
# A program built for one major version cannot run with another.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tolvane-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tolvane-config.cmake
              ${CMAKE_BINARY_DIR}/tolvane-config-version.cmake
        DESTINATION ${TOLVANE_PACKAGE_DIR})

# A C program linking the static library also needs the C++ run-time
# libraries (libstdc++, libm): those the C++ compiler links and the C one does not.
set(TOLVANE_PC_CXX_LIBS)
foreach(lib ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES)
    target_link_libraries(tolvane INTERFACE $<INSTALL_INTERFACE:${lib}>)
    string(APPEND TOLVANE_PC_CXX_LIBS " -l${lib}")
  endif()
endforeach()

# tolvane.pc: the prefix is found from the file's own place, so that an install
# with cmake --install --prefix elsewhere is right too.
file(RELATIVE_PATH TOLVANE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TOLVANE_PC_TO_PREFIX "${TOLVANE_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/tolvane.pc.in ${CMAKE_BINARY_DIR}/tolvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tolvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TOLVANE_TESTS)
  enable_testing()
  # Exactly the public calls leave the libraries (tests/check_interface.sh).
  add_test(NAME interface.exports
           COMMAND ${CMAKE_SOURCE_DIR}/tests/check_interface.sh exports ${CMAKE_C_COMPILER}
                   ${CMAKE_SOURCE_DIR}/inc/tolvane.h $<TARGET_FILE:tolvane_shared>
                   $<TARGET_FILE:tolvane>)
  # doc/api.md has an entry for every public call and names none that is not.
  add_test(NAME interface.doc
           COMMAND ${CMAKE_SOURCE_DIR}/tests/check_interface.sh doc ${CMAKE_C_COMPILER}
                   ${CMAKE_SOURCE_DIR}/inc/tolvane.h ${CMAKE_SOURCE_DIR}/doc/api.md)

  # A C program built against the header runs with the shared library of the same version.
  add_executable(test_library_version ${CMAKE_SOURCE_DIR}/tests/library_version.c)
  set_target_properties(test_library_version PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                        C_EXTENSIONS OFF)
  target_compile_options(test_library_version PRIVATE -pedantic-errors)
  target_link_libraries(test_library_version PRIVATE tolvane_shared)
  add_test(NAME library_version COMMAND test_library_version)
endif()
