// SPDX-License-Identifier: Apache-2.0
#include "inifile/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "test_files.hpp"

namespace kiv::inifile {
namespace {

using kiv::testing::PrintTo;
using testing::cat;
using testing::Keys;
using testing::render;
using testing::Sections;

// Adding doubles as looking up: addSection hands back the section already there, so repeated calls
// with one name reach one section. The name must not be empty, which addSection refuses, so the
// default section is named as "DEFAULT" here.
ConfigSection& section(ConfigDocument& document, std::string_view name) {
  return *document.addSection(name).value();
}

// ASSERT_TRUE needs a function that returns void and leaves only this helper when it fails; the
// calling test carries on with the key unset.
void set(ConfigDocument& document, std::string_view sectionName, std::string_view key,
         std::string value) {
  ASSERT_TRUE(section(document, sectionName).setKey(key, std::move(value)).ok());
}

// Builds a document from sections of keys, in this order.
std::unique_ptr<ConfigDocument> build(const Sections& sections) {
  // Starts without sections, so "DEFAULT" exists only where a case lists it. NoDefaultSectionAtAll
  // depends on that.
  auto document = newConfigDocument();
  for (const auto& [name, keys] : sections) {
    ConfigSection& s = section(*document, name);
    // EXPECT_TRUE rather than ASSERT_TRUE, because a function that returns a value cannot use the
    // latter. A key name listed twice would keep its first place and take the last value.
    for (const auto& [key, value] : keys) EXPECT_TRUE(s.setKey(key, value).ok());
  }
  return document;
}

TEST(ConfigDocument, CreationGivesNoSectionsOrOnlyTheDefaultSection) {
  const auto fresh = newConfigDocument();
  // The leading :: is needed for the matchers: within namespace kiv, a plain testing:: finds the
  // project's own namespace before that of GoogleTest.
  EXPECT_THAT(fresh->sectionOrder(), ::testing::IsEmpty());
  // The empty name asks for the default section, so the failure names "DEFAULT" although the
  // caller passed "". A new document does not create that section on lookup.
  EXPECT_EQ(fresh->findSection("").error().message(), R"(section "DEFAULT" does not exist)");

  const auto empty = emptyConfigDocument();
  EXPECT_THAT(empty->sectionOrder(), ::testing::ElementsAre("DEFAULT"));
  const Result<const ConfigSection*> defaults = empty->findSection("");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value()->name(), "DEFAULT");
  EXPECT_THAT(defaults.value()->keyOrder(), ::testing::IsEmpty());
}

TEST(ConfigDocument, AddSectionReturnsTheExistingSectionUnchanged) {
  auto document = newConfigDocument();
  ConfigSection* first = document->addSection("kiv-eu").value();
  ASSERT_TRUE(first->setKey("a", "1").ok());
  ASSERT_TRUE(document->addSection("other").ok());

  const Result<ConfigSection*> again = document->addSection("kiv-eu");
  ASSERT_TRUE(again.ok());
  // Comparing addresses shows that no second section was made, and that the pointer taken before
  // "other" was added still leads to the same section.
  EXPECT_EQ(again.value(), first);
  EXPECT_EQ(&again.value()->document(), document.get());
  EXPECT_THAT(again.value()->keyOrder(), ::testing::ElementsAre("a"));
  EXPECT_THAT(document->sectionOrder(), ::testing::ElementsAre("kiv-eu", "other"));
}

TEST(ConfigDocument, EmptyNamesFailAndChangeNothing) {
  auto document = emptyConfigDocument();
  // Lookup and creation treat the empty name differently: findSection("") means "DEFAULT", while
  // addSection("") fails even when that section exists.
  EXPECT_EQ(document->addSection("").error().message(), "empty section name");
  ConfigSection& defaults = section(*document, "DEFAULT");
  EXPECT_EQ(defaults.setKey("", "x").error().message(), "error creating new key: empty key name");
  // Comparing the whole rendering also catches a key or section left behind by a refused call,
  // which the messages alone would not show.
  EXPECT_EQ(render(*document), render(Sections{{"DEFAULT", {}}}));
}

TEST(ConfigDocument, NamesCompareByteForByte) {
  const auto document = build({{"DEFAULT", {{"k", "d"}}},
                               {"default", {{"endpoint", "x"}}},
                               {" kiv-eu ", {{"K", "upper"}}}});
  EXPECT_EQ(document->findSection("default").value()->findKey("endpoint").value()->expandedValue(),
            "x");
  // "DEFAULT" and "default" are two sections here. The endpoint set in the lower-case one must not
  // be found through the upper-case one, whose own keys hold only "k".
  EXPECT_EQ(document->findSection("DEFAULT").value()->findKey("endpoint").error().message(),
            R"(error when getting key of section "DEFAULT": key "endpoint" not exists)");
  EXPECT_EQ(document->findSection("Default").error().message(),
            R"(section "Default" does not exist)");
  EXPECT_EQ(document->findSection("kiv-eu").error().message(),
            R"(section "kiv-eu" does not exist)");
  // The spaces around the section name belong to it, which is why "kiv-eu" just failed. Its key is
  // "K"; the "k" in "DEFAULT" does not help, because a section name without a dot has no parent to
  // search.
  const ConfigSection* spaced = document->findSection(" kiv-eu ").value();
  EXPECT_FALSE(spaced->findKey("k").ok());
  EXPECT_FALSE(spaced->findKey(" K").ok());
  EXPECT_TRUE(spaced->findKey("K").ok());
}

TEST(ConfigDocument, SetKeyReplacesTheValueAndKeepsThePlace) {
  auto document = newConfigDocument();
  ConfigSection& s = section(*document, "s");
  const ConfigKey* a = s.setKey("a", "1").value();
  ASSERT_TRUE(s.setKey("b", "1").ok());
  const Result<const ConfigKey*> again = s.setKey("a", "2");
  ASSERT_TRUE(again.ok());
  // The key object is kept when its value is replaced, so a pointer taken from the first setKey
  // reads the new value below.
  EXPECT_EQ(again.value(), a);
  EXPECT_EQ(&a->section(), &s);
  EXPECT_EQ(a->value(), "2");
  EXPECT_THAT(s.keyOrder(), ::testing::ElementsAre("a", "b"));
}

// A value set again may be longer or shorter, of any size, and neither it nor its neighbours
// change otherwise.
TEST(ConfigDocument, AValueSetAgainIsWholeAtEveryLength) {
  auto document = newConfigDocument();
  ConfigSection& s = section(*document, "s");
  ASSERT_TRUE(s.setKey("before", "b").ok());
  const ConfigKey* key = s.setKey("k", "").value();
  ASSERT_TRUE(s.setKey("after", "a").ok());
  // The order of lengths matters: it grows, shrinks, repeats and returns to empty, so both larger
  // and smaller values follow each other on the same key.
  for (const std::size_t length : {0, 1, 40, 3, 600, 600, 601, 5, 300'000, 0, 1'000'000, 17}) {
    // The "!" marks the end, so a value cut short or followed by an old tail differs. Length 600
    // gives 601 bytes, and length 0 gives the empty text without the mark.
    const std::string value = std::string(length, 'v') + (length > 0 ? "!" : "");
    ASSERT_EQ(s.setKey("k", value).value(), key);
    EXPECT_EQ(key->value(), value);
  }
  EXPECT_EQ(s.findKey("before").value()->value(), "b");
  EXPECT_EQ(s.findKey("after").value()->value(), "a");
  EXPECT_THAT(s.keyOrder(), ::testing::ElementsAre("before", "k", "after"));
}

// The same names in many sections stay apart, each section keeps its own order, and every key is
// found where it was set, however large the document.
TEST(ConfigDocument, ManySectionsOfTheSameKeyNamesStayApart) {
  auto document = newConfigDocument();
  for (int n = 0; n < 3000; ++n) {
    ConfigSection& s = section(*document, cat("s", std::to_string(n)));
    // Since 3 and 7 share no factor, k * 3 + n modulo 7 yields key_0 to key_6 once each, with a
    // start that shifts by section. For n = 1 the order is 1, 4, 0, 3, 6, 2, 5.
    for (int k = 0; k < 7; ++k) {
      ASSERT_TRUE(s.setKey(cat("key_", std::to_string((k * 3 + n) % 7)),
                           cat(std::to_string(n), "/", std::to_string(k)))
                      .ok());
    }
  }
  // Checking starts only once the whole document is built, so a key lost or moved to a wrong
  // section while later ones were added shows up. The same formula recomputes the names and their
  // order.
  for (int n = 0; n < 3000; ++n) {
    const ConfigSection* s = document->findSection(cat("s", std::to_string(n))).value();
    std::vector<std::string> order;
    for (int k = 0; k < 7; ++k) {
      const std::string name = cat("key_", std::to_string((k * 3 + n) % 7));
      order.push_back(name);
      const Result<const ConfigKey*> key = s->findKey(name);
      ASSERT_TRUE(key.ok()) << name;
      EXPECT_EQ(&key.value()->section(), s);
      EXPECT_EQ(key.value()->value(), cat(std::to_string(n), "/", std::to_string(k)));
    }
    EXPECT_EQ(s->keyOrder(), order);
    // No section sets key_7, and these names have no dots, so neither the section nor a parent can
    // supply it.
    EXPECT_FALSE(s->findKey("key_7").ok());
  }
}

// A reference to an empty value is replaced by nothing, giving "xy". Were the empty value taken
// for a missing key, the text would stay "x%(empty)sy".
TEST(ConfigDocument, AKeyWithTheEmptyValueIsPresent) {
  const auto document = build({{"s", {{"empty", ""}, {"ref", "x%(empty)sy"}}}});
  const ConfigSection* s = document->findSection("s").value();
  const Result<const ConfigKey*> empty = s->findKey("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value()->expandedValue(), "");
  EXPECT_EQ(s->findKey("ref").value()->expandedValue(), "xy");
}

// A case fills either foundIn or error. An empty error means that the key must be found, so a
// failing case has to give its full message.
struct ParentCase {
  std::string name;
  Sections sections;
  std::string from;       // the section asked
  std::string key;        // the key asked
  std::string foundIn{};  // the section whose key is found, when one is
  std::string error{};    // otherwise the failure
};

class FindKeyTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(FindKeyTest, SearchesTheNearestExistingParents) {
  const ParentCase& c = GetParam();
  const auto document = build(c.sections);
  // The section asked must exist in the case, or be "" for the default one; only the key lookup is
  // allowed to fail here.
  const Result<const ConfigKey*> key = document->findSection(c.from).value()->findKey(c.key);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a key that was found.
    ASSERT_TRUE(key.ok()) << key.error().message();
    // The key reports the section that holds it, not the one asked, and this tells which parent
    // supplied it.
    EXPECT_EQ(key.value()->section().name(), c.foundIn);
    EXPECT_EQ(key.value()->name(), c.key);
  } else {
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), c.error);
  }
}

// Must stay above kParentCases, which copies it during initialization; within one source file
// these objects are initialized in the order they are defined.
const Keys kK = {{"k", "1"}};

// Parents come from cutting the name at its last dot, again and again, skipping sections that do
// not exist: "a.b.c" tries "a.b", then "a". An empty remainder means the default section, so ".x"
// reaches "DEFAULT", and ".." does so after the missing ".". A name without dots has no parent,
// hence "kiv-eu" does not inherit from "DEFAULT". A failure names the last existing section
// searched, not the one asked.
const ParentCase kParentCases[] = {
    {.name = "OwnKeyFirst",
     .sections = {{"a", kK}, {"a.b", kK}},
     .from = "a.b",
     .key = "k",
     .foundIn = "a.b"},
    {.name = "FromTheParent",
     .sections = {{"a", kK}, {"a.b", {}}},
     .from = "a.b",
     .key = "k",
     .foundIn = "a"},
    {.name = "ParentLacksItToo",
     .sections = {{"a", {}}, {"a.b", {}}},
     .from = "a.b",
     .key = "k",
     .error = R"(error when getting key of section "a": key "k" not exists)"},
    {.name = "SkipsAMissingParent",
     .sections = {{"a", kK}, {"a.b.c", {}}},
     .from = "a.b.c",
     .key = "k",
     .foundIn = "a"},
    {.name = "NearestParentWins",
     .sections = {{"a", kK}, {"a.b", kK}, {"a.b.c", {}}},
     .from = "a.b.c",
     .key = "k",
     .foundIn = "a.b"},
    {.name = "FailureNamesTheLastParentReached",
     .sections = {{"a", {}}, {"a.b.c", {}}},
     .from = "a.b.c",
     .key = "k",
     .error = R"(error when getting key of section "a": key "k" not exists)"},
    {.name = "NoParentSectionAtAll",
     .sections = {{"DEFAULT", kK}, {"b", {}}},
     .from = "b",
     .key = "k",
     .error = R"(error when getting key of section "b": key "k" not exists)"},
    {.name = "DottedWithoutParents",
     .sections = {{"DEFAULT", kK}, {"x.y.z", {}}},
     .from = "x.y.z",
     .key = "k",
     .error = R"(error when getting key of section "x.y.z": key "k" not exists)"},
    {.name = "LeadingDotReachesTheDefaultSection",
     .sections = {{"DEFAULT", kK}, {".x", {}}},
     .from = ".x",
     .key = "k",
     .foundIn = "DEFAULT"},
    {.name = "DefaultPrefixReachesTheDefaultSection",
     .sections = {{"DEFAULT", kK}, {"DEFAULT.y", {}}},
     .from = "DEFAULT.y",
     .key = "k",
     .foundIn = "DEFAULT"},
    {.name = "LeadingDotWithoutTheKeyNamesDEFAULT",
     .sections = {{"DEFAULT", {}}, {".x", {}}},
     .from = ".x",
     .key = "k",
     .error = R"(error when getting key of section "DEFAULT": key "k" not exists)"},
    {.name = "LowerCaseDefaultIsNoParentOfTheDefaultSection",
     .sections = {{"DEFAULT", kK}, {"default", {}}},
     .from = "default",
     .key = "k",
     .error = R"(error when getting key of section "default": key "k" not exists)"},
    {.name = "EndpointSectionIsNoChildOfTheDefaultSection",
     .sections = {{"DEFAULT", kK}, {"kiv-eu", {}}},
     .from = "kiv-eu",
     .key = "k",
     .error = R"(error when getting key of section "kiv-eu": key "k" not exists)"},
    {.name = "TrailingDot",
     .sections = {{"x", kK}, {"x.", {}}},
     .from = "x.",
     .key = "k",
     .foundIn = "x"},
    {.name = "OnlyDots",
     .sections = {{"DEFAULT", kK}, {"..", {}}},
     .from = "..",
     .key = "k",
     .foundIn = "DEFAULT"},
    {.name = "DefaultSectionAskedDirectly",
     .sections = {{"DEFAULT", kK}},
     .from = "",
     .key = "k",
     .foundIn = "DEFAULT"},
};

INSTANTIATE_TEST_SUITE_P(ConfigSection, FindKeyTest, ::testing::ValuesIn(kParentCases),
                         kiv::testing::ByCaseName());

TEST(ConfigSection, ParentSearchOfALongDottedNameIsLinear) {
  // 200000 candidate parents of 200 kB on average: hashing or comparing each would take minutes.
  std::string name = "a";
  for (int i = 0; i < 200000; ++i) name += ".a";
  auto document = newConfigDocument();
  set(*document, "a", "k", "top");
  // Dots stand at the odd positions of the name, and steps of 40000 keep the position odd, so each
  // cut ends just before a dot and makes a real parent. Positions 40001 to 360001 give nine
  // sections without "k", which the search must pass.
  for (std::size_t dot = 40001; dot < name.size(); dot += 40000) {
    ASSERT_TRUE(document->addSection(std::string_view(name).substr(0, dot)).ok());
  }
  const ConfigSection& deepest = section(*document, name);
  const Result<const ConfigKey*> key = deepest.findKey("k");
  ASSERT_TRUE(key.ok());
  // "a" is the shortest parent, so the search has gone through the whole chain of candidates
  // before it finds the key.
  EXPECT_EQ(key.value()->section().name(), "a");
}

struct ExpandCase {
  std::string name;
  Sections sections;
  std::string from;  // section of the key expanded
  std::string key;
  std::string expected;
};

class ExpandedValueTest : public ::testing::TestWithParam<ExpandCase> {};

// The key may come from a parent of the section asked, and its references are then looked up from
// that parent. In KeyFoundInAParentExpandsFromThatParent the result is "from a", although "a.b"
// has its own "r".
TEST_P(ExpandedValueTest, Expands) {
  const ExpandCase& c = GetParam();
  const auto document = build(c.sections);
  const Result<const ConfigKey*> key = document->findSection(c.from).value()->findKey(c.key);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key.value()->expandedValue(), c.expected);
}

// Makes links keys that each refer to the next, then a last one holding end. With two links, k0 is
// "%(k1)s", k1 is "%(k2)s" and k2 is end, so expanding k0 takes two passes.
Keys chain(int links, std::string end) {
  Keys keys;
  for (int i = 0; i < links; ++i) {
    keys.emplace_back(cat("k", std::to_string(i)), cat("%(k", std::to_string(i + 1), ")s"));
  }
  keys.emplace_back(cat("k", std::to_string(links)), std::move(end));
  return keys;
}

// Like kK, this has to be defined before the table that copies it.
const std::pair<std::string, Keys> kRegion = {"DEFAULT", {{"region", "kiv-eu"}}};

// Each pass takes the leftmost reference, looks its name up from the key's section and its
// parents, then in "DEFAULT", and replaces every occurrence of that reference. An unresolved one
// ends the work, even if later ones could be resolved. A key outside "DEFAULT" that names itself
// gets the default section's value. At most 99 passes are made: 99 links reach "end", 100 stop at
// "%(k100)s", and "a%(x)s" grows from one "a" to 100.
const ExpandCase kExpandCases[] = {
    {.name = "NoPercent",
     .sections = {{"s", {{"k", "plain ) s ( text"}}}},
     .from = "s",
     .key = "k",
     .expected = "plain ) s ( text"},
    {.name = "FromTheDefaultSection",
     .sections = {kRegion, {"default", {{"endpoint", "%(region)s"}}}},
     .from = "default",
     .key = "endpoint",
     .expected = "kiv-eu"},
    {.name = "UnresolvedFirstStopsAtOnce",
     .sections = {kRegion, {"s", {{"k", "%(zz)s/%(region)s"}}}},
     .from = "s",
     .key = "k",
     .expected = "%(zz)s/%(region)s"},
    {.name = "AllOccurrencesInOnePassThenStop",
     .sections = {kRegion, {"s", {{"k", "%(region)s/%(zz)s/%(region)s"}}}},
     .from = "s",
     .key = "k",
     .expected = "kiv-eu/%(zz)s/kiv-eu"},
    {.name = "SelfReferenceFallsBackToTheDefaultSection",
     .sections = {{"DEFAULT", {{"x", "d"}}}, {"kiv-eu", {{"x", "%(x)s"}}}},
     .from = "kiv-eu",
     .key = "x",
     .expected = "d"},
    {.name = "SelfReferenceWithoutDefaultStays",
     .sections = {{"DEFAULT", {}}, {"kiv-eu", {{"x", "%(x)s"}}}},
     .from = "kiv-eu",
     .key = "x",
     .expected = "%(x)s"},
    {.name = "NoDefaultSectionAtAll",
     .sections = {{"kiv-eu", {{"x", "%(x)s"}}}},
     .from = "kiv-eu",
     .key = "x",
     .expected = "%(x)s"},
    {.name = "SelfReferenceInTheDefaultSectionGrowsEveryPass",
     .sections = {{"DEFAULT", {{"x", "a%(x)s"}}}},
     .from = "DEFAULT",
     .key = "x",
     .expected = std::string(100, 'a') + "%(x)s"},
    {.name = "OwnSectionBeforeTheDefaultSection",
     .sections = {{"DEFAULT", {{"r", "d"}}}, {"kiv-eu", {{"r", "own"}, {"k", "<%(r)s>"}}}},
     .from = "kiv-eu",
     .key = "k",
     .expected = "<own>"},
    {.name = "KeyFoundInAParentExpandsFromThatParent",
     .sections = {{"a", {{"k", "%(r)s"}, {"r", "from a"}}}, {"a.b", {{"r", "from a.b"}}}},
     .from = "a.b",
     .key = "k",
     .expected = "from a"},
    {.name = "ReferenceFoundInAParent",
     .sections = {{"a", {{"r", "from a"}}}, {"a.b", {{"k", "%(r)s"}}}},
     .from = "a.b",
     .key = "k",
     .expected = "from a"},
    {.name = "BroughtInReferencesAreLookedUpFromTheKeysSection",
     .sections = {{"DEFAULT", {{"p", "%(q)s"}, {"q", "from DEFAULT"}}},
                  {"s", {{"k", "%(p)s"}, {"q", "from s"}}}},
     .from = "s",
     .key = "k",
     .expected = "from s"},
    {.name = "ReplacesByTheStoredValue",
     .sections = {{"s", {{"k", "%(a)s"}, {"a", "[%(b)s]"}, {"b", "B"}}}},
     .from = "s",
     .key = "k",
     .expected = "[B]"},
    {.name = "ChainOf99Links",
     .sections = {{"s", chain(99, "end")}},
     .from = "s",
     .key = "k0",
     .expected = "end"},
    {.name = "ChainOf100Links",
     .sections = {{"s", chain(100, "end")}},
     .from = "s",
     .key = "k0",
     .expected = "%(k100)s"},
    {.name = "PlainPercentForms",
     .sections = {{"s", {{"a", "A"}, {"k", "% %() %()s %(a %(a) %(a)x 100%"}}}},
     .from = "s",
     .key = "k",
     .expected = "% %() %()s %(a %(a) %(a)x 100%"},
    {.name = "LeftmostMatchMayHoldPercentAndParen",
     .sections = {{"s", {{"a", "A"}, {"k", "%(%(a)s"}}}},
     .from = "s",
     .key = "k",
     .expected = "%(%(a)s"},
    {.name = "NameWithParenAndPercent",
     .sections = {{"s", {{"%(a", "X"}, {"k", "%(%(a)s"}}}},
     .from = "s",
     .key = "k",
     .expected = "X"},
    {.name = "NameWithLineBreak",
     .sections = {{"s", {{"a\nb", "X"}, {"k", "<%(a\nb)s>"}}}},
     .from = "s",
     .key = "k",
     .expected = "<X>"},
    {.name = "ManyOccurrencesCountAsOnePass",
     .sections = {{"s", {{"k", "%(a)s%(a)s%(a)s-%(b)s"}, {"a", "x"}, {"b", "%(a)s"}}}},
     .from = "s",
     .key = "k",
     .expected = "xxx-x"},
    {.name = "AdjacentDifferentReferences",
     .sections = {{"s", {{"k", "%(a)s%(b)s%(a)s"}, {"a", "1"}, {"b", "2"}}}},
     .from = "s",
     .key = "k",
     .expected = "121"},
    {.name = "SimilarNamesAreNotOccurrences",
     .sections = {{"s", {{"k", "%(a)s %(ab)s %(a)x %(a)s"}, {"a", "1"}, {"ab", "2"}}}},
     .from = "s",
     .key = "k",
     .expected = "1 2 %(a)x 1"},
};

INSTANTIATE_TEST_SUITE_P(ConfigKey, ExpandedValueTest, ::testing::ValuesIn(kExpandCases),
                         kiv::testing::ByCaseName());

TEST(ConfigKey, ExpansionStopsBeforeItWouldPassTheBound) {
  // Every pass doubles the text: 10 bytes times 2^16 is the last length within 1 MiB.
  const auto document = build({{"DEFAULT", {{"x", "%(x)s%(x)s"}}}});
  const std::string expanded =
      document->findSection("").value()->findKey("x").value()->expandedValue();
  // The stored text has 10 bytes and each 5-byte reference becomes 10, so 16 passes give 655360
  // bytes. A 17th would give 1310720, over 1 MiB, and is not made. The limit on passes is not
  // reached.
  ASSERT_EQ(expanded.size(), 10u << 16);
  EXPECT_LE(expanded.size(), maxExpandedLength);
  std::string expected;
  // The 655360 bytes are 2^17 references of 5 bytes. Comparing the text shows that the refused
  // pass left nothing half replaced or cut off.
  for (int i = 0; i < 1 << 17; ++i) expected += "%(x)s";
  EXPECT_EQ(expanded, expected);
}

TEST(ConfigKey, ExpansionReachingExactlyTheBoundIsMade) {
  // Sized from the constant, so the cases stay exactly at the bound and one byte beyond it if the
  // constant changes.
  const std::string atBound(maxExpandedLength, 'v');
  const auto document = build({{"s",
                                {{"fits", atBound},
                                 {"over", atBound + "v"},
                                 {"a", "%(fits)s"},
                                 {"b", "%(over)s"},
                                 {"c", "%(fits)s%(fits)s"}}}});
  const ConfigSection* s = document->findSection("s").value();
  EXPECT_EQ(s->findKey("a").value()->expandedValue(), atBound);
  EXPECT_EQ(s->findKey("b").value()->expandedValue(), "%(over)s");
  // One replacement would fit, but a pass replaces both occurrences and the result would be twice
  // the bound. The pass is refused as a whole, so neither reference changes.
  EXPECT_EQ(s->findKey("c").value()->expandedValue(), "%(fits)s%(fits)s");
}

TEST(ConfigKey, AStoredValueBeyondTheBoundIsReturnedAsItIs) {
  // The bound limits what replacing may produce, not what may be stored. Replacing the 5-byte
  // reference by "v" would still leave the text one byte over, so it stays in place.
  const std::string huge = std::string(maxExpandedLength, 'h') + "%(r)s";
  const auto document = build({{"s", {{"k", huge}, {"r", "v"}}}});
  EXPECT_EQ(document->findSection("s").value()->findKey("k").value()->expandedValue(), huge);
}

TEST(ConfigKey, TwoKeysDoublingEachOtherStayWithinTheBound) {
  const auto document = build({{"DEFAULT", {{"a", "%(b)s%(b)s"}, {"b", "%(a)s%(a)s"}}}});
  const std::string expanded =
      document->findSection("").value()->findKey("a").value()->expandedValue();
  EXPECT_LE(expanded.size(), maxExpandedLength);
  // Each pass swaps the references of one key for twice as many of the other, doubling the text.
  // Expansion stops only when the next doubling would not fit, so the text must already exceed
  // half the bound.
  EXPECT_GT(expanded.size(), maxExpandedLength / 2);
}

TEST(ConfigKey, ReferenceScanIsLinearOnHostileText) {
  // Many "%(" without a closing parenthesis, then many references of a long name: a naive scan
  // is quadratic in both.
  std::string opens;
  for (int i = 0; i < 200000; ++i) opens += "%(";
  std::string longName(100000, 'n');
  std::string refs;
  for (int i = 0; i < 5; ++i) refs += "%(" + longName + ")s";
  // A name may itself hold "%" and "(", so the last part of "k" is one reference whose name is the
  // whole of opens. No key has that name, so expansion ends there after the five long references
  // were replaced in one pass.
  const auto document =
      build({{"s", {{"open", opens}, {"k", refs + "%(" + opens + ")s"}, {longName, "v"}}}});
  const ConfigSection* s = document->findSection("s").value();
  // This text has no closing parenthesis, so it holds no reference and must come back unchanged.
  EXPECT_EQ(s->findKey("open").value()->expandedValue(), opens);
  EXPECT_EQ(s->findKey("k").value()->expandedValue(), "vvvvv%(" + opens + ")s");
}

TEST(ConfigDocument, ReadersAndAWriterShareADocument) {
  auto document = emptyConfigDocument();
  set(*document, "DEFAULT", "region", "kiv-eu");
  set(*document, "kiv-eu", "endpoint", "%(region)s/%(n)s");
  set(*document, "kiv-eu", "n", "0");
  set(*document, "kiv-eu", "grown", "");

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // The threads hold the document by reference and take no lock of their own, so the document
    // itself has to keep lookups and expansion consistent with the writer's changes.
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const ConfigSection* s = document->findSection("kiv-eu").value();
        const std::string value = s->findKey("endpoint").value()->expandedValue();
        // The number after the slash depends on how far the writer has got, so only the part that
        // stays the same is checked.
        EXPECT_TRUE(value.starts_with("kiv-eu/")) << value;
        // The writer keeps adding sections and keys, but they go after the existing ones, so the
        // first section and the first key stay the same for the readers.
        EXPECT_EQ(document->sectionOrder().front(), "DEFAULT");
        EXPECT_EQ(s->keyOrder().front(), "endpoint");
        const std::string grown = s->findKey("grown").value()->value();
        // Any length the writer used is acceptable, so the text is compared with as many "x" as it
        // has; a byte from anywhere else would show.
        EXPECT_EQ(grown, std::string(grown.size(), 'x'));
      }
    });
  }
  // The length i * 7 % 1500 climbs in steps of 7 and then drops: 1498 at i = 214, 5 at i = 215.
  // Meanwhile fifty further sections, s0 to s49, receive 40 keys each, so the document grows while
  // it is read.
  for (int i = 1; i <= 2000; ++i) {
    set(*document, "kiv-eu", "n", std::to_string(i));
    // Longer and shorter, so that the value moves to larger rooms and is written over in place.
    set(*document, "kiv-eu", "grown", std::string(static_cast<std::size_t>(i * 7 % 1500), 'x'));
    set(*document, cat("s", std::to_string(i % 50)), cat("k", std::to_string(i)), "v");
  }
  // Joining comes first because destroying a thread that is still joinable ends the program, and
  // because the readers use the document, which must outlive them.
  for (std::thread& reader : readers) reader.join();
  // With the writing done, the value is settled: the last "n" written was 2000.
  EXPECT_EQ(document->findSection("kiv-eu").value()->findKey("endpoint").value()->expandedValue(),
            "kiv-eu/2000");
}

}  // namespace
}  // namespace kiv::inifile
