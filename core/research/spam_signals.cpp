/*
 * Derives short warning lines from a post's author and its text, working only on JSON already in
 * memory. Author checks read account age, follow counts and an empty profile; text checks split
 * the text into words and ask whether they are all links or tags. The result set function runs
 * both for each post with a URI and adds one check no single post can answer: whether several
 * authors posted the same text. No state outlives a call.
 */
#include "core/research/spam_signals.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "core/runtime/time_format.h"

namespace tarnel::spam {
namespace {

// Empty text counts as blank too, since all_of holds for an empty range.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// A full profile carries counts; the basic author view of a post does not.
bool isFullProfile(const Json& profile) {
  return profile.is_object() &&
         (profile.contains("followersCount") || profile.contains("followsCount") ||
          profile.contains("postsCount"));
}

// A missing count or one that is not a number reads as 0, and a fraction is cut off.
long long countAt(const Json& profile, const char* key) {
  const Json& n = memberAt(profile, key);
  if (!n.is_number()) return 0;
  return n.is_number_float() ? static_cast<long long>(n.get<double>()) : n.get<long long>();
}

// Whitespace-separated words with their byte offsets.
struct Word {
  std::size_t start, end;
};
// Offsets are half-open: " a bc" gives {1,2} and {3,5}. Trailing white space leaves i equal to
// start, so it adds no empty word.
std::vector<Word> wordsOf(const std::string& text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const auto start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back({start, i});
  }
  return words;
}

// Byte ranges of the text that the post marks as links (shortened links show no scheme).
std::vector<Word> linkRanges(const Json& record) {
  std::vector<Word> ranges;
  const Json& facets = memberAt(record, "facets");
  if (!facets.is_array()) return ranges;
  for (const Json& facet : facets) {
    const Json& features = memberAt(facet, "features");
    if (!features.is_array()) continue;
    // One link feature is enough to make the whole facet range a link.
    const bool link = std::any_of(features.begin(), features.end(), [](const Json& f) {
      return textAt(f, "$type") == "app.bsky.richtext.facet#link";
    });
    const Json& index = memberAt(facet, "index");
    const Json& start = memberAt(index, "byteStart");
    const Json& end = memberAt(index, "byteEnd");
    // Negative, fractional or missing offsets are skipped, as they could not be compared with word
    // offsets.
    if (link && start.is_number_unsigned() && end.is_number_unsigned())
      ranges.push_back({start.get<std::size_t>(), end.get<std::size_t>()});
  }
  return ranges;
}

// Text as compared between authors: case and runs of white space do not count.
std::string sameTextKey(const std::string& text) {
  std::string key;
  for (const auto& word : wordsOf(text)) {
    if (!key.empty()) key += ' ';
    for (std::size_t i = word.start; i < word.end; ++i)
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return key;
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<std::string> authorSignals(const Json& profile,
                                       std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::vector<std::string> fired;
  if (const auto created = parseIsoTime(textAt(profile, "createdAt"))) {
    // Whole days, rounded down: 47 hours make 1 day, and anything below 24 hours reads as today.
    const auto age = duration_cast<hours>(now - *created).count() / 24;
    // A creation time up to five minutes ahead is accepted as a clock difference. Later ones are
    // refused here, because their negative age would pass the day limit.
    if (*created <= now + minutes(5) && age < kNewAccountDays)
      fired.push_back(age == 0 ? "New account: created today"
                               : "New account: created " + plural(age, "day", "days") + " ago");
  }
  // The checks below would misread a basic author view: its missing description would look like an
  // empty one.
  if (!isFullProfile(profile)) return fired;
  const auto follows = countAt(profile, "followsCount");
  const auto followers = countAt(profile, "followersCount");
  // At 200 follows, 19 followers fire the signal (190 < 200) and 20 do not.
  if (follows >= kManyFollows && followers * kFollowBackRatio < follows)
    fired.push_back("Follows " + plural(follows, "account", "accounts") + ", followed by " +
                    std::to_string(followers));
  if (isBlank(textAt(profile, "avatar")) && isBlank(textAt(profile, "description")))
    fired.push_back("No avatar and no description");
  return fired;
}

std::vector<std::string> textSignals(const Json& post) {
  const Json& record = memberAt(post, "record");
  const std::string text = textAt(record, "text");
  const auto words = wordsOf(text);
  if (words.empty()) {
    // A link card with no words around it.
    const auto embed = textAt(memberAt(post, "embed"), "$type");
    if (embed.starts_with("app.bsky.embed.external")) return {"Only a link"};
    return {};
  }
  const auto links = linkRanges(record);
  std::size_t linkWords = 0, tagWords = 0;
  // A single ordinary word ends the check with no signal, so past the loop each word is a link or
  // a tag.
  for (const auto& word : words) {
    const std::string_view w = std::string_view(text).substr(word.start, word.end - word.start);
    // The word must lie wholly inside the link range. Links are tested first, so a tag inside a
    // link counts as a link.
    const bool inLink = std::any_of(links.begin(), links.end(), [&](const Word& range) {
      return word.start >= range.start && word.end <= range.end;
    });
    if (inLink || w.starts_with("http://") || w.starts_with("https://") || w.starts_with("www."))
      ++linkWords;
    else if (w.size() > 1 && (w.front() == '#' || w.starts_with("\xEF\xBC\x83")))  // # or ＃
      ++tagWords;
    else
      return {};
  }
  if (tagWords == 0) return {"Only a link"};
  if (linkWords == 0) return {"Only hashtags"};
  return {"Only links and hashtags"};
}

Json resultSignals(const Json& posts, const std::map<std::string, Json>& profiles,
                   std::chrono::system_clock::time_point now) {
  Json signals = Json::object();
  if (!posts.is_array()) return signals;
  // Who posted each text, by author.
  std::map<std::string, std::set<std::string>> authorsOfText;
  // A full pass comes before any signal is built, so the first post of a repeated text gets the
  // same author count as the last.
  for (const Json& post : posts) {
    const Json& author = memberAt(post, "author");
    const auto key = sameTextKey(textAt(memberAt(post, "record"), "text"));
    const auto who =
        textAt(author, "did").empty() ? textAt(author, "handle") : textAt(author, "did");
    // The set counts an author once, however often they repeat themselves. The length is that of
    // the normalised key: "hello world" has 11 bytes and is left out.
    if (key.size() >= kSameTextMinBytes && !who.empty()) authorsOfText[key].insert(who);
  }
  for (const Json& post : posts) {
    const std::string uri = textAt(post, "uri");
    if (uri.empty()) continue;
    const Json& author = memberAt(post, "author");
    const auto known = profiles.find(textAt(author, "did"));
    // The fetched profile wins over the post's author view, which allows the count and description
    // checks to run.
    std::vector<std::string> fired =
        authorSignals(known != profiles.end() ? known->second : author, now);
    const auto key = sameTextKey(textAt(memberAt(post, "record"), "text"));
    // Texts too short for the first pass have no entry here, so they never fire this signal.
    if (const auto same = authorsOfText.find(key);
        same != authorsOfText.end() && same->second.size() >= kSameTextAuthors)
      fired.push_back("Same text posted by " + std::to_string(same->second.size()) +
                      " authors in these results");
    for (auto& line : textSignals(post)) fired.push_back(std::move(line));
    if (!fired.empty()) signals[uri] = fired;
  }
  return signals;
}

}  // namespace tarnel::spam
