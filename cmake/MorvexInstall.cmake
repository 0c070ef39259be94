# What `cmake --install` puts where, split into the two components that CPack
# turns into the Debian packages "morvex" and "morvex-server".
include(GNUInstallDirs)

set(MORVEX_DIST ${CMAKE_SOURCE_DIR}/dist)
set(MORVEX_GEN ${CMAKE_BINARY_DIR}/dist)

# Man pages and changelogs are installed compressed, as Debian wants them;
# -n keeps the time stamp out so a rebuild gives the same bytes.
function(morvex_gzip out in)
  add_custom_command(OUTPUT ${out}
    COMMAND gzip -9nc ${in} > ${out}
    DEPENDS ${in} VERBATIM)
endfunction()

morvex_gzip(${MORVEX_GEN}/morvex.1.gz ${CMAKE_SOURCE_DIR}/docs/man/morvex.1)
morvex_gzip(${MORVEX_GEN}/morvex-server.8.gz ${CMAKE_SOURCE_DIR}/docs/man/morvex-server.8)
foreach(pkg morvex morvex-server)
  set(PACKAGE ${pkg})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${MORVEX_DIST}/debian/changelog.in ${MORVEX_GEN}/${pkg}/changelog @ONLY)
  morvex_gzip(${MORVEX_GEN}/${pkg}/changelog.gz ${MORVEX_GEN}/${pkg}/changelog)
endforeach()
add_custom_target(morvex_dist ALL DEPENDS
  ${MORVEX_GEN}/morvex.1.gz ${MORVEX_GEN}/morvex-server.8.gz
  ${MORVEX_GEN}/morvex/changelog.gz ${MORVEX_GEN}/morvex-server/changelog.gz)

# The unit names the installed program, wherever the prefix puts it.
file(READ ${MORVEX_DIST}/morvex-server.service unit)
string(REPLACE "/usr/local/bin/morvex-server" "${CMAKE_INSTALL_FULL_BINDIR}/morvex-server" unit "${unit}")
file(WRITE ${MORVEX_GEN}/morvex-server.service "${unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVEX_DIST}/morvex-server.service)

# morvex: the program (with the window when built), its desktop entry and icon.
if(TARGET morvex)
  install(TARGETS morvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT morvex)
endif()
# The window's module, which the program loads from there (programs/).
if(TARGET morvex_gui)
  install(TARGETS morvex_gui LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/morvex COMPONENT morvex)
endif()
install(FILES ${MORVEX_DIST}/morvex.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT morvex)
install(FILES ${MORVEX_DIST}/morvex.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT morvex)
install(FILES ${MORVEX_GEN}/morvex.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT morvex)
install(FILES ${MORVEX_DIST}/completion/morvex
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT morvex)
install(FILES ${MORVEX_DIST}/debian/copyright ${MORVEX_GEN}/morvex/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT morvex)

# morvex-server: the program, the unit (enabled nowhere) and its system user.
set(MORVEX_SERVER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/morvex-server)
if(TARGET morvex-server)
  install(TARGETS morvex-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()
install(FILES ${MORVEX_GEN}/morvex-server.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
# bash loads completions by command name, so the server's functions (in the
# same file) are found under its name too.
install(FILES ${MORVEX_DIST}/completion/morvex RENAME morvex-server
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT server)
install(FILES ${MORVEX_GEN}/morvex-server.service
  DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${MORVEX_DIST}/debian/morvex-server/sysusers.conf RENAME morvex-server.conf
  DESTINATION lib/sysusers.d COMPONENT server)
install(FILES ${MORVEX_DIST}/debian/copyright ${MORVEX_GEN}/morvex-server/changelog.gz
  DESTINATION ${MORVEX_SERVER_DOCDIR} COMPONENT server)

# Packages: bash scripts/package.sh builds both .deb files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Morvex developers <morvex@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL morvex server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_MORVEX_PACKAGE_NAME morvex)
# The window needs a platform plug-in; commands over ssh and from cron do not.
if(MORVEX_GUI)
  set(CPACK_DEBIAN_MORVEX_PACKAGE_RECOMMENDS qt6-qpa-plugins)
endif()
set(CPACK_COMPONENT_MORVEX_DESCRIPTION
  "keeps a directory tree identical to a master tree by hash lists
Morvex builds MD5, SFV or time-and-size lists of a directory, checks a tree
against its list and synchronises a target with a master directory or a
morvex-server, copying, replacing and deleting only what differs. It runs
from the command line (for unattended self-updates of applications) and has
a Qt window.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME morvex-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${MORVEX_DIST}/debian/morvex-server/postinst ${MORVEX_DIST}/debian/morvex-server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "serves master directories to morvex clients over TCP, read-only
morvex-server is the remote sync server of Morvex: it offers every directory
below a root as a master, sending its settings, its hash list and the bytes
of the files a client asks for. It never writes. A systemd unit is installed
but enabled nowhere.")

include(CPack)
