/*
 * Checks how the filters of a search form are read, brought into their stored form or refused. An
 * accepted form goes through fromJson and toJson, and the result is read once more to show that
 * stored filters survive a second reading unchanged. A refused form must throw an Error, whose
 * whole text is compared because it is meant for the user. Both tests are tables whose rows are
 * traced by the dumped form, so a failure names its input.
 */
#include "core/bluesky/search_filters.h"

#include <gtest/gtest.h>

#include "core/runtime/error.h"

namespace tarnel {
namespace {

TEST(SearchFilters, KeepsOnlyWhatWasFilledInTheirStoredForm) {
  struct Case {
    Json form;
    Json kept;
  };
  // Blank values, a lone "@" or "#" and the order "latest" count as not filled in. Tags split at
  // blanks, commas and hashes, full-width ones included, and repeats are dropped with case
  // respected. Times move to UTC with milliseconds: 10:30:00.5-05:30 is kept as 16:00:00.500Z.
  // Bare dates stay bare, and the same day at both ends is accepted.
  const std::vector<Case> cases = {
      {nullptr, Json::object()},
      {Json::object(), Json::object()},
      {{{"since", ""}, {"until", " "}, {"author", "\t"}, {"tags", " , # "}, {"sort", "latest"}},
       Json::object()},
      // Handles as the program shows them, and blanks of any script.
      {{{"author", " @Alice.bsky.social "}, {"mentions", "\u00A0＠bob.test\u3000"}},
       {{"author", "Alice.bsky.social"}, {"mentions", "bob.test"}}},
      {{{"author", "@"}, {"mentions", "\u3000"}}, Json::object()},
      {{{"tags", "#ai  #AI ai,#climate"}}, {{"tags", {"ai", "AI", "climate"}}}},
      {{{"tags", "＃気候\u3000#エネルギー、太陽，風 #a#b\u00A0c"}},
       {{"tags", {"気候", "エネルギー", "太陽", "風", "a", "b", "c"}}}},
      {{{"tags", {"#ai", "ai", "ciência"}}}, {{"tags", {"ai", "ciência"}}}},
      {{{"since", "2026-12-01T10:30:00+00:00"}}, {{"since", "2026-12-01T10:30:00.000Z"}}},
      {{{"since", "2026-12-01T10:30:00+02:00"}, {"until", "2026-12-01T10:30:00.5-05:30"}},
       {{"since", "2026-12-01T08:30:00.000Z"}, {"until", "2026-12-01T16:00:00.500Z"}}},
      {{{"since", "2026-02-28"}, {"until", "2026-02-28"}},
       {{"since", "2026-02-28"}, {"until", "2026-02-28"}}},
      {{{"sort", "top"}, {"lang", "pt"}}, {{"lang", "pt"}, {"sort", "top"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.dump());
    const auto filters = SearchFilters::fromJson(c.form);
    EXPECT_EQ(filters.toJson(), c.kept);
    // Both must agree, so that a form holding only blanks counts as empty just as null does.
    EXPECT_EQ(filters.empty(), c.kept.empty());
    // What a run records reads back to the same filters.
    EXPECT_EQ(SearchFilters::fromJson(filters.toJson()).toJson(), c.kept);
  }
}

TEST(SearchFilters, RefusesWhatCannotBeSentWithATextForTheUser) {
  struct Case {
    Json form;
    std::string error;
  };
  // The shared end of the message; each row puts the name of the offending field before it.
  const std::string notADate =
      "date is not readable: use a date (2026-12-01) or a time with Z or an offset "
      "(2026-12-01T10:30:00Z, 2026-12-01T10:30:00+02:00)";
  // A date needs the right shape and a place in the calendar: 2026-1-05 fails on the first,
  // 2026-02-30 on the second. Two equal times are refused, although two equal bare dates pass
  // above. An unknown key is an error rather than being dropped.
  const std::vector<Case> cases = {
      {{{"since", "yesterday"}}, "The \"since\" " + notADate},
      {{{"until", "2026-02-30"}}, "The \"until\" " + notADate},
      {{{"since", "2026-1-05"}}, "The \"since\" " + notADate},
      {{{"since", "+026-01-05"}}, "The \"since\" " + notADate},
      {{{"until", "2026-12-01T25:00:00Z"}}, "The \"until\" " + notADate},
      {{{"since", "2026-12-01T10:30:00+2"}}, "The \"since\" " + notADate},
      {{{"since", "2026-12-01 10:30"}}, "The \"since\" " + notADate},
      {{{"since", "2026-12-03"}, {"until", "2026-12-02"}},
       "The \"since\" date must be before the \"until\" date"},
      {{{"since", "2026-12-03T00:00:00Z"}, {"until", "2026-12-03T00:00:00Z"}},
       "The \"since\" date must be before the \"until\" date"},
      {{{"sort", "oldest"}}, "The order must be \"latest\" or \"top\""},
      {{{"author", 7}}, "The \"author\" filter must be text"},
      {{{"tags", {{"a", 1}}}}, "The \"tags\" filter must be text"},
      {{{"q", "x"}}, "Unknown filter \"q\""},
      {Json::array(), "The filters must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.dump());
    try {
      SearchFilters::fromJson(c.form);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnel
