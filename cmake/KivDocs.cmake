# SPDX-License-Identifier: Apache-2.0
# The API reference (KIV_DOCS=ON): Doxygen over the installed public headers and nothing else,
# with every warning an error, so that a public declaration without a doc comment fails the
# build. The HTML goes to docs/html in the build folder, and is installed with the development
# files into share/doc/kiv/html. Included by KivInstall.cmake, which lists the headers and,
# before any rule copies a file, checks that docs/html/index.html was built.
option(KIV_DOCS "Build the API reference with Doxygen, and install it" OFF)
if(NOT KIV_DOCS)
  return()
endif()
find_package(Doxygen REQUIRED)

set(KIV_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
set(KIV_DOCS_INPUT "")
foreach(header IN LISTS KIV_PUBLIC_HEADERS ITEMS "${PROJECT_SOURCE_DIR}/docs/mainpage.dox")
  string(APPEND KIV_DOCS_INPUT " \"${header}\"")
endforeach()
# Headers are named by the paths that programs include.
set(KIV_DOCS_STRIP "\"${PROJECT_SOURCE_DIR}\" \"${PROJECT_BINARY_DIR}/generated\"")
configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${KIV_DOCS_OUTPUT}/Doxyfile" @ONLY)

add_custom_command(OUTPUT "${KIV_DOCS_OUTPUT}/html/index.html"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${KIV_DOCS_OUTPUT}/html"
  COMMAND Doxygen::doxygen "${KIV_DOCS_OUTPUT}/Doxyfile"
  DEPENDS ${KIV_PUBLIC_HEADERS} "${PROJECT_SOURCE_DIR}/docs/Doxyfile.in"
    "${PROJECT_SOURCE_DIR}/docs/doc_comments.awk" "${PROJECT_SOURCE_DIR}/docs/mainpage.dox"
  WORKING_DIRECTORY "${KIV_DOCS_OUTPUT}"
  COMMENT "Building the API reference"
  VERBATIM)
add_custom_target(kiv_docs ALL DEPENDS "${KIV_DOCS_OUTPUT}/html/index.html")
install(DIRECTORY "${KIV_DOCS_OUTPUT}/html/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/html"
  COMPONENT Development)
