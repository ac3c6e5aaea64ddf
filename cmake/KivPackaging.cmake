# Debian packages with CPack: `cpack -G DEB` in the build folder makes one package per install
# component. Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the libraries land in Debian's
# multiarch folder.
#
#   libkiv<SOVERSION>  the shared library
#   libkiv-dev         headers, static library, CMake package, pkg-config file
#   kiv-tools          kiv.get
#   kiv-emulator       the local emulator of the provider's API
set(KIV_PACKAGE_CONTACT "kiv maintainers <maintainers@kiv.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR kiv)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_CONTACT}")
# Empty, so that each package's own description supplies its summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL Runtime Development Tools Emulator)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies on the libraries each binary links come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(KIV_RUNTIME_PACKAGE "libkiv${KIV_SOVERSION}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${KIV_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "client library for the Kiv cloud REST API\nThe shared library of kiv, a C++20 client of the Kiv cloud provider's REST\nAPI: signed requests, OAuth 2.0 and bearer tokens, configuration files.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkiv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers include nlohmann/json.hpp; the static library and kiv.pc's Requires.private need the
# others.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${KIV_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), nlohmann-json3-dev (>= 3.10), libcurl4-openssl-dev (>= 7.80), libssl-dev (>= 3), libutf8proc-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "client library for the Kiv cloud REST API - development files\nHeaders, static library, CMake package (find_package(kiv)) and pkg-config\nfile (kiv.pc) of kiv.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kiv-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "lists the servers of a Kiv cloud account\nkiv.get prints the virtual private servers of the account configured in\nKIV_ variables or kiv.conf files.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME kiv-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION
  "local emulator of the Kiv cloud REST API\nkiv-emulator answers the API's time, server list and OAuth 2.0 token\nrequests on loopback, checking credentials as the provider does, so that\nkiv clients can be tried without an account.")

include(CPack)
