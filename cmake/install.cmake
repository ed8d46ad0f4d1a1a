# cmake/install.cmake - what `cmake --install` lays out and what `cpack -G DEB`
# packages: the door, the file checker and the sysop's record tool in bin/,
# their manual pages in share/man/man1, and in share/zintra the sample
# configuration, screening lists and display files a sysop copies into the
# door's directory.
#
# Included from the top-level CMakeLists.txt once the door and the tools are
# defined, in a build of zintra itself (ZINTRA_INSTALL): a project that takes
# zintra in through add_subdirectory keeps its own install rules and package.

include(GNUInstallDirs)

set(ZINTRA_DIST_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist)

install(TARGETS zintra isamcheck zintra-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${ZINTRA_DIST_DIR}/zintra.1 ${ZINTRA_DIST_DIR}/isamcheck.1 ${ZINTRA_DIST_DIR}/zintra-admin.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The samples keep their exact names: the door looks display files up as
# "welcome", "welcomeG", "INFO" and so on.
install(DIRECTORY ${ZINTRA_DIST_DIR}/share/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zintra
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/../README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zintra)
set(CPACK_PACKAGE_VERSION 1.2.0)
set(CPACK_PACKAGE_VERSION_MAJOR 1)
set(CPACK_PACKAGE_VERSION_MINOR 2)
set(CPACK_PACKAGE_VERSION_PATCH 0)
set(CPACK_PACKAGE_CONTACT "zintra maintainers <sysop@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zintra maintainers <sysop@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call-back verification door for dial-up BBS systems")
# The summary above is the description's first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zintra is started by a bulletin-board system for a caller on line. It\n\
reviews the caller's phone numbers, screens the chosen one against the\n\
sysop's lists, dials the caller back and asks for the BBS password, then\n\
raises the caller's security level in the BBS's own user database.\n\
isamcheck checks and repairs the shared files; zintra-admin shows, finds\n\
and changes the door's verification records while the board runs.")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Depends from the libraries the binaries link against (libc6, libstdc++6,
# libgcc-s1 and, in a sanitizer build, the sanitizer runtimes).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
