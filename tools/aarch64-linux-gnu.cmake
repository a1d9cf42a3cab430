# Cross build for aarch64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu):
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/aarch64-linux-gnu.cmake [-DVORN_AARCH64_CLANG=ON] ...
# clang targets aarch64 itself and takes the cross g++'s headers, libraries and linker.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VORN_AARCH64_TRIPLE aarch64-linux-gnu)

option(VORN_AARCH64_CLANG "Cross-compile with clang instead of the cross g++" OFF)
if(VORN_AARCH64_CLANG)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_CXX_COMPILER_TARGET ${VORN_AARCH64_TRIPLE})
  # Debian's cross binutils: clang's own assembler, the cross ld.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "--ld-path=/usr/bin/${VORN_AARCH64_TRIPLE}-ld")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "--ld-path=/usr/bin/${VORN_AARCH64_TRIPLE}-ld")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "--ld-path=/usr/bin/${VORN_AARCH64_TRIPLE}-ld")
else()
  set(CMAKE_CXX_COMPILER ${VORN_AARCH64_TRIPLE}-g++)
endif()

# Headers and libraries of the target only; programs (ninja, python for the build) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
