# SPDX-License-Identifier: Apache-2.0
#
# The hardening that Debian's dpkg-buildflags applies with hardening=+all, for the packaged
# builds (KIV_HARDENING): fortified libc calls, stack protector and stack clash protection,
# position-independent executables, and a read-only relocation table bound at start
# (RELRO, BIND_NOW). Included before any target is made, so that every target gets it.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# _FORTIFY_SOURCE works only with optimisation, and warns without it.
add_compile_options(
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
  -fstack-protector-strong
  -Wformat
  -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KIV_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)
