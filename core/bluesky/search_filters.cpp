/*
 * Checks an untyped form of search filters, keeps it as typed values, and writes those back out as
 * a compact record or as the tail of a search query. All checking happens on reading: text is
 * trimmed, blank values become unset, and dates and times are brought to two known forms. The
 * writers build on that: rendering the query parses since and until again and needs them in one of
 * those forms, so code that fills the fields by hand must keep to them.
 */
#include "core/bluesky/search_filters.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/bluesky/bluesky_service.h"
#include "core/runtime/error.h"
#include "core/runtime/time_format.h"

namespace tarnel {

namespace {

// One code point at `at`, which moves past it; a broken sequence reads as U+FFFD.
UChar32 nextCodePoint(const std::string& text, std::size_t& at) {
  // U8_NEXT counts in int32_t and needs an offset below the length. It moves on by at least one
  // byte even over a broken sequence, so the loops that call this come to an end.
  const auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), i, length, c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

// Unicode white space, as the page's own trimming sees it (no-break and ideographic spaces too).
bool isSpace(UChar32 c) { return u_isUWhiteSpace(c); }

std::string trimmed(const std::string& text) {
  // Starting values chosen so that text of blanks alone leaves begin above end and gives an empty
  // result. For " a b " begin becomes 1 and end 4, and the inner blank stays.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (isSpace(nextCodePoint(text, at))) continue;
    begin = std::min(begin, start);
    end = at;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string();
}

// A handle as the program shows it ("@alice.bsky.social") is sent without its "@".
std::optional<std::string> handle(std::optional<std::string> text) {
  if (!text) return text;
  for (const std::string_view at : {"@", "\uFF20"})  // "@" or the full-width one
    if (text->starts_with(at)) {
      // One sign is taken off and the blanks behind it are trimmed again: "@ alice" gives "alice",
      // while "@@alice" keeps one. A lone "@" ends up empty and so counts as unset.
      text = trimmed(text->substr(at.size()));
      break;
    }
  if (text->empty()) return std::nullopt;
  return text;
}

std::optional<std::chrono::sys_days> readDate(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  // The shape is checked by hand because sscanf would also take signs and blanks as part of a
  // number.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((i == 4 || i == 7) ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return std::nullopt;
  int y, m, d;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                         std::chrono::day{unsigned(d)}};
  // The right shape is not enough: 2026-02-30 reads as three numbers but is no day of the
  // calendar.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date};
}

// A date stays a date; a time becomes the stored UTC form.
std::string readMoment(const std::string& text, const char* name) {
  if (readDate(text)) return text;
  if (const auto time = parseIsoTime(text)) return formatIsoUtc(*time);
  throw Error(std::string("The \"") + name +
              "\" date is not readable: use a date (2026-12-01) or a time with Z or an offset "
              "(2026-12-01T10:30:00Z, 2026-12-01T10:30:00+02:00)");
}

// The flag matters for dates alone; a time is returned as it is. A moment that is not a date must
// already be the UTC text made by readMoment, as the parse result is used directly.
std::chrono::system_clock::time_point startOf(const std::string& moment, bool endOfDay) {
  if (const auto day = readDate(moment))
    return *day + (endOfDay ? std::chrono::days{1} : std::chrono::days{0});
  return *parseIsoUtc(moment);
}

std::optional<std::string> textOf(const Json& form, const char* name) {
  const auto it = form.find(name);
  if (it == form.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(std::string("The \"") + name + "\" filter must be text");
  auto text = trimmed(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Tags are separated by white space and commas, Latin or ideographic ("、", "，"); a "#" or a
// full-width "＃" starts a tag.
void addTags(std::vector<std::string>& tags, const std::string& text) {
  std::string tag;
  // Empty pieces are dropped and repeats are skipped by exact comparison: "#a, b#a" gives a and b.
  const auto flush = [&] {
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    tag.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const UChar32 c = nextCodePoint(text, at);
    if (isSpace(c) || c == ',' || c == 0x3001 || c == 0xFF0C || c == 0xFF64 || c == '#' ||
        c == 0xFF03)
      flush();
    else
      tag.append(text, start, at - start);
  }
  flush();
}

}  // namespace

SearchFilters SearchFilters::fromJson(const Json& form) {
  SearchFilters filters;
  if (form.is_null()) return filters;
  if (!form.is_object()) throw Error("The filters must be an object");
  // An unknown key is refused, so a misspelt filter cannot silently widen the search. A new filter
  // must be added to this list as well.
  static const std::vector<std::string> known = {"since", "until",  "author", "mentions",
                                                 "lang",  "domain", "tags",   "sort"};
  for (const auto& [key, value] : form.items())
    if (std::find(known.begin(), known.end(), key) == known.end())
      throw Error("Unknown filter \"" + key + "\"");

  if (const auto since = textOf(form, "since")) filters.since = readMoment(*since, "since");
  if (const auto until = textOf(form, "until")) filters.until = readMoment(*until, "until");
  // The end of an until date is compared, so the same day in both is accepted (2026-12-01 against
  // the start of 2026-12-02), while two equal times are refused.
  if (filters.since && filters.until &&
      startOf(*filters.since, false) >= startOf(*filters.until, true))
    throw Error("The \"since\" date must be before the \"until\" date");
  filters.author = handle(textOf(form, "author"));
  filters.mentions = handle(textOf(form, "mentions"));
  filters.lang = textOf(form, "lang");
  filters.domain = textOf(form, "domain");

  if (const auto tags = form.find("tags"); tags != form.end() && !tags->is_null()) {
    if (tags->is_string()) {
      addTags(filters.tags, tags->get<std::string>());
    } else if (tags->is_array()) {
      for (const auto& tag : *tags) {
        if (!tag.is_string()) throw Error("The \"tags\" filter must be text");
        addTags(filters.tags, tag.get<std::string>());
      }
    } else {
      throw Error("The \"tags\" filter must be text");
    }
  }

  if (const auto sort = textOf(form, "sort")) {
    if (*sort != "latest" && *sort != "top") throw Error("The order must be \"latest\" or \"top\"");
    filters.top = *sort == "top";
  }
  return filters;
}

Json SearchFilters::toJson() const {
  Json out = Json::object();
  const auto put = [&](const char* name, const std::optional<std::string>& value) {
    if (value) out[name] = *value;
  };
  put("since", since);
  put("until", until);
  put("author", author);
  put("mentions", mentions);
  put("lang", lang);
  put("domain", domain);
  if (!tags.empty()) out["tags"] = tags;
  // The default order is left out, because empty() tests this record and must stay true when
  // nothing was chosen.
  if (top) out["sort"] = "top";
  return out;
}

std::string SearchFilters::queryParameters() const {
  std::string out;
  const auto add = [&](const char* name, const std::string& value) {
    out += std::string("&") + name + "=" + BlueskyService::formEncode(value);
  };
  // A date asks for whole days: from the first instant of "since" up to, not including, the
  // day after "until".
  if (since) add("since", formatIsoUtc(startOf(*since, false)));
  if (until) add("until", formatIsoUtc(startOf(*until, readDate(*until).has_value())));
  if (author) add("author", *author);
  if (mentions) add("mentions", *mentions);
  if (lang) add("lang", *lang);
  if (domain) add("domain", *domain);
  for (const auto& tag : tags) add("tag", tag);
  add("sort", top ? "top" : "latest");
  return out;
}

}  // namespace tarnel
