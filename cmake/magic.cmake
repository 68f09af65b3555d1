# Content type detection: the static libmagic plus the compiled database that
# matches it, assembled into publishcore, so the database format always fits
# the library and nothing is read from disk at run time.

set(PUBLISH_MAGIC_DATABASE /usr/lib/file/magic.mgc CACHE FILEPATH
    "Compiled magic database carried inside the executable")
if(NOT EXISTS "${PUBLISH_MAGIC_DATABASE}")
  message(FATAL_ERROR "No compiled magic database at ${PUBLISH_MAGIC_DATABASE} (Debian: libmagic-mgc)")
endif()

find_library(MAGIC_STATIC_LIBRARY NAMES libmagic.a REQUIRED)
find_path(MAGIC_INCLUDE_DIR NAMES magic.h REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)

enable_language(ASM)
set(PUBLISH_MAGIC_ASM ${CMAKE_SOURCE_DIR}/tool/local/magic_database.S)
set_source_files_properties(${PUBLISH_MAGIC_ASM} PROPERTIES
  COMPILE_DEFINITIONS "MAGIC_DATABASE_PATH=\"${PUBLISH_MAGIC_DATABASE}\""
  OBJECT_DEPENDS "${PUBLISH_MAGIC_DATABASE}")
target_sources(publishcore PRIVATE ${PUBLISH_MAGIC_ASM})
target_include_directories(publishcore PUBLIC ${MAGIC_INCLUDE_DIR})
# libmagic.a reads compressed files itself, hence the compression libraries.
target_link_libraries(publishcore PUBLIC ${MAGIC_STATIC_LIBRARY}
                      LibLZMA::LibLZMA BZip2::BZip2 ZLIB::ZLIB)
