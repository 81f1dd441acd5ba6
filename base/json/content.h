#pragma once
// The buffered copy: the tree a tagged record (one whose tag may come after the members it
// selects) is read into before its kind is known. Unlike a JSON value it keeps members in
// arrival order, repeated names included, and numbers in three kinds.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"

namespace base::json {

struct ContentEntry;

struct Content {
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Content> seq;
  std::vector<ContentEntry> map;

  Found found() const;
};

struct ContentEntry {
  std::string key;
  Content value;
};

inline Found Content::found() const {
  switch (kind) {
    case Kind::Null: return Found::null();
    case Kind::Bool: return Found::boolean(b);
    case Kind::U64: return Found::unsigned_(u);
    case Kind::I64: return Found::signed_(i);
    case Kind::F64: return Found::floating(d);
    case Kind::String: return Found::string(s);
    case Kind::Seq: return Found::seq();
    case Kind::Map: return Found::map();
  }
  return Found::null();
}

// Moves a buffered copy into a JSON value; a name given twice keeps its last value.
void content_to_json(Content&& c, nlohmann::json& out);
// The found-description of a JSON value.
Found found_of(const nlohmann::json& v);

}  // namespace base::json
