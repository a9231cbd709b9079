# Run when a package's files are installed (cpack): installs the compressed
# change log into the package's documentation folder (dh_doc_dir, relative
# to the prefix) under the name Debian gives it for the package's version.
# A version with a hyphen (a build after a version tag or from a changed
# work tree, e.g. 1.1.0-3-gabc1234) reads as one with a Debian revision: a
# non-native package, whose change log is changelog.Debian.gz; any other,
# changelog.gz. The version is that of the programs as built (the header
# the build keeps up to date).
set(dh_changelog_name changelog.gz)
file(STRINGS "${dh_version_header}" dh_line REGEX "dh_version = \"")
if(dh_line MATCHES "dh_version = \"[^\"]*-[^\"]*\"")
  set(dh_changelog_name changelog.Debian.gz)
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${dh_doc_dir}" TYPE FILE
     RENAME ${dh_changelog_name} FILES "${dh_changelog_gz}")
