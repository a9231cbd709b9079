# 32-bit ARM (armhf) with Debian's cross toolchain (g++-arm-linux-gnueabihf)
# and the armhf development packages installed beside the build host's
# (multiarch), as `bash scripts/install-deps.sh armhf` sets them up. The few
# armhf packages that cannot be installed beside their amd64 twins are
# unpacked into DH_ARMHF_OVERLAY.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(DH_ARMHF_OVERLAY "/opt/device-handlers-armhf" CACHE PATH
    "Folder with the armhf packages unpacked beside the multiarch ones")
list(APPEND CMAKE_PREFIX_PATH ${DH_ARMHF_OVERLAY}/usr)
set(ENV{PKG_CONFIG_LIBDIR}
    "${DH_ARMHF_OVERLAY}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# Test programs run under qemu user-mode emulation (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/armhf-run)
set(DH_DEB_ARCHITECTURE armhf)

# GCC notes every function whose argument passing changed on ARM in GCC 7.1;
# the whole program is built with one compiler, so they tell nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
