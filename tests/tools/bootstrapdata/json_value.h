// A small strict JSON reader for checking the tool's --json output by its structure.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // strings, UTF-8
  std::vector<JsonValue> items;   // array items, or the values of an object's members
  std::vector<std::string> names;  // an object's member names, in the order of `items`

  // The member `name`; a null value when this is no object or has no such member.
  const JsonValue& operator[](const std::string& name) const;
  const JsonValue& operator[](size_t index) const;
  bool Has(const std::string& name) const;
};

// Parses one JSON value that fills `text` but for white space. False, with `error` set, otherwise.
bool ParseJson(const std::string& text, JsonValue& value, std::string& error);

}  // namespace tooltest
