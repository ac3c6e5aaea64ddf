# Install rules: the public headers, libkiv (static and shared), the CMake package `kiv`, the
# pkg-config file kiv.pc, and the programs with their manual pages.
#
# Components, which are also the Debian packages of KivPackaging.cmake:
#   Runtime      the shared library
#   Development  headers, static library, the .so link, CMake package and kiv.pc
#   Tools        kiv.get and its manual page
#   Emulator     kiv-emulator and its manual page
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kiv")

# What a user includes: kiv/kiv.hpp and the headers it includes, and the quoting helper. The other
# headers of kiv/ and inifile/ are internal.
install(FILES
    ${PROJECT_SOURCE_DIR}/kiv/kiv.hpp
    ${PROJECT_SOURCE_DIR}/kiv/context.hpp
    ${PROJECT_SOURCE_DIR}/kiv/error.hpp
    ${PROJECT_SOURCE_DIR}/kiv/http.hpp
    ${PROJECT_SOURCE_DIR}/kiv/json.hpp
    ${PROJECT_SOURCE_DIR}/kiv/quote.hpp
    ${PROJECT_SOURCE_DIR}/kiv/response.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kiv"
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

# kiv.pc finds its prefix from its own place, so that `cmake --install --prefix` anywhere works.
set(KIV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH KIV_PC_TO_PREFIX "/${KIV_PKGCONFIG_DIR}" "/")
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/kiv.pc.in" "${PROJECT_BINARY_DIR}/kiv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kiv.pc" DESTINATION "${KIV_PKGCONFIG_DIR}"
  COMPONENT Development)

# kiv_install_manual(SOURCE COMPONENT): installs a roff manual page gzip-compressed, as Debian
# wants it, into the section its file name ends with.
function(kiv_install_manual source component)
  get_filename_component(name "${source}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND gzip -9 -n -c "${source}" > "${compressed}"
    DEPENDS "${source}"
    COMMENT "Compressing the manual page ${name}")
  add_custom_target("man_${name}" ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}"
    COMPONENT ${component})
endfunction()

install(TARGETS kiv_get RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Tools)
kiv_install_manual("${PROJECT_SOURCE_DIR}/deployment/scripts/kiv.get.1" Tools)
install(TARGETS kiv_emulator_program RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  COMPONENT Emulator)
kiv_install_manual("${PROJECT_SOURCE_DIR}/deployment/emulator/kiv-emulator.1" Emulator)
