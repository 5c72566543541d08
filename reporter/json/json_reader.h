// A small, tolerant JSON reader for what the host writes ("datafile.json"). It reads standard
// JSON and also takes in what a hand-edited or cut file may hold: a UTF-8 byte-order mark, commas
// before a closer, raw control characters in strings, unknown escapes. Each such departure is
// counted. A document cut short keeps everything read up to the cut.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  bool whole = false;  // read to its end; false for a value cut short by the end of a broken document
  std::string text;  // a string's value (UTF-8), or a number as written
  std::vector<JsonValue> items;                             // array elements
  std::vector<std::pair<std::string, JsonValue>> members;  // object members, in file order

  // The first member named `key` of an object, or null.
  const JsonValue* Find(const char* key) const;
  // The first member named `key`, or a null value when there is none.
  const JsonValue& Member(const char* key) const;
  // The text of the member `key` (a string's value, a number as written); empty when absent.
  const std::string& TextOf(const char* key) const { return Member(key).text; }
  // Whether the member `key` is the boolean true.
  bool FlagOf(const char* key) const {
    const JsonValue& value = Member(key);
    return value.kind == Kind::kBool && value.boolean;
  }
  bool IsString() const { return kind == Kind::kString; }
};

struct JsonReadResult {
  bool complete = false;      // the root value was read to its end with nothing but blanks after it
  size_t irregularities = 0;  // departures from strict JSON that were taken in
  size_t stop_offset = 0;     // byte offset where reading stopped when not complete
  std::string problem;        // why reading stopped, when not complete
};

// Reads `bytes` into `root`. Never fails outright: on an error `root` holds what was read before it.
JsonReadResult ReadJson(const std::string& bytes, JsonValue* root);
