#pragma once
// Plain signs of spam that need no model: read from the posts and profiles a search already
// fetched, so they cost no request. They stand beside the model's rating, never replace it.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/runtime/json.h"

namespace tarnel::spam {

inline constexpr int kNewAccountDays = 30;
// Follows at least this many accounts while fewer than a tenth of that follow back.
inline constexpr long long kManyFollows = 200;
inline constexpr long long kFollowBackRatio = 10;
// The same text from this many authors; shorter texts ("gm", "yes") are too common to tell.
inline constexpr std::size_t kSameTextAuthors = 2;
inline constexpr std::size_t kSameTextMinBytes = 12;

// The signals of one author: `profile` is a full profile when one was fetched, else the
// basic author view of the post (which tells nothing of counts or description).
std::vector<std::string> authorSignals(const Json& profile,
                                       std::chrono::system_clock::time_point now);
// The signals of one post's text: only a link, only tags.
std::vector<std::string> textSignals(const Json& post);
// Every signal that fired, by post URI, for a result set; posts with none are left out.
// `profiles` holds the full profiles fetched, by DID.
Json resultSignals(const Json& posts, const std::map<std::string, Json>& profiles,
                   std::chrono::system_clock::time_point now);

}  // namespace tarnel::spam
