# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers (the
# -posix variant: the -win32 one has no std::thread).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DVLQ_WINDOWS_DEPS=<prefix of scripts/windows-deps.sh> ...
#
# Everything is linked statically, so the program is one .exe that needs no
# DLL beside it. Tests run under CMAKE_CROSSCOMPILING_EMULATOR (wine64 when
# it is installed).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

set(VLQ_WINDOWS_DEPS "$ENV{VLQ_WINDOWS_DEPS}" CACHE PATH
    "Prefix holding the cross-built dependencies (scripts/windows-deps.sh)")
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VLQ_WINDOWS_DEPS)
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT VLQ_WINDOWS_DEPS AND NOT _in_try_compile)
  message(FATAL_ERROR "Set VLQ_WINDOWS_DEPS to the prefix made by scripts/windows-deps.sh")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} ${VLQ_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the dependencies' own files.
set(ENV{PKG_CONFIG_LIBDIR} "${VLQ_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_ROOT_DIR ${VLQ_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Windows 10 APIs; Asio and Beast make more sections than the default object
# format allows.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj -D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(VLQ_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VLQ_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VLQ_WINE64})
endif()
