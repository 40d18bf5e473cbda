/*
 * Joins fixed instructions and the caller's values into prompt text, one row per line. For
 * keywords and ratings, the structured flag changes only the row that names the answer format, so
 * it must match the way the caller reads the answer. No state is kept and long input is not
 * shortened.
 */
#include "core/assistant/prompts.h"

#include <cmath>
#include <initializer_list>

namespace tarnel::prompts {
namespace {

// The line feed goes before a row, so the text has none at its end and an empty row becomes a
// blank line: "a", "", "b" gives a, two line feeds, b.
std::string lines(std::initializer_list<std::string> rows) {
  std::string out;
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out += '\n';
    out += row;
    first = false;
  }
  return out;
}

// A missing member, or one that is not a string, reads as empty text, so its label stays in the
// prompt with nothing after it.
std::string textField(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts come from the Bluesky profile; a missing one reads as 0.
std::string countField(const Json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number()) return "0";
  // Printed without passing through a double, which would round large integers.
  if (it->is_number_integer()) return it->dump();
  const double value = it->get<double>();
  // A whole number held as a double loses its fraction: 1200.0 prints as 1200. The bound is tested
  // before the cast, which is undefined for values outside long long; 12.5 goes to dump() instead.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return it->dump();
}

}  // namespace

std::string keywords(const std::string& text, bool structured) {
  return lines({
      structured ? "Extract 5-10 key search terms from the following text. Return ONLY a JSON "
                   "object of the form {\"keywords\": [\"term\", \"term\"]}, no other text."
                 : "Extract 5-10 key search terms from the following text. Return ONLY the "
                   "keywords separated by commas, no other text.",
      "",
      "Text: " + text,
      "",
      "Keywords:",
  });
}

std::string relevance(const std::string& post, const std::string& topic, bool structured) {
  return lines({
      "You are an expert at analyzing social media posts.",
      "",
      "Topic: " + topic,
      "",
      "Post: \"" + post + "\"",
      "",
      "Rate this post's relevance to the topic on a scale of 0-100 where:",
      "- 0-20: Completely irrelevant spam",
      "- 21-40: Tangentially related",
      "- 41-60: Somewhat relevant",
      "- 61-80: Very relevant",
      "- 81-100: Highly relevant and on-topic",
      "",
      structured ? "Respond with ONLY a JSON object of the form {\"score\": <a whole number "
                   "0-100>, \"reason\": \"<why, in one short sentence>\"}."
                 : "Respond with ONLY a single number (0-100) and nothing else.",
  });
}

std::string reply(const std::string& post, const std::string& brandVoice) {
  return lines({
      "You are a helpful community member on Bluesky with the following personality/voice:",
      "\"" + brandVoice + "\"",
      "",
      "A user posted:",
      "\"" + post + "\"",
      "",
      "Write a thoughtful, engaging reply that continues the conversation naturally. Keep it "
      "under 300 characters. Be authentic and add value to the discussion.",
  });
}

// The rows do not depend on what the record holds: an empty object still ends in "Posts: 0,
// Followers: 0".
std::string profileBlock(const Json& person) {
  return lines({
      "Handle: @" + textField(person, "handle"),
      "Name: " + textField(person, "displayName"),
      "Bio: " + textField(person, "description"),
      "Posts: " + countField(person, "postsCount") +
          ", Followers: " + countField(person, "followersCount"),
  });
}

}  // namespace tarnel::prompts
