# Debian's hardening flags (dpkg-buildflags with hardening=+all): stack
# protector, _FORTIFY_SOURCE, format checks, read-only relocations bound at
# start (relro, -z now) and PIE where the compiler does not make it by
# default. Only the hardening parts are taken: the optimisation and debug
# levels stay the build type's, and the path maps are left out.
#
# On by default in optimised builds; off in Debug builds (_FORTIFY_SOURCE
# needs optimisation and warns without it) and in sanitizer builds, those
# with -fsanitize= in CMAKE_CXX_FLAGS (the sanitizers replace the checked
# functions).
# A cross build asks for the flags of its target architecture
# (DH_DEB_ARCHITECTURE, set by the toolchain file).

set(dh_hardening_default ON)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(dh_hardening_default OFF)
endif()
option(DH_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ${dh_hardening_default})

if(NOT DH_HARDENING)
  return()
endif()

find_program(DH_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DH_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "DH_HARDENING needs dpkg-buildflags (dpkg-dev, see scripts/install-deps.sh); "
                      "configure with -DDH_HARDENING=OFF to build without the hardening flags")
endif()

set(dh_buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING AND DH_DEB_ARCHITECTURE)
  list(APPEND dh_buildflags_env DEB_HOST_ARCH=${DH_DEB_ARCHITECTURE})
endif()

# The flags of one kind (CPPFLAGS, CFLAGS, CXXFLAGS, LDFLAGS) as a list,
# without the optimisation, debug and path map options.
function(dh_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${dh_buildflags_env} ${DH_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

dh_buildflags(CPPFLAGS dh_hardening_cppflags)
dh_buildflags(CFLAGS dh_hardening_cflags)
dh_buildflags(CXXFLAGS dh_hardening_cxxflags)
dh_buildflags(LDFLAGS dh_hardening_ldflags)
string(JOIN " " dh_hardening_summary ${dh_hardening_cppflags} ${dh_hardening_cxxflags}
       ${dh_hardening_ldflags})
message(STATUS "Hardening flags: ${dh_hardening_summary}")

# Every target of the project. Directory options come before the targets'
# own, so the project's warnings (-Wformat=2) stay as they are.
add_compile_options(
  ${dh_hardening_cppflags}
  "$<$<COMPILE_LANGUAGE:C>:${dh_hardening_cflags}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${dh_hardening_cxxflags}>")
add_link_options(${dh_hardening_ldflags})
# Position-independent executables whatever the compiler's default.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
