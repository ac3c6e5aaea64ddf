# SPDX-License-Identifier: Apache-2.0
#
# CPack's last touches on the Debian packages (KivPackaging.cmake), which it has no setting for,
# done as dh_strip and debian/control would. CPack includes this file twice:
#
# - before packaging (CPACK_PRE_BUILD_SCRIPTS): removes the .comment section (the compiler's name
#   and version) from every ELF file and static library it installed, keeping archives
#   deterministic; then writes the library package's symbols file (CPACK_KIV_SYMBOLS_OUTPUT) from
#   cmake/debian/symbols with dpkg-gensymbols, and fails unless the staged libkiv.so exports
#   exactly the symbols listed there (`./build.sh symbols` updates the list);
# - after packaging (CPACK_POST_BUILD_SCRIPTS, CPACK_PACKAGE_FILES set): adds "Multi-Arch: same"
#   to the control file of the packages in CPACK_KIV_MULTIARCH_SAME, whose files do not collide
#   between architectures (libraries in the multiarch folder, the rest the same everywhere), so
#   that several architectures of them can be installed together.
if(CPACK_PACKAGE_FILES)
  set(KIV_STEP multiarch)
else()
  set(KIV_STEP strip)
endif()

if(KIV_STEP STREQUAL "strip")
  find_program(KIV_OBJCOPY NAMES objcopy REQUIRED)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 8 HEX)
    if(magic MATCHES "^7f454c46")  # ELF
      set(flags)
    elseif(magic STREQUAL "213c617263683e0a")  # "!<arch>\n"
      set(flags --enable-deterministic-archives)
    else()
      continue()
    endif()
    execute_process(COMMAND "${KIV_OBJCOPY}" ${flags} --remove-section=.comment "${file}"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objcopy could not remove .comment from ${file}")
    endif()
  endforeach()

  file(GLOB_RECURSE library LIST_DIRECTORIES false
    "${CPACK_TEMPORARY_DIRECTORY}/Runtime/*/libkiv.so.${CPACK_KIV_VERSION}")
  if(library)
    find_program(KIV_GENSYMBOLS NAMES dpkg-gensymbols REQUIRED)
    # Level 4: any symbol or library that appeared or disappeared fails.
    execute_process(COMMAND "${KIV_GENSYMBOLS}" -c4 "-p${CPACK_KIV_RUNTIME_PACKAGE}"
        "-v${CPACK_KIV_VERSION}" "-I${CPACK_KIV_SYMBOLS_TEMPLATE}" "-e${library}"
        "-O${CPACK_KIV_SYMBOLS_OUTPUT}"
      WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${out}\nlibkiv.so does not export the symbols that "
        "${CPACK_KIV_SYMBOLS_TEMPLATE} lists; `./build.sh symbols` updates it")
    endif()
  endif()
else()
  find_program(KIV_DPKG_DEB NAMES dpkg-deb REQUIRED)
  foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND "${KIV_DPKG_DEB}" --field "${deb}" Package
      OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT package IN_LIST CPACK_KIV_MULTIARCH_SAME)
      continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND "${KIV_DPKG_DEB}" --raw-extract "${deb}" "${tree}"
      COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
        "${control}")
      file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    # CPack compresses with gzip; so does the package made again.
    execute_process(COMMAND "${KIV_DPKG_DEB}" --root-owner-group -Zgzip --build "${tree}" "${deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
  endforeach()
endif()
