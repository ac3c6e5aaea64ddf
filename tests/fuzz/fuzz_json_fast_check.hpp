// SPDX-License-Identifier: Apache-2.0
// The fast answer decoder against the JSON library's own parser, on any bytes: what the fast one
// takes, the library takes with the same result; and the decoders that callers use give the
// library's result and error text, whichever of the two decided.
#pragma once

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_properties.hpp"
#include "kiv/internal/json/json_fast.hpp"
#include "kiv/internal/json/json_reference.hpp"
#include "kiv/json.hpp"

namespace kiv::fuzz {

// Takes the library's reading of a text as the reference and compares the other decoders with it
// for three destinations: a generic document, a list of texts and a user record. Outcome turns
// success or an error into one text, so a single string comparison covers both whether a decoder
// failed and what it said. Destinations start with a marker value, which shows whether a decoder
// wrote to them.
inline std::string Outcome(const kiv::Error& e) {
  return e ? "error \"" + e.message() + "\"" : "ok";
}

inline std::string CheckFastDecoder(std::string_view text) {
  for (const bool preserve : {false, true}) {
    const std::string mode = preserve ? "number-preserving: " : "plain: ";
    kiv::JSON want;
    const kiv::Error want_error = kiv::internal::ReferenceParseFirstValue(text, preserve, want);

    kiv::JSON fast;
    // False means the fast decoder declined the text, which is allowed even for valid JSON; only a
    // text it takes must match. The public decoder below is held to the reference either way.
    if (kiv::internal::FastParseFirstValue(text, preserve, fast)) {
      if (want_error) return mode + "the fast decoder took what the library refuses";
      if (!SameDocument(fast, want)) return mode + "the fast decoder's document differs";
    }
    kiv::JSON got = {{"untouched", true}};
    const kiv::Error e = kiv::detail::ParseFirstValue(text, preserve, got);
    if (Outcome(e) != Outcome(want_error)) {
      return mode + Outcome(e) + " where the library gives " + Outcome(want_error);
    }
    if (!e && !SameDocument(got, want)) return mode + "the document differs";
  }

  std::vector<std::string> want;
  bool want_null = false;
  const kiv::Error want_error = kiv::internal::ReferenceDecodeTexts(text, want, want_null);
  // Both forms of the fast scanner's list: compact entries, and a view per text.
  for (const std::size_t compact_limit :
       {kiv::internal::TextListAccess::kCompactLimit, std::size_t{0}}) {
    kiv::TextList fast;
    bool fast_null = false;
    if (kiv::internal::FastScanTexts(text, fast, fast_null, compact_limit)) {
      if (want_error) return "texts: the fast decoder took what the library refuses";
      if (fast_null != want_null) return "texts: null is not null";
      // The four-iterator form compares lengths too, so a list that is merely a prefix of the
      // other counts as different.
      if (!std::equal(fast.begin(), fast.end(), want.begin(), want.end())) {
        return "texts: the fast decoder's texts differ";
      }
    }
  }
  const std::vector<std::string> untouched{"untouched"};
  std::vector<std::string> list = untouched;
  const kiv::Error list_error = kiv::detail::DecodeJSON(text, list);
  if (Outcome(list_error) != Outcome(want_error)) {
    return "list: " + Outcome(list_error) + " where the library gives " + Outcome(want_error);
  }
  // A JSON null succeeds but leaves the destination alone, so the marker must survive; an empty
  // array must instead clear it.
  if (!list_error && list != (want_null ? untouched : want)) return "list: the texts differ";

  std::vector<std::string> seen = untouched;
  kiv::TextListView view{[&seen](const kiv::TextList& texts) {
    // Copies the texts during the call, so the comparison below does not depend on how long the
    // list stays valid.
    seen.assign(texts.begin(), texts.end());
    return kiv::Error();
  }};
  const kiv::Error view_error = kiv::detail::DecodeJSON(text, view);
  if (Outcome(view_error) != Outcome(want_error)) {
    return "view: " + Outcome(view_error) + " where the library gives " + Outcome(want_error);
  }
  if (!view_error && seen != (want_null ? untouched : want)) return "view: the texts differ";
  if (view_error && seen != untouched) return "view: called for an answer that does not decode";

  // A user record, converted by the library from its own document.
  kiv::JSON document;
  // Ends in one of three states: a record that is due, an error text that is due, or neither when
  // the library's cast would be undefined, in which case the comparison is skipped.
  std::optional<Server> expected;
  std::string expected_error;
  if (kiv::Error e = kiv::internal::ReferenceParseFirstValue(text, false, document)) {
    expected_error = e.message();
  } else if (!CastIsUndefined(document)) {
    expected.emplace().name = "untouched";
    if (!document.is_null()) {
      try {
        document.get_to(*expected);
      } catch (const std::exception& ex) {
        expected_error = kiv::detail::JSONError(ex).message();
        // The conversion can throw after filling some members, so the partial record is dropped
        // and only the error text is compared.
        expected.reset();
      }
    }
  }
  if (expected || !expected_error.empty()) {
    Server got;
    got.name = "untouched";
    const kiv::Error e = kiv::detail::DecodeJSON(text, got);
    // An empty expected text stands for success, so this catches an unexpected error, a missing
    // one and a different message alike.
    if ((e ? e.message() : "") != expected_error) return "record: " + Outcome(e);
    if (expected && !(got == *expected)) return "record: the values differ";
  }
  return {};
}

}  // namespace kiv::fuzz
