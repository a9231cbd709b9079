# Installation (GNUInstallDirs) and Debian packages (CPack DEB), one package
# per component:
#   lumo-device-handler   the amplifier daemon, its unit and its settings
#                         (/etc/default), an example board description
#   kesta-device-handler  the reset daemon, its unit and its settings
#   dhctl                 the API client, the API reference and the socket group
# Both daemon packages depend on dhctl; dhctl installs on its own.

set(DH_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the unit files are installed, relative to the prefix")
set(DH_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d file is installed, relative to the prefix")
set(DH_UDEV_RULES_DIR "/lib/udev/rules.d" CACHE STRING "Where the udev rules are installed")

# Installing builds only what it installs (scripts/package.sh builds those
# first), not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(DH_PACKAGE_MAINTAINER "Device handlers team <device-handlers@example.com>" CACHE STRING
    "Maintainer of the Debian packages")

set(dh_pkg_lumo lumo-device-handler)
set(dh_pkg_kesta kesta-device-handler)
set(dh_pkg_dhctl dhctl)
set(dh_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS lumo_device_handler RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lumo)
install(TARGETS kesta_device_handler RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kesta)
install(TARGETS dhctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dhctl)

install(FILES ${dh_pkg_dir}/systemd/lumo-device-handler.service
        DESTINATION ${DH_SYSTEMD_UNIT_DIR} COMPONENT lumo)
install(FILES ${dh_pkg_dir}/systemd/kesta-device-handler.service
        DESTINATION ${DH_SYSTEMD_UNIT_DIR} COMPONENT kesta)
# The daemons' settings: a configuration file each, every option commented
# out at its default (conffiles in packaging/debian/<package>/).
install(FILES ${dh_pkg_dir}/default/lumo-device-handler DESTINATION /etc/default COMPONENT lumo)
install(FILES ${dh_pkg_dir}/default/kesta-device-handler DESTINATION /etc/default COMPONENT kesta)
install(FILES ${dh_pkg_dir}/examples/preamp.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${dh_pkg_lumo}/examples COMPONENT lumo)
install(FILES ${dh_pkg_dir}/systemd/device-handlers.sysusers.conf
        DESTINATION ${DH_SYSUSERS_DIR} RENAME device-handlers.conf COMPONENT dhctl)
# Each daemon's devices: group device-handlers, and the device units its
# service binds to.
install(FILES ${dh_pkg_dir}/udev/60-lumo-device-handler.rules
        DESTINATION ${DH_UDEV_RULES_DIR} COMPONENT lumo)
install(FILES ${dh_pkg_dir}/udev/60-kesta-device-handler.rules
        DESTINATION ${DH_UDEV_RULES_DIR} COMPONENT kesta)

# Manual pages and the Debian documentation files of each package: the
# README, the copyright and the compressed change log (debian/changelog, the
# one change log of the three packages; its newest entry is the version
# when git has none, see cmake/dh_version.cmake). The pages' title lines
# name the version. All made when configuring, which they trigger again
# when they change.
find_program(DH_GZIP gzip REQUIRED)
set(dh_doc_build ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${dh_doc_build})
foreach(page lumo_device_handler.8 kesta_device_handler.8 dhctl.1)
  file(READ ${dh_pkg_dir}/man/${page} text)
  string(REGEX REPLACE "\"device-handlers [^\"]*\"" "\"device-handlers ${DH_VERSION}\"" text
                       "${text}")
  file(WRITE ${dh_doc_build}/${page} "${text}")
  execute_process(COMMAND ${DH_GZIP} -n -9 -f ${dh_doc_build}/${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${DH_GZIP} -n -9 -c ${dh_pkg_dir}/debian/changelog
                OUTPUT_FILE ${dh_doc_build}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${dh_pkg_dir}/debian/changelog ${dh_pkg_dir}/man/lumo_device_handler.8
             ${dh_pkg_dir}/man/kesta_device_handler.8 ${dh_pkg_dir}/man/dhctl.1)
install(FILES ${dh_doc_build}/lumo_device_handler.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT lumo)
install(FILES ${dh_doc_build}/kesta_device_handler.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT kesta)
install(FILES ${dh_doc_build}/dhctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dhctl)

# The change log's name follows the version the programs were built with
# (packaging/install_changelog.cmake), hence chosen when installing.
foreach(component lumo kesta dhctl)
  set(package ${dh_pkg_${component}})
  install(FILES ${dh_pkg_dir}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(CODE "set(dh_changelog_gz \"${dh_doc_build}/changelog.gz\")
set(dh_version_header \"${DH_VERSION_HEADER}\")
set(dh_doc_dir \"${CMAKE_INSTALL_DATADIR}/doc/${package}\")"
          COMPONENT ${component})
  install(SCRIPT ${dh_pkg_dir}/install_changelog.cmake COMPONENT ${component})
endforeach()
# The operator's part of the documentation is each package's README (the
# units' Documentation= names it).
foreach(component lumo kesta dhctl)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/operator.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${dh_pkg_${component}} RENAME README.md
          COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${dh_pkg_dhctl} COMPONENT dhctl)
# What lintian reports and is kept, each with the reason.
foreach(component lumo kesta dhctl)
  set(package ${dh_pkg_${component}})
  install(FILES ${dh_pkg_dir}/debian/${package}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component})
endforeach()

# Debian packages.
if(NOT DEFINED DH_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE DH_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME device-handlers)
# The project's version (DH_VERSION); cpack takes the one the programs were
# last built with, should a build have seen a newer one than the configure
# (packaging/cpack_version.cmake).
set(CPACK_PACKAGE_VERSION ${DH_VERSION})
set(CPACK_DH_VERSION_HEADER ${DH_VERSION_HEADER})
set(CPACK_PROJECT_CONFIG_FILE ${dh_pkg_dir}/cpack_version.cmake)
set(CPACK_PACKAGE_CONTACT "${DH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Device handlers team")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL lumo kesta dhctl)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DH_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_LUMO_PACKAGE_NAME ${dh_pkg_lumo})
set(CPACK_DEBIAN_KESTA_PACKAGE_NAME ${dh_pkg_kesta})
set(CPACK_DEBIAN_DHCTL_PACKAGE_NAME ${dh_pkg_dhctl})
# Each package's description is its component's, summary line first. CPack
# would put the project's description before it as the summary line of all
# three, unless the summary is empty.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENT_LUMO_DESCRIPTION
    "Amplifier module device handler\n Serves the amplifier module's readings, configuration, commands and\n alarms as a tree of nodes over HTTP/JSON, WebSocket and Server-Sent\n Events, as a systemd service on port 9500.")
set(CPACK_COMPONENT_KESTA_DESCRIPTION
    "Board reset device handler\n Serves the reset line of the system-on-chip as a tree of nodes over\n HTTP/JSON, WebSocket and Server-Sent Events, as a systemd service on\n port 9501, and boots the chip when its boot loader waits at the prompt.")
set(CPACK_COMPONENT_DHCTL_DESCRIPTION
    "Command-line client of the device handlers\n Lists, reads, writes and watches the nodes of the device handlers through\n their API, on a TCP port or a Unix socket. Defines the device-handlers\n group, whose members may use the handlers' sockets, and the daemons' user\n device-handlers.")

# CPack indents a description's lines itself: it strips the last line's
# indent and, finding a line not indented, indents every line once more.
# Given lines without their indent, it indents each once.
foreach(dh_comp LUMO KESTA DHCTL)
  string(REPLACE "\n " "\n" CPACK_COMPONENT_${dh_comp}_DESCRIPTION
                 "${CPACK_COMPONENT_${dh_comp}_DESCRIPTION}")
endforeach()

# Runtime dependencies. A native build asks dpkg-shlibdeps; a cross build
# names the libraries it links (the target's libraries are not all known to
# the build host's dpkg).
# The postinst runs systemd-sysusers (as dh_installsysusers does, with the
# dependency it adds).
set(dh_daemon_depends
    "dhctl (= ${DH_VERSION}), systemd | systemd-standalone-sysusers | systemd-sysusers")
if(CMAKE_CROSSCOMPILING)
  set(dh_boost_suffix "${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}.0")
  set(dh_runtime "libc6, libgcc-s1, libstdc++6")
  # As the programs' NEEDED entries name them (readelf -d).
  set(dh_daemon_libs
      "libboost-log${dh_boost_suffix}, libboost-program-options${dh_boost_suffix}, libboost-thread${dh_boost_suffix}, libboost-url${dh_boost_suffix}")
  set(CPACK_DEBIAN_LUMO_PACKAGE_DEPENDS
      "${dh_daemon_depends}, ${dh_runtime}, ${dh_daemon_libs}, libfmt9")
  set(CPACK_DEBIAN_KESTA_PACKAGE_DEPENDS "${dh_daemon_depends}, ${dh_runtime}, ${dh_daemon_libs}")
  set(CPACK_DEBIAN_DHCTL_PACKAGE_DEPENDS "${dh_runtime}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_LUMO_PACKAGE_DEPENDS "${dh_daemon_depends}")
  set(CPACK_DEBIAN_KESTA_PACKAGE_DEPENDS "${dh_daemon_depends}")
endif()

# Maintainer scripts: the daemon packages create the user and group, reload
# the udev rules and enable, start, restart on upgrade, stop on removal and
# purge their unit, as debhelper's snippets do.
set(CPACK_DEBIAN_DHCTL_PACKAGE_CONTROL_EXTRA ${dh_pkg_dir}/debian/dhctl/postinst)
foreach(component lumo kesta)
  string(TOUPPER ${component} dh_comp)
  set(dh_scripts ${dh_pkg_dir}/debian/${dh_pkg_${component}})
  set(CPACK_DEBIAN_${dh_comp}_PACKAGE_CONTROL_EXTRA ${dh_scripts}/conffiles ${dh_scripts}/postinst
                                                    ${dh_scripts}/prerm ${dh_scripts}/postrm)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/build/packages)

include(CPack)
