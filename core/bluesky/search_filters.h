#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/json.h"

namespace tarnel {

// The narrowing a post search may carry, as the search endpoint's own parameters. Only set
// values are sent; the order is "latest" unless "top" was chosen.
struct SearchFilters {
  std::optional<std::string> since;  // ISO 8601 date or time; a date means its first instant
  std::optional<std::string> until;  // the same; a date includes that whole day
  std::optional<std::string> author;
  std::optional<std::string> mentions;
  std::optional<std::string> lang;
  std::optional<std::string> domain;
  std::vector<std::string> tags;  // without the leading '#'
  bool top = false;

  // Reads the page's form (or a run's record): strings, tags as one text or a list. Blank
  // values are left out. Throws Error with a text for the user on anything unreadable.
  static SearchFilters fromJson(const Json& form);
  // The set values only, tags as a list and "sort" only when "top": empty when none is set.
  Json toJson() const;
  bool empty() const { return toJson().empty(); }
  // "&since=...&tag=a&tag=b&sort=latest", every value form-encoded.
  std::string queryParameters() const;
};

}  // namespace tarnel
