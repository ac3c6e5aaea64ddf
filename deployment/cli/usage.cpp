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
  --help     this text (kiv COMMAND --help: the command's own)
  --version  the version

Exit statuses: 0 success, 1 an error answer of the API, 2 a usage error, 3 a configuration
error, 4 a transport, TLS or token failure, 130 interrupted. See kiv(1).
)usage";

// The raw literal ends only at the delimiter `)usage"`, so the brackets and quotes in the text
// need no escapes. The text starts right after the opening bracket, which keeps a blank line from
// coming first. Its numbers are plain text, not taken from constants: 4194304 is 4 * 1024 * 1024
// bytes, and a change to a limit or default in the code has to be repeated here by hand.
const char* const kApiUsage = R"usage(usage: kiv api [OPTION]... PATH
Makes one call of the Kiv API: METHOD on the endpoint's base URL followed by PATH (such as
/vps/), and writes the answer to standard output as JSON: indented when standard output is a
terminal, compact otherwise, every number exactly as received. An empty answer writes nothing.

  --method METHOD   the HTTP method (default GET, or POST with --data)
  --data JSON       the request body, which must be JSON; @FILE reads it from FILE, @- from
                    standard input (at most 4194304 bytes)
  --endpoint NAME   an endpoint name or base URL (default: KIV_ENDPOINT, the configuration's
                    [default] endpoint, else kiv-eu)
  --no-auth         send no credentials
  --include         write the answer's status line and headers before it
  --retry N         try again up to N times (0 to 10) after a 429, 502, 503 or 504 answer or a
                    failed connection; only GET, HEAD, PUT and DELETE are tried again
  --verbose         write each request's and response's head to standard error, credentials
                    masked
  --help            this text
)usage";

// The second usage line is indented by seven spaces, the width of "usage: ", so that both forms of
// the command line up. Exit status 3 is the configuration error that kMainUsage lists, and the
// endpoint default is a short form of the one kApiUsage spells out; a change to either has to be
// made in both texts.
const char* const kConfigUsage = R"usage(usage: kiv config list [--endpoint NAME]
       kiv config check [--endpoint NAME]
list: shows each configuration value (the endpoint and every credential, secrets masked) with
  its source: the command line, an environment variable, or a configuration file and section;
  which configuration files exist and were read; and the authentication method that results,
  or the error that stops a client from being made (exit status 3).
check: resolves the configuration, then makes the time request (for signed requests, showing
  the clock offset) or obtains an OAuth 2.0 token, and reports the outcome.

  --endpoint NAME   an endpoint name or base URL (default: the configured one, else kiv-eu)
  --help            this text
)usage";
// clang-format on

}  // namespace kiv::cli
