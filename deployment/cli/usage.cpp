// SPDX-License-Identifier: Apache-2.0
#include "commands.hpp"

namespace kiv::cli {

// clang-format off
const char* const kMainUsage = R"usage(usage: kiv COMMAND [OPTION]...
A command for the whole Kiv cloud API, with the credentials of the kiv library: KIV_ variables
and the files /etc/kiv.conf, ~/.kiv.conf and ./kiv.conf.

Commands:
  api        make one API call and write its answer as JSON
  config     show where each configuration value comes from, or check the configuration

Options:
  -h, --help  this text (kiv COMMAND --help: the command's own)
  --version   the version

Exit statuses: 0 success, 1 an error answer of the API, 2 a usage error, 3 a configuration
error, 4 a transport, TLS or token failure, 130 interrupted. See kiv(1).
)usage";

const char* const kApiUsage = R"usage(usage: kiv api [OPTION]... PATH
Makes one call of the Kiv API: METHOD on the endpoint's base URL followed by PATH (such as
/vps/), and writes the answer to standard output as JSON: indented when standard output is a
terminal, compact otherwise, every number exactly as received. An empty answer writes nothing.
An error answer writes its body as received, and its text to standard error (exit status 1).

  -X, --method METHOD    the HTTP method, upper-cased (default GET, or POST with a body)
      --data JSON        the request body, which must be JSON; @FILE reads it from FILE, @- from
                         standard input (at most 4194304 bytes)
      --input FILE       the same as --data @FILE (- for standard input)
  -f, --raw-field KEY=VALUE
                         a member of a JSON object body, its value a text; with -X GET a
                         parameter of the query instead, form-encoded (signed with the path)
  -F, --field KEY=VALUE  as -f, but true, false, null and numbers typed, @FILE read as a text
  -H, --header "NAME: VALUE"
                         a further header of the call (not of the time or token request);
                         not one that carries credentials
      --endpoint NAME    an endpoint name or base URL (default: KIV_ENDPOINT, the
                         configuration's [default] endpoint, else kiv-eu)
      --no-auth          send no credentials
  -i, --include          write the answer's status line and headers before it
      --silent           write no answer body
      --retry N          try again up to N times (0 to 10) after a 429, 502, 503 or 504 answer or
                         a failed connection; once a request was sent, only GET, HEAD, PUT and
                         DELETE are tried again
  -v, --verbose          write each API request's and response's head to standard error,
                         credentials masked (not the OAuth 2.0 token request)
  -h, --help             this text
)usage";

const char* const kConfigUsage = R"usage(usage: kiv config list [--endpoint NAME]
       kiv config check [--endpoint NAME]
list: shows each configuration value (the endpoint and every credential, secrets masked) with
  its source: the command line, an environment variable, or a configuration file and section;
  which configuration files exist and were read; and the authentication method that results,
  or the error that stops a client from being made (exit status 3).
check: resolves the configuration, then proves the credentials: measures the clock offset (signed
  requests) or obtains an OAuth 2.0 token, then makes the authenticated call GET /vps/, and
  reports the outcome; the API's refusal is an error (exit status 1).

      --endpoint NAME    an endpoint name or base URL (default: the configured one, else kiv-eu)
  -h, --help             this text
)usage";
// clang-format on

}  // namespace kiv::cli
