#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/json.h"

namespace tarnel {

// What a stored record must look like to be used: its fields, each with a kind and whether it
// may be absent. Fields it does not name may hold anything. A record that does not fit is not
// used at all, not even in part: the storage service sets it aside as it does an unreadable
// one, and names what is wrong.
//
// Each kind of record has its shape declared once, here: the owners of the fields (the search
// history, the people, the journal, the settings, the session) read records that fit it.
class RecordShape {
 public:
  enum class Kind {
    Text,
    Count,   // a whole number from 0 to 2^63 - 1
    Score,   // a whole number from 0 to 100
    Number,  // any number
    Boolean,
    Object,
    TextList,  // a list of texts
    TextOrNumber,
    Any,
  };
  enum class Presence { Required, Optional };

  RecordShape& field(std::string name, Kind kind, Presence presence = Presence::Required);
  // A list whose items each fit `item`.
  RecordShape& list(std::string name, RecordShape item, Presence presence = Presence::Required);
  // A field that is itself a record of `shape`.
  RecordShape& record(std::string name, RecordShape shape, Presence presence = Presence::Required);
  // An object whose shape depends on the text in `tag`: a tag not listed does not fit.
  RecordShape& byTag(std::string name, std::string tag,
                     std::vector<std::pair<std::string, RecordShape>> shapes);
  // The field whose text must equal the row's key, so that keys stay unique once read.
  RecordShape& key(std::string name);

  // Empty when `value` fits, else what is wrong ("runs[2].totalLikes must be a whole number
  // from 0"); `rowKey`, when given, must equal the key field.
  std::string misfit(const Json& value, const std::string* rowKey = nullptr) const;

  const std::string& keyField() const { return key_; }

 private:
  struct Field {
    std::string name;
    Kind kind = Kind::Any;
    Presence presence = Presence::Required;
    // The item shape of a list, the shape of a record, or one shape per tag.
    std::vector<RecordShape> nested;
    bool isList = false;
    std::string tag;                // byTag: the field naming the shape
    std::vector<std::string> tags;  // byTag: the tag of each nested shape
  };
  std::string misfitAt(const Json& value, const std::string& path) const;
  static std::string fieldMisfit(const Field& field, const Json& record, const Json& value,
                                 const std::string& path);

  std::vector<Field> fields_;
  std::string key_;
};

// The shape of each kind of record, as a storage service checks them when it reads. The default
// one asks only for an object of each; declared() gives the program's own kinds.
struct RecordShapes {
  RecordShape session;
  RecordShape settings;
  RecordShape person;
  RecordShape historyGroup;
  RecordShape batchEvent;

  static const RecordShapes& declared();
};

}  // namespace tarnel
