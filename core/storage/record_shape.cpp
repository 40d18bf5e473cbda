/*
 * Checks JSON records against declared shapes and returns the first problem as text, or empty text
 * when the record fits. Shapes are put together by chained calls that append to fields_. misfit
 * starts misfitAt, which walks the fields in declared order and hands each one present to
 * fieldMisfit, which goes back into misfitAt for nested shapes. The path grows on the way down,
 * giving messages such as "runs[2].date is missing". Members a shape does not name are ignored.
 */
#include "core/storage/record_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnel {
namespace {

using Kind = RecordShape::Kind;
constexpr auto Optional = RecordShape::Presence::Optional;

// A whole number in [0, max], decided on the JSON's own representation.
bool wholeUpTo(const Json& value, std::uint64_t max) {
  // Must be asked first: is_number_integer is true for unsigned values too, and one above the
  // int64 range would be read wrongly as int64.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
  // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
  if (value.is_number_integer())
    return value.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
  if (!value.is_number_float()) return false;
  // A float passes when it has no fraction: 5.0 counts as 5, and 5.5 is refused. The range is
  // tested before the cast to an integer, because casting a double that does not fit is undefined.
  const double d = value.get<double>();
  // 2^63 is the first double above every int64.
  return std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 9223372036854775808.0 &&
         static_cast<std::uint64_t>(d) <= max;
}

bool fits(Kind kind, const Json& value) {
  // The limit for Count, so that a number that passes can be read as int64 without overflow.
  constexpr auto int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (kind) {
    case Kind::Text:
      return value.is_string();
    case Kind::Count:
      return wholeUpTo(value, int64Max);
    case Kind::Score:
      return wholeUpTo(value, 100);
    case Kind::Number:
      return value.is_number();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::Object:
      return value.is_object();
    case Kind::TextList:
      // An empty list fits, as there is no item to refuse.
      if (!value.is_array()) return false;
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
    case Kind::TextOrNumber:
      return value.is_string() || value.is_number();
    case Kind::Any:
      return true;
  }
  // Reached only by a value outside the enum. As the switch has no default, a compiler that warns
  // of unhandled enumerators points here when a Kind is added.
  return false;
}

// The text follows " must be " in a message, so a new one has to read as the end of that sentence.
const char* kindText(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Count:
      return "a whole number from 0";
    case Kind::Score:
      return "a whole number from 0 to 100";
    case Kind::Number:
      return "a number";
    case Kind::Boolean:
      return "true or false";
    case Kind::Object:
      return "an object";
    case Kind::TextList:
      return "a list of texts";
    case Kind::TextOrNumber:
      return "text or a number";
    case Kind::Any:
      return "a value";
  }
  return "a value";
}

// The record itself has the empty path, so its fields are named without a leading dot; deeper ones
// read like "watch.finds".
std::string joined(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

}  // namespace

// Appends at the end and returns the shape for chaining. list, record and byTag call this first
// and then complete fields_.back(), so the new field must stay the last one.
RecordShape& RecordShape::field(std::string name, Kind kind, Presence presence) {
  Field& added = fields_.emplace_back();
  added.name = std::move(name);
  added.kind = kind;
  added.presence = presence;
  return *this;
}

RecordShape& RecordShape::list(std::string name, RecordShape item, Presence presence) {
  // The kind is only a filler here: fieldMisfit tests isList before it looks at the kind.
  field(std::move(name), Kind::Any, presence);
  fields_.back().isList = true;
  fields_.back().nested.push_back(std::move(item));
  return *this;
}

RecordShape& RecordShape::record(std::string name, RecordShape shape, Presence presence) {
  field(std::move(name), Kind::Object, presence);
  fields_.back().nested.push_back(std::move(shape));
  return *this;
}

// Gives the field one shape per value of `tag`, where `tag` names a member of the enclosing record
// and not of the field's own object. tags and nested are filled side by side, so the same index in
// both belongs to one pair; fieldMisfit relies on that.
RecordShape& RecordShape::byTag(std::string name, std::string tag,
                                std::vector<std::pair<std::string, RecordShape>> shapes) {
  field(std::move(name), Kind::Object);
  Field& added = fields_.back();
  added.tag = std::move(tag);
  for (auto& [kind, shape] : shapes) {
    added.tags.push_back(kind);
    added.nested.push_back(std::move(shape));
  }
  return *this;
}

RecordShape& RecordShape::key(std::string name) {
  // Copied before the next line moves name away.
  key_ = name;
  return field(std::move(name), Kind::Text);
}

// Checks the shape first, then that the record's own key matches the row it is stored in. The
// second check is skipped when rowKey is null or the shape has no key. A person whose did is "a"
// under the row "b" gives "did differs from the key it is stored under".
std::string RecordShape::misfit(const Json& value, const std::string* rowKey) const {
  std::string problem = misfitAt(value, "");
  if (!problem.empty() || !rowKey || key_.empty()) return problem;
  // get_ref needs a string, which misfitAt has just made sure of, since key() declares the field
  // as Text.
  if (value.at(key_).get_ref<const std::string&>() != *rowKey)
    return key_ + " differs from the key it is stored under";
  return {};
}

std::string RecordShape::misfitAt(const Json& value, const std::string& path) const {
  if (!value.is_object()) return (path.empty() ? "the record" : path) + " must be an object";
  for (const auto& field : fields_) {
    const auto it = value.find(field.name);
    const std::string at = joined(path, field.name);
    // Optional covers absence only. A member present as null goes on to fieldMisfit and is
    // refused, unless it is a plain field of kind Any.
    if (it == value.end()) {
      if (field.presence == Presence::Required) return at + " is missing";
      continue;
    }
    if (auto problem = fieldMisfit(field, value, *it, at); !problem.empty()) return problem;
  }
  return {};
}

std::string RecordShape::fieldMisfit(const Field& field, const Json& record, const Json& value,
                                     const std::string& path) {
  // Lists are settled first, as their kind says nothing. For the rest the kind is tested before
  // the nested shape, so a wrong type is reported as "must be an object" and so on.
  if (field.isList) {
    if (!value.is_array()) return path + " must be a list";
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto problem =
          field.nested.front().misfitAt(value[i], path + "[" + std::to_string(i) + "]");
      if (!problem.empty()) return problem;
    }
    return {};
  }
  if (!fits(field.kind, value)) return path + " must be " + kindText(field.kind);
  // Must precede the plain nested case below, because a tagged field holds several shapes and the
  // first is not the right one in general.
  if (!field.tag.empty()) {
    const auto tag = record.find(field.tag);
    if (tag == record.end() || !tag->is_string()) return field.tag + " must be text";
    const auto known = std::find(field.tags.begin(), field.tags.end(), tag->get<std::string>());
    // An unlisted tag is refused, so a new event type has to be added to batchEventShape before
    // its records fit.
    if (known == field.tags.end()) return field.tag + " is not a known kind";
    // The position in tags is the index of the shape: "ITEM_PROCESSED" stands second, so nested[1]
    // checks the payload.
    return field.nested[static_cast<std::size_t>(known - field.tags.begin())].misfitAt(value, path);
  }
  if (!field.nested.empty()) return field.nested.front().misfitAt(value, path);
  return {};
}

// ---- the declared shapes ----

namespace {

RecordShape sessionShape() {
  return RecordShape()
      .field("accessJwt", Kind::Text)
      .field("refreshJwt", Kind::Text)
      .field("handle", Kind::Text)
      .field("did", Kind::Text);
}

// Every field is optional, so an empty object fits. The port may be stored as text or as a number.
RecordShape settingsShape() {
  return RecordShape()
      .field("theme", Kind::Text, Optional)
      .field("ollamaHost", Kind::Text, Optional)
      .field("ollamaPort", Kind::TextOrNumber, Optional)
      .field("selectedModel", Kind::Text, Optional)
      .field("scoringModel", Kind::Text, Optional)
      .field("brandVoice", Kind::Text, Optional)
      .field("authorBio", Kind::Text, Optional);
}

// The did doubles as the row key. A compatibilityScore of 101 or 7.5 is refused, while the counts
// have no upper limit short of int64.
RecordShape personShape() {
  return RecordShape()
      .key("did")
      .field("handle", Kind::Text)
      .field("displayName", Kind::Text, Optional)
      .field("avatar", Kind::Text, Optional)
      .field("description", Kind::Text, Optional)
      .field("followersCount", Kind::Count, Optional)
      .field("followsCount", Kind::Count, Optional)
      .field("postsCount", Kind::Count, Optional)
      .field("firstSeenAt", Kind::Text, Optional)
      .field("lastUpdatedAt", Kind::Text, Optional)
      .field("compatibilityScore", Kind::Score, Optional);
}

// Nests lists and records, so a bad date in a find is reported as "watch.finds[0].foundAt must be
// text". filters, post and rating are only required to be objects; what they hold is not looked
// at.
RecordShape historyGroupShape() {
  // An older run may lack its runId: the history gives it one when read.
  const RecordShape run = RecordShape()
                              .field("runId", Kind::Text, Optional)
                              .field("date", Kind::Text)
                              .field("limit", Kind::Count, Optional)
                              .field("totalPosts", Kind::Count)
                              .field("relevantCount", Kind::Count)
                              .field("spamCount", Kind::Count)
                              .field("totalRelevanceScore", Kind::Count)
                              .field("postsScoredForRelevance", Kind::Count)
                              .field("totalLikes", Kind::Count)
                              .field("totalReposts", Kind::Count)
                              .field("totalReplies", Kind::Count)
                              .field("authorDids", Kind::TextList)
                              .field("firstPostDate", Kind::Text, Optional)
                              .field("lastPostDate", Kind::Text, Optional)
                              .field("filters", Kind::Object, Optional);
  // A watched group's posts found by checks, with their ratings as the search keeps them.
  const RecordShape found = RecordShape()
                                .field("uri", Kind::Text)
                                .field("foundAt", Kind::Text)
                                .field("seen", Kind::Boolean)
                                .field("post", Kind::Object)
                                .field("rating", Kind::Object);
  const RecordShape watch = RecordShape()
                                .field("intervalSeconds", Kind::Count)
                                .field("startedAt", Kind::Text)
                                .field("lastCheckAt", Kind::Text, Optional)
                                .list("finds", found);
  return RecordShape()
      .key("id")
      .field("keywords", Kind::Text)
      .field("postSummary", Kind::Text, Optional)
      .list("runs", run)
      .field("firstRan", Kind::Text, Optional)
      .field("lastUpdated", Kind::Text, Optional)
      .record("watch", watch, Optional);
}

// The payload's shape follows from the "type" that stands beside it in the event, not inside the
// payload.
RecordShape batchEventShape() {
  const RecordShape restore = RecordShape()
                                  .field("posts", Kind::Any, Optional)
                                  .field("query", Kind::Text, Optional)
                                  .field("filters", Kind::Object, Optional);
  const RecordShape started = RecordShape()
                                  .field("operationType", Kind::Text)
                                  .field("totalItems", Kind::Count)
                                  .field("itemIds", Kind::TextList)
                                  .field("model", Kind::Text)
                                  .field("topicSummary", Kind::Text)
                                  .record("restore", restore, Optional);
  const RecordShape processed = RecordShape()
                                    .field("itemId", Kind::Text)
                                    .field("success", Kind::Boolean)
                                    .field("error", Kind::Text, Optional);
  const RecordShape paused = RecordShape().field("reason", Kind::Text, Optional);
  // Has no fields, so any object fits, whatever it holds; a payload that is not an object is still
  // refused.
  const RecordShape plain;
  return RecordShape()
      .field("batchId", Kind::Text)
      .byTag("payload", "type",
             {{"BATCH_STARTED", started},
              {"ITEM_PROCESSED", processed},
              {"BATCH_PAUSED", paused},
              {"BATCH_RESUMED", plain},
              {"BATCH_COMPLETED", plain},
              {"BATCH_CANCELLED", plain}})
      .field("timestamp", Kind::Number)
      .field("operationType", Kind::Text, Optional);
}

}  // namespace

const RecordShapes& RecordShapes::declared() {
  // Built at the first call and constant from then on, so the returned reference stays valid and
  // can be shared. The shapes are matched by position and have one type, so two swapped here would
  // still compile and check the wrong records.
  static const RecordShapes shapes{sessionShape(), settingsShape(), personShape(),
                                   historyGroupShape(), batchEventShape()};
  return shapes;
}

}  // namespace tarnel
