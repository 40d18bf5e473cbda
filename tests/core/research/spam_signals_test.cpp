/*
 * Checks the spam signals that are worked out from an author's profile, from one post's text and
 * from a whole set of results. The first two are tables of cases whose expected lists hold the
 * exact sentences, in order; an empty list means that nothing fired. The last passes posts and
 * known profiles to resultSignals(), which joins the author signals with a comparison of texts
 * across authors and returns them by post address. Ages are measured from a fixed time, so the
 * results do not depend on the day of the run.
 */
#include "core/research/spam_signals.h"

#include <gtest/gtest.h>

#include "core/runtime/time_format.h"

namespace tarnel {
namespace {

using List = std::vector<std::string>;

const auto kNow = *parseIsoUtc("2026-12-15T12:00:00.000Z");

// Lays the given fields over an account that fires no signal, so a case names just what it
// changes. full({}) passes null, not an object, and gives the base unchanged.
Json full(Json profile) {
  Json base{{"did", "did:plc:x"},
            {"handle", "x.test"},
            {"avatar", "https://cdn/a.jpg"},
            {"description", "Writes about the sun"},
            {"followersCount", 120},
            {"followsCount", 80},
            {"postsCount", 400},
            {"createdAt", "2023-05-01T00:00:00.000Z"}};
  if (profile.is_object()) base.update(profile);
  return base;
}

TEST(SpamSignals, FromAProfile) {
  struct Case {
    const char* name;
    Json profile;
    List fired;
  };
  // Ages count whole days back from kNow: 3 December 11:00 is 12 days and 1 hour ago, so 12; 14
  // December 00:00 is a day and a half, so 1. Exactly 30 days no longer counts as new. Following
  // many is judged against followers: 2500 to 12 fires, 2500 to 300 does not, and 150 to 0 is too
  // few to matter. Where followsCount is present, a missing follower count reads as 0.
  const Case cases[] = {
      {"an ordinary account", full({}), {}},
      {"created 12 days ago",
       full({{"createdAt", "2026-12-03T11:00:00.000Z"}}),
       {"New account: created 12 days ago"}},
      {"created an hour ago",
       full({{"createdAt", "2026-12-15T11:00:00Z"}}),
       {"New account: created today"}},
      {"30 days is no longer new", full({{"createdAt", "2026-11-15T12:00:00.000Z"}}), {}},
      {"an unreadable creation time", full({{"createdAt", "yesterday"}}), {}},
      {"follows many, followed by few",
       full({{"followsCount", 2500}, {"followersCount", 12}}),
       {"Follows 2500 accounts, followed by 12"}},
      {"follows many, followed back enough",
       full({{"followsCount", 2500}, {"followersCount", 300}}),
       {}},
      {"follows few, followed by none", full({{"followsCount", 150}, {"followersCount", 0}}), {}},
      {"no avatar and no description",
       full({{"avatar", ""}, {"description", " \n"}}),
       {"No avatar and no description"}},
      {"no avatar, but a description", full({{"avatar", ""}}), {}},
      {"every signal at once",
       Json{{"did", "did:plc:x"}, {"followsCount", 900}, {"createdAt", "2026-12-14T00:00:00Z"}},
       {"New account: created 1 day ago", "Follows 900 accounts, followed by 0",
        "No avatar and no description"}},
      // A post's basic author view has no counts or description: nothing is guessed.
      {"basic author view", Json{{"did", "did:plc:x"}, {"handle", "x.test"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spam::authorSignals(c.profile, kNow), c.fired) << c.name;
}

// Fields in extra go beside the record, not into it, which is where a view carries its embed.
Json post(const std::string& uri, const std::string& did, Json record, Json extra = {}) {
  Json p{{"uri", uri}, {"author", {{"did", did}, {"handle", did + ".test"}}}, {"record", record}};
  if (extra.is_object()) p.update(extra);
  return p;
}

TEST(SpamSignals, FromThePostText) {
  // Facet offsets count UTF-8 bytes. The text "example.com/de…" is 14 bytes plus 3 for the
  // ellipsis, so 0 to 17 covers all of it and no words are left over.
  const Json linkFacet = Json::parse(R"([{"index": {"byteStart": 0, "byteEnd": 17},
    "features": [{"$type": "app.bsky.richtext.facet#link", "uri": "https://example.com/deal"}]}])");
  struct Case {
    const char* name;
    Json post;
    List fired;
  };
  // A text fires when nothing but links and tags remains after trimming. The full-width ＃ starts a
  // tag like the plain sign, while a bare # with nothing after it does not. With empty text the
  // embed decides: a link card counts as a link, a picture does not.
  const Case cases[] = {
      {"words", post("a", "d", {{"text", "Sunspots today, see https://x.test"}}), {}},
      {"only a link", post("a", "d", {{"text", "  https://example.com/deal \n"}}), {"Only a link"}},
      {"a shortened link the post marks",
       post("a", "d", {{"text", "example.com/de…"}, {"facets", linkFacet}}),
       {"Only a link"}},
      {"only tags", post("a", "d", {{"text", "#crypto #airdrop ＃free"}}), {"Only hashtags"}},
      {"links and tags",
       post("a", "d", {{"text", "#deal www.example.com"}}),
       {"Only links and hashtags"}},
      {"a lone # is a word", post("a", "d", {{"text", "# #"}}), {}},
      {"a link card without words",
       post("a", "d", {{"text", ""}}, {{"embed", {{"$type", "app.bsky.embed.external#view"}}}}),
       {"Only a link"}},
      {"a picture without words",
       post("a", "d", {{"text", ""}}, {{"embed", {{"$type", "app.bsky.embed.images#view"}}}}),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spam::textSignals(c.post), c.fired) << c.name;
}

TEST(SpamSignals, OverAResultSet) {
  const std::string offer = "Claim your FREE tokens now at the link in bio";
  // Posts 1 and 2 differ in case and spacing alone and count as the same text. Posts 3 and 4 match
  // exactly, from did:a and did:c. Posts 5 and 6 match too but are too short to count, and post 7
  // stands alone.
  const Json posts = Json::array({
      post("at://1", "did:a", {{"text", offer}}),
      post("at://2", "did:b", {{"text", "claim your free tokens   now at the link in BIO"}}),
      post("at://3", "did:a", {{"text", "A long and thoughtful note on sunspots"}}),
      post("at://4", "did:c", {{"text", "A long and thoughtful note on sunspots"}}),
      post("at://5", "did:c", {{"text", "gm"}}),
      post("at://6", "did:d", {{"text", "gm"}}),
      post("at://7", "did:a", {{"text", "Something else entirely, said once"}}),
  });
  // Only did:c has a full profile; the others are judged by their basic author views.
  const std::map<std::string, Json> profiles{
      {"did:c", full({{"did", "did:c"}, {"createdAt", "2026-12-10T12:00:00.000Z"}})}};
  const Json fired = spam::resultSignals(posts, profiles, kNow);
  const auto same = "Same text posted by 2 authors in these results";
  // Author signals come before the shared-text one, as on post 4. Posts 6 and 7 fire nothing and
  // have no key at all, rather than an empty list.
  EXPECT_EQ(fired, (Json{{"at://1", {same}},
                         {"at://2", {same}},
                         {"at://3", {same}},
                         {"at://4", {"New account: created 5 days ago", same}},
                         {"at://5", {"New account: created 5 days ago"}}}));
  // The same author twice is no ring; short texts are too common to tell.
  EXPECT_EQ(spam::resultSignals(Json::array({posts[0], post("at://8", "did:a", {{"text", offer}})}),
                                {}, kNow),
            Json::object());
  // Posts that are not an array give an empty object, not an error.
  EXPECT_EQ(spam::resultSignals(Json::object(), {}, kNow), Json::object());
}

}  // namespace
}  // namespace tarnel
