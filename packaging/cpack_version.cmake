# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes the packages.
# The build rewrites the version header whenever the version changes (a new
# commit or tag, a change in the work tree: cmake/dh_version.cmake), the
# configure that wrote CPackConfig.cmake may be older: the packages take the
# version of the programs they hold, and the daemons' dependency on dhctl
# follows it.
if(DEFINED CPACK_DH_VERSION_HEADER AND EXISTS "${CPACK_DH_VERSION_HEADER}")
  file(STRINGS "${CPACK_DH_VERSION_HEADER}" dh_line REGEX "dh_version = \"")
  if(dh_line MATCHES "dh_version = \"([^\"]+)\"" AND NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
    set(dh_built "${CMAKE_MATCH_1}")
    foreach(dh_var CPACK_DEBIAN_LUMO_PACKAGE_DEPENDS CPACK_DEBIAN_KESTA_PACKAGE_DEPENDS)
      string(REPLACE "dhctl (= ${CPACK_PACKAGE_VERSION})" "dhctl (= ${dh_built})" ${dh_var}
                     "${${dh_var}}")
    endforeach()
    set(CPACK_PACKAGE_VERSION "${dh_built}")
  endif()
endif()
