# SPDX-License-Identifier: Apache-2.0
# Install rules: the public headers, libkiv (static and shared), the CMake package `kiv`, the
# pkg-config file kiv.pc, and the programs with their manual pages.
#
# Components; the first four are also the Debian packages of KivPackaging.cmake:
#   Runtime        the shared library
#   Development    headers, static library, the .so link, CMake package and kiv.pc
#   Tools          kiv.get and kiv, their manual pages and kiv's bash completion (with KIV_TOOLS)
#   Emulator       kiv-emulator, its manual page and bash completion (with KIV_EMULATOR)
#   Documentation  LICENSE and CHANGELOG.md in share/doc/kiv
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kiv")

# What a user includes: kiv/kiv.hpp and the headers it includes, the quoting helper, and the
# file-and-line record that configuration errors carry. No header of an internal/ folder is
# installed, nor the other headers of inifile/, which only the library itself includes.
install(FILES
    ${PROJECT_SOURCE_DIR}/kiv/kiv.hpp
    ${PROJECT_SOURCE_DIR}/kiv/context.hpp
    ${PROJECT_SOURCE_DIR}/kiv/error.hpp
    ${PROJECT_SOURCE_DIR}/kiv/http.hpp
    ${PROJECT_SOURCE_DIR}/kiv/json.hpp
    ${PROJECT_SOURCE_DIR}/kiv/mask.hpp
    ${PROJECT_SOURCE_DIR}/kiv/quote.hpp
    ${PROJECT_SOURCE_DIR}/kiv/raw_json.hpp
    ${PROJECT_SOURCE_DIR}/kiv/resolution.hpp
    ${PROJECT_BINARY_DIR}/generated/kiv/version.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv"
  COMPONENT Development)
install(FILES
    ${PROJECT_SOURCE_DIR}/kiv/base/ascii.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/error.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/export.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/quote.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/utf8.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv/base"
  COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/inifile/load_error.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/inifile"
  COMPONENT Development)

install(TARGETS kiv EXPORT kivStaticTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(EXPORT kivStaticTargets NAMESPACE kiv:: DESTINATION "${KIV_CMAKE_DIR}"
  COMPONENT Development)

if(TARGET kiv_shared)
  install(TARGETS kiv_shared EXPORT kivSharedTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
      NAMELINK_COMPONENT Development)
  install(EXPORT kivSharedTargets NAMESPACE kiv:: DESTINATION "${KIV_CMAKE_DIR}"
    COMPONENT Development)
endif()

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/kivConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kivConfig.cmake"
  INSTALL_DESTINATION "${KIV_CMAKE_DIR}")
# Before 1.0 a minor version may break the API.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kivConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kivConfig.cmake" "${PROJECT_BINARY_DIR}/kivConfigVersion.cmake"
  DESTINATION "${KIV_CMAKE_DIR}" COMPONENT Development)

# kiv.pc is written when installing, with the prefix of that installation (`cmake --install
# --prefix DIR`, or CMAKE_INSTALL_PREFIX under DESTDIR) as normalised absolute paths: pkg-config
# then leaves out the system folders of a /usr installation.
configure_file("${PROJECT_SOURCE_DIR}/cmake/KivPkgConfigInstall.cmake.in"
  "${PROJECT_BINARY_DIR}/KivPkgConfigInstall.cmake" @ONLY)
install(SCRIPT "${PROJECT_BINARY_DIR}/KivPkgConfigInstall.cmake" COMPONENT Development)

# kiv_gzip(SOURCE OUTPUT): makes OUTPUT, SOURCE compressed as Debian wants it (gzip -9n: the
# best compression, and no name or time stamp, so that the build is reproducible). Only Ninja
# makes an output's folder by itself, so the command makes it for the other generators.
function(kiv_gzip source output)
  get_filename_component(name "${output}" NAME)
  get_filename_component(folder "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}"
    COMMAND gzip -9 -n -c "${source}" > "${output}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}")
  string(MAKE_C_IDENTIFIER "gzip_${output}" target)
  add_custom_target("${target}" ALL DEPENDS "${output}")
endfunction()

# kiv_install_manual(SOURCE COMPONENT): installs a roff manual page gzip-compressed into the
# section its file name ends with.
function(kiv_install_manual source component)
  get_filename_component(name "${source}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  set(compressed "${PROJECT_BINARY_DIR}/man/${name}.gz")
  kiv_gzip("${source}" "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}"
    COMPONENT ${component})
endfunction()

# kiv_install_program(TARGET COMPONENT [LOADS_LIBKIV]): installs a program into bin/. One that
# loads libkiv.so (LOADS_LIBKIV, with KIV_GET_SHARED) finds it through a run path relative to itself ($ORIGIN/../lib), so that an installation works
# in any prefix and wherever it is moved, without LD_LIBRARY_PATH. The prefix is known only when
# installing (`cmake --install --prefix`), so the run path is removed then for the system's own
# prefixes, whose libraries the dynamic loader finds by itself and where Debian allows none: a
# packaged program (CPack installs into /usr under DESTDIR) has no run path.
function(kiv_install_program target component)
  install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${component})
  if(NOT KIV_GET_SHARED OR NOT "LOADS_LIBKIV" IN_LIST ARGN OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    return()
  endif()
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "/prefix" OUTPUT_VARIABLE libdir)
  file(RELATIVE_PATH relative "/prefix/${CMAKE_INSTALL_BINDIR}" "${libdir}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${relative}")
  get_target_property(name ${target} OUTPUT_NAME)
  install(CODE "
    cmake_path(SET kiv_prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/\")
    if(kiv_prefix STREQUAL \"/usr/\" OR kiv_prefix STREQUAL \"/\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\")
    endif()" COMPONENT ${component})
endfunction()

if(TARGET kiv_get)
  kiv_install_program(kiv_get Tools LOADS_LIBKIV)
  kiv_install_manual("${PROJECT_SOURCE_DIR}/deployment/scripts/kiv.get.1" Tools)
endif()
if(TARGET kiv_program)
  kiv_install_program(kiv_program Tools LOADS_LIBKIV)
  kiv_install_manual("${PROJECT_SOURCE_DIR}/deployment/cli/kiv.1" Tools)
  # Where bash-completion loads it from on demand, named after the command.
  install(FILES "${PROJECT_SOURCE_DIR}/deployment/cli/kiv.bash-completion"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" RENAME kiv
    COMPONENT Tools)
endif()
if(TARGET kiv_emulator_program)
  kiv_install_program(kiv_emulator_program Emulator)
  kiv_install_manual("${PROJECT_SOURCE_DIR}/deployment/emulator/kiv-emulator.1" Emulator)
  install(FILES "${PROJECT_SOURCE_DIR}/deployment/emulator/kiv-emulator.bash-completion"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" RENAME kiv-emulator
    COMPONENT Emulator)
endif()

# The licence and the changes, for an installation by hand. The Debian packages carry them in
# their own form instead (KivPackaging.cmake), so this component is not packaged.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT Documentation)
