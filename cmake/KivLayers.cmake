# SPDX-License-Identifier: Apache-2.0
# Fails unless each layer includes only its own headers and those of the layers below it: kiv/base/
# nothing of kiv/ or inifile/ outside itself, inifile/, deployment/emulator/ and deployment/net/
# nothing of kiv/ but kiv/base/. (That they need no symbol from above is checked by base_tests and
# inifile_tests, which link them alone.) Within the library, the folders of kiv/internal/ that serve
# the client take nothing of it: the transport (the built-in HTTP client) sees the public HTTP
# interface and the rules it shares with the client in kiv/internal/common/, never kiv/kiv.hpp or
# the client's internals; JSON decoding sees only the public JSON and error headers.
#
#   cmake -DKIV_SOURCE_DIR=DIR -P cmake/KivLayers.cmake
set(failures "")

# check_layer(FOLDER ALLOWED...): every #include "kiv/..." or "inifile/..." in FOLDER starts with
# one of the ALLOWED prefixes.
function(check_layer folder)
  file(GLOB_RECURSE files "${KIV_SOURCE_DIR}/${folder}/*.hpp" "${KIV_SOURCE_DIR}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^#include \"(kiv|inifile)/")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" path "${include}")
      set(allowed FALSE)
      foreach(prefix IN LISTS ARGN)
        string(FIND "${path}" "${prefix}" at)
        if(at EQUAL 0)
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        file(RELATIVE_PATH name "${KIV_SOURCE_DIR}" "${file}")
        list(APPEND failures "${name} includes ${path}, above its layer")
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

check_layer(kiv/base kiv/base/)
check_layer(inifile inifile/ kiv/base/)
# The emulator is the client's independent peer, and the loopback plumbing is shared by it and
# the test servers: neither leans on the client above the base layer.
check_layer(deployment/emulator kiv/base/)
check_layer(deployment/net kiv/base/)
# What the client and the transport both hold to: the clock seam and the rules of a request.
check_layer(kiv/internal/common kiv/base/ kiv/internal/common/)
check_layer(kiv/internal/transport kiv/base/ kiv/http.hpp kiv/context.hpp kiv/error.hpp
            kiv/internal/common/ kiv/internal/transport/)
check_layer(kiv/internal/json kiv/base/ kiv/error.hpp kiv/json.hpp kiv/internal/json/)

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "kiv/base, inifile, the emulator and its plumbing include nothing from above; "
               "the transport, JSON decoding and their common rules nothing of the client")
