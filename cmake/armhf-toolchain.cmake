# Cross-compiles the station for the terminal's processor: 32-bit ARM, hard float (armhf).
# Uses Debian's cross compiler (g++-arm-linux-gnueabihf) and the multiarch :armhf packages of
# every library, which install beside the native ones under /usr/lib/arm-linux-gnueabihf.
# Programs built here run on the development machine through qemu-arm (Debian's qemu-user);
# ctest uses it through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries and headers come from the multiarch folders only; programs (moc, pkg-config) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's build tools run on the host.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# The armhf dynamic loader and libraries are installed by multiarch; -L names the prefix where
# qemu-arm looks for the loader, which is the host's root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# The project's own code uses 64-bit time and file offsets on the 32-bit processor, so dates after
# January 2038 and files over 2 GiB work.
add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
# GCC's notes that the ARM calling convention of some standard types changed in GCC 7.1 concern
# mixing objects built by older compilers, which this build never does.
add_compile_options(-Wno-psabi)
