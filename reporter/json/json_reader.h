// A small, tolerant JSON reader for what the host writes ("datafile.json"). It reads standard
// JSON and also takes in what a hand-edited or cut file may hold: a UTF-8 byte-order mark, commas
// before a closer, raw control characters in strings, unknown escapes, a run of number bytes that
// is no JSON number (kept as a string of those bytes), bytes that are no well-formed UTF-8 (each
// replaced by U+FFFD). Each such departure is counted. What it reads, the JSON writer writes back
// as strict JSON in valid UTF-8. A value nested deeper than the bound is left out of its container
// and counted apart. A document cut short keeps everything read up to the cut.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The deepest a value may lie (the root's members lie at depth 1): what a manifest holds of a
// deeper file could not be read back. Kept well within the stack.
constexpr int kJsonMaxDepth = 64;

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
  size_t too_deep = 0;        // values nested deeper than the bound, left out
  size_t stop_offset = 0;     // byte offset where reading stopped when not complete
  std::string problem;        // why reading stopped, when not complete
};

// Reads `bytes` into `root`, values deeper than `max_depth` left out. Never fails outright: on an
// error `root` holds what was read before it.
JsonReadResult ReadJson(const std::string& bytes, JsonValue* root, int max_depth = kJsonMaxDepth);

// Whether `text` is a number exactly as JSON writes one: "-"?, "0" or digits without a leading
// zero, an optional fraction and exponent, each with at least one digit.
bool IsJsonNumber(const std::string& text);

// `text` with every byte that starts no well-formed UTF-8 sequence (overlong forms, encoded
// surrogates, code points past U+10FFFF, cut sequences, bytes like FF) replaced by U+FFFD, counted
// into `*replaced` when it is given.
std::string ValidUtf8(const std::string& text, size_t* replaced = nullptr);
