# SPDX-License-Identifier: Apache-2.0
# Install rules: the public headers, libkiv (static and shared), the CMake package `kiv`, the
# pkg-config file kiv.pc, and the programs with their manual pages.
#
# Components; the first four are also the Debian packages of KivPackaging.cmake:
#   Runtime        the shared library
#   Development    headers, static library, the .so link, CMake package and kiv.pc, and the API
#                  reference in share/doc/kiv/html (with KIV_DOCS)
#   Tools          kiv.get and kiv, their manual pages and kiv's bash, zsh and fish completions
#                  (with KIV_TOOLS)
#   Emulator       kiv-emulator, its manual page and bash completion (with KIV_EMULATOR)
#   Documentation  LICENSE and CHANGELOG.md in share/doc/kiv
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kiv")

# An installation copies what the build made. Of a folder built in part (`cmake --build DIR
# --target kiv_get`) it would copy some files and then fail at the first one missing, leaving a
# partial installation behind. So the first rules of each component check that every file the
# build makes for it is there (all of them for a whole installation), and refuse before
# anything is copied. COMPONENT=FILE, or COMPONENT:FILE for a file that only an installation of
# that component alone copies (the Debian packages' changelogs, KivPackaging.cmake):
set(kiv_built_files "Development=$<TARGET_FILE:kiv>")
foreach(built IN ITEMS "Runtime=kiv_shared" "Tools=kiv_get:deployment/scripts/kiv.get.1"
                       "Tools=kiv_program:deployment/cli/kiv.1"
                       "Emulator=kiv_emulator_program:deployment/emulator/kiv-emulator.1")
  string(REGEX MATCH "^([^=]+)=([^:]+):?(.*)$" built "${built}")
  if(TARGET ${CMAKE_MATCH_2})
    list(APPEND kiv_built_files "${CMAKE_MATCH_1}=$<TARGET_FILE:${CMAKE_MATCH_2}>")
    if(CMAKE_MATCH_3)
      get_filename_component(manual "${CMAKE_MATCH_3}" NAME)
      list(APPEND kiv_built_files "${CMAKE_MATCH_1}=${PROJECT_BINARY_DIR}/man/${manual}.gz")
    endif()
  endif()
endforeach()
# The API reference (KivDocs.cmake, which makes it in docs/html): its index.html is the file that
# Doxygen's rule makes, and stands for the whole folder.
if(KIV_DOCS)
  list(APPEND kiv_built_files "Development=${PROJECT_BINARY_DIR}/docs/html/index.html")
endif()
if(PROJECT_IS_TOP_LEVEL)
  foreach(component IN ITEMS Runtime Development Tools Emulator)
    foreach(changelog IN ITEMS changelog.Debian.gz changelog.gz)
      list(APPEND kiv_built_files "${component}:${PROJECT_BINARY_DIR}/debian/${changelog}")
    endforeach()
  endforeach()
endif()
# Quoted one by one, for a build folder whose path holds spaces.
list(JOIN kiv_built_files "\" \"" kiv_built_files)
set(kiv_built_files "\"${kiv_built_files}\"")
foreach(component IN ITEMS Runtime Development Tools Emulator)
  install(CODE "
    set(kiv_missing \"\")
    foreach(kiv_built IN ITEMS ${kiv_built_files})
      string(REGEX MATCH \"^([A-Za-z]+)([=:])(.*)$\" kiv_built \"\${kiv_built}\")
      if((CMAKE_INSTALL_COMPONENT STREQUAL CMAKE_MATCH_1 OR
          (NOT CMAKE_INSTALL_COMPONENT AND CMAKE_MATCH_2 STREQUAL \"=\"))
         AND NOT EXISTS \"\${CMAKE_MATCH_3}\")
        string(APPEND kiv_missing \"\n  \${CMAKE_MATCH_3}\")
      endif()
    endforeach()
    # The first line names no path, so that CMake, which wraps a message's long lines, keeps
    # it whole whatever the build folder's path; the last line names the folder.
    if(kiv_missing)
      message(FATAL_ERROR \"The build folder is not built whole, so nothing was installed; \"
        \"missing:\${kiv_missing}\nBuild it first: cmake --build ${PROJECT_BINARY_DIR}\")
    endif()" COMPONENT ${component})
endforeach()

# What a user includes: kiv/kiv.hpp and the headers it includes, the quoting helper, the
# resolution report, the test support, and the file-and-line record that configuration errors
# carry. No header of an internal/ folder is installed, nor the other headers of inifile/, which
# only the library itself includes.
set(KIV_PUBLIC_HEADERS_KIV
    ${PROJECT_SOURCE_DIR}/kiv/kiv.hpp
    ${PROJECT_SOURCE_DIR}/kiv/client_settings.hpp
    ${PROJECT_SOURCE_DIR}/kiv/context.hpp
    ${PROJECT_SOURCE_DIR}/kiv/error.hpp
    ${PROJECT_SOURCE_DIR}/kiv/http.hpp
    ${PROJECT_SOURCE_DIR}/kiv/json.hpp
    ${PROJECT_SOURCE_DIR}/kiv/mask.hpp
    ${PROJECT_SOURCE_DIR}/kiv/quote.hpp
    ${PROJECT_SOURCE_DIR}/kiv/raw_json.hpp
    ${PROJECT_SOURCE_DIR}/kiv/resolution.hpp
    ${PROJECT_SOURCE_DIR}/kiv/stream_logger.hpp
    ${PROJECT_SOURCE_DIR}/kiv/testing.hpp
    ${PROJECT_BINARY_DIR}/generated/kiv/version.hpp)
set(KIV_PUBLIC_HEADERS_BASE
    ${PROJECT_SOURCE_DIR}/kiv/base/ascii.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/error.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/export.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/quote.hpp
    ${PROJECT_SOURCE_DIR}/kiv/base/utf8.hpp)
# Test support: header-only, so that libkiv carries none of it; the mock needs GoogleMock.
set(KIV_PUBLIC_HEADERS_TESTING ${PROJECT_SOURCE_DIR}/kiv/testing/mock_http_client.hpp)
set(KIV_PUBLIC_HEADERS_INIFILE ${PROJECT_SOURCE_DIR}/inifile/load_error.hpp)
# All of them: also the input of the API reference (KivDocs.cmake).
set(KIV_PUBLIC_HEADERS ${KIV_PUBLIC_HEADERS_KIV} ${KIV_PUBLIC_HEADERS_BASE}
    ${KIV_PUBLIC_HEADERS_TESTING} ${KIV_PUBLIC_HEADERS_INIFILE})

install(FILES ${KIV_PUBLIC_HEADERS_KIV}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv" COMPONENT Development)
install(FILES ${KIV_PUBLIC_HEADERS_BASE}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv/base" COMPONENT Development)
install(FILES ${KIV_PUBLIC_HEADERS_TESTING}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv/testing" COMPONENT Development)
install(FILES ${KIV_PUBLIC_HEADERS_INIFILE}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/inifile" COMPONENT Development)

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
  # Where bash-completion, zsh and fish load them from on demand, named as each wants.
  install(FILES "${PROJECT_SOURCE_DIR}/deployment/cli/kiv.bash-completion"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" RENAME kiv
    COMPONENT Tools)
  install(FILES "${PROJECT_SOURCE_DIR}/deployment/cli/kiv.zsh-completion"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions" RENAME _kiv
    COMPONENT Tools)
  install(FILES "${PROJECT_SOURCE_DIR}/deployment/cli/kiv.fish-completion"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d" RENAME kiv.fish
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

# The API reference, with KIV_DOCS.
include("${CMAKE_CURRENT_LIST_DIR}/KivDocs.cmake")
