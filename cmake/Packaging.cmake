# `make package`: a Debian package of what `cmake --install` puts in place (the program, its
# desktop entry and its icons), with the runtime dependencies computed by dpkg-shlibdeps.
set(TARNEL_PACKAGE_MAINTAINER "Quorvane Team" CACHE STRING "Maintainer field of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-tarnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane Team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvane Tarnel - a desktop application for Bluesky research")
set(CPACK_PACKAGE_DESCRIPTION
    "Search public Bluesky posts on a topic and let a language model on your own machine (an\n"
    "Ollama server) suggest keywords, rate the results for relevance and spam, rate how well\n"
    "their authors fit you, and draft replies in your own voice. Every search is kept as\n"
    "history with statistics. The program posts nothing itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
