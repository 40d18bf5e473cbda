# `make package`: a Debian package of what `cmake --install` puts in place (the program, its
# manual page, desktop entry and icons, and the changelog and copyright Debian asks for), with
# the runtime dependencies computed by dpkg-shlibdeps.
set(TARNEL_DEFAULT_MAINTAINER "Quorvane Team <packages@quorvane.com>")
set(TARNEL_PACKAGE_MAINTAINER "${TARNEL_DEFAULT_MAINTAINER}"
    CACHE STRING "Maintainer field of the package and signer of its changelog: Name <address>")
# Build folders configured before the field had an address keep that default in their cache.
if(TARNEL_PACKAGE_MAINTAINER STREQUAL "Quorvane Team")
  set_property(CACHE TARNEL_PACKAGE_MAINTAINER PROPERTY VALUE "${TARNEL_DEFAULT_MAINTAINER}")
endif()
if(NOT TARNEL_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "TARNEL_PACKAGE_MAINTAINER must read \"Name <address>\", not "
                      "\"${TARNEL_PACKAGE_MAINTAINER}\"")
endif()

# Debian's documents, compressed as its policy wants them (-n: the same bytes on every build).
find_program(GZIP gzip REQUIRED)
set(PACKAGE_DOCS ${CMAKE_BINARY_DIR}/package-docs)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PACKAGE_DOCS}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PACKAGE_DOCS}/changelog.gz ${PACKAGE_DOCS}/quorvane-tarnel.1.gz
  COMMAND ${GZIP} -9nc ${PACKAGE_DOCS}/changelog > ${PACKAGE_DOCS}/changelog.gz
  COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/src/desktop/quorvane-tarnel.1
          > ${PACKAGE_DOCS}/quorvane-tarnel.1.gz
  DEPENDS ${PACKAGE_DOCS}/changelog ${PROJECT_SOURCE_DIR}/src/desktop/quorvane-tarnel.1)
add_custom_target(package_docs ALL
  DEPENDS ${PACKAGE_DOCS}/changelog.gz ${PACKAGE_DOCS}/quorvane-tarnel.1.gz)
include(GNUInstallDirs)
install(FILES ${PACKAGE_DOCS}/quorvane-tarnel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGE_DOCS}/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-tarnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane Team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvane Tarnel - a desktop application for Bluesky research")
# One text (a list would be joined with ";"), its lines short enough for package tools.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Search public Bluesky posts on a topic and let a language model on your"
  "own machine (an Ollama server) suggest keywords, rate the results for"
  "relevance and spam, rate how well their authors fit you, and draft"
  "replies in your own voice. Every search is kept as history with"
  "statistics. The program posts nothing itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
