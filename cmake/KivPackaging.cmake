# SPDX-License-Identifier: Apache-2.0
# Debian packages with CPack: `cpack -G DEB` in the build folder makes one package per install
# component. Configure with -DCMAKE_INSTALL_PREFIX=/usr (the libraries then land in Debian's
# multiarch folder), -DKIV_HARDENING=ON and -DKIV_GET_SHARED=ON; `./build.sh deb` does so and
# checks the packages with lintian.
#
#   libkiv<SOVERSION>  the shared library
#   libkiv-dev         headers, static library, CMake package, pkg-config file
#   kiv-tools          kiv.get and kiv
#   kiv-emulator       the local emulator of the provider's API
#
# Each carries the machine-readable copyright file and the Debian changelog of cmake/debian/ in
# /usr/share/doc/PACKAGE, with the project's CHANGELOG.md as the upstream changelog.
set(KIV_PACKAGE_CONTACT "kiv maintainers <maintainers@kiv.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

# The package revision comes from the Debian changelog, whose latest entry must be of this version.
file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/debian/changelog" KIV_DEBIAN_LATEST LIMIT_COUNT 1)
if(NOT KIV_DEBIAN_LATEST MATCHES "^kiv \\(([^)-]+)-([^)]+)\\) "
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not of version "
    "${PROJECT_VERSION}-REVISION: ${KIV_DEBIAN_LATEST}")
endif()
set(KIV_DEBIAN_REVISION "${CMAKE_MATCH_2}")

set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR kiv)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KIV_DEBIAN_REVISION}")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_CONTACT}")
# Empty, so that each package's own description supplies its summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL Development)
if(TARGET kiv_shared)
  list(PREPEND CPACK_COMPONENTS_ALL Runtime)
endif()
if(TARGET kiv_get)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
if(TARGET kiv_emulator_program)
  list(APPEND CPACK_COMPONENTS_ALL Emulator)
endif()
set(CPACK_STRIP_FILES ON)
# CPack's stripping keeps the .comment section and writes no Multi-Arch field: see the script.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/KivDebianFinish.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/KivDebianFinish.cmake")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies on the libraries each binary links come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# While the major version is 0 every minor version has its own SONAME, so any later package of it
# will do: shlibs names "libkiv0.1 (>= 0.1.0-1)".
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Control files (triggers) as Debian wants them: 0644, owned by root.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(KIV_RUNTIME_PACKAGE "libkiv${KIV_SOVERSION}")
# The library and its development files may be installed for several architectures at once.
# (CPack passes variables named CPACK_* on to its scripts.)
set(CPACK_KIV_MULTIARCH_SAME "${KIV_RUNTIME_PACKAGE};libkiv-dev")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${KIV_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs from the triggers file. A postinst and postrm that do not exist stop CPack from
# writing its own, which would call ldconfig as maintainer scripts. The symbols file gives each
# exported symbol the first version that has it, so that a dependant needs no later package than
# the symbols it uses; `./build.sh symbols` brings it up to date, and `./build.sh deb` fails while
# the library exports a symbol it does not list or lacks one it lists.
set(CPACK_KIV_SYMBOLS_TEMPLATE "${PROJECT_SOURCE_DIR}/cmake/debian/symbols")
set(CPACK_KIV_SYMBOLS_OUTPUT "${PROJECT_BINARY_DIR}/debian/symbols")
set(CPACK_KIV_RUNTIME_PACKAGE "${KIV_RUNTIME_PACKAGE}")
set(CPACK_KIV_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${CPACK_KIV_SYMBOLS_OUTPUT}"
  "${PROJECT_SOURCE_DIR}/cmake/debian/triggers"
  "${PROJECT_BINARY_DIR}/debian/no-maintainer-script/postinst"
  "${PROJECT_BINARY_DIR}/debian/no-maintainer-script/postrm")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "client library for the Kiv cloud REST API\nThe shared library of kiv, a C++20 client of the Kiv cloud provider's REST\nAPI: signed requests, OAuth 2.0 and bearer tokens, configuration files.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkiv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers include nlohmann/json.hpp; the static library (kiv.pc's Libs.private) needs the
# others.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "nlohmann-json3-dev (>= 3.10), libcurl4-openssl-dev (>= 7.85), libssl-dev (>= 3), libutf8proc-dev")
if(TARGET kiv_shared)
  string(PREPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${KIV_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}-${KIV_DEBIAN_REVISION}), ")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "client library for the Kiv cloud REST API - development files\nHeaders, static library, CMake package (find_package(kiv)) and pkg-config\nfile (kiv.pc) of kiv.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kiv-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
if(KIV_GET_SHARED)
  # dpkg-shlibdeps finds libkiv in the build folder, but cannot know the package it is in.
  get_target_property(KIV_SHARED_DIR kiv_shared BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${KIV_SHARED_DIR}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${KIV_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION}-${KIV_DEBIAN_REVISION})")
endif()
# bash loads kiv's completion through bash-completion; zsh and fish need nothing more.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tools for the Kiv cloud API\nkiv.get prints the virtual private servers of the account configured in\nKIV_ variables or kiv.conf files. kiv makes any call of the API with those\ncredentials, writing its answer as JSON, and shows where each credential\ncomes from.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME kiv-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION
  "local emulator of the Kiv cloud REST API\nkiv-emulator answers the API's time, server list, server creation and\nOAuth 2.0 token requests on loopback, checking credentials as the provider\ndoes, so that kiv clients can be tried without an account.")

# /usr/share/doc/PACKAGE of every package: copyright, changelog.Debian.gz and changelog.gz. They
# are installed only with their component, as CPack does, and not by a plain `cmake --install`.
kiv_gzip("${PROJECT_SOURCE_DIR}/cmake/debian/changelog"
  "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz")
kiv_gzip("${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_BINARY_DIR}/debian/changelog.gz")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  install(FILES
      "${PROJECT_SOURCE_DIR}/cmake/debian/copyright"
      "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz"
      "${PROJECT_BINARY_DIR}/debian/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
    RENAME "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
