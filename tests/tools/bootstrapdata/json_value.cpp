/*
 * Parses JSON by recursive descent: ParseJson runs one Parser over the text, and Value picks a
 * method by the first character, with Array and Object calling Value again for what they hold. The
 * methods share one cursor, position_, which moves only forward, and pass a failure up as false
 * while error_ keeps the message. A finished tree is read through the two [] operators and Has; a
 * lookup that finds nothing returns a shared null value, so lookups can be chained without checks.
 */
#include "json_value.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tooltest {

namespace {

const JsonValue kNullValue;

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // White space may follow the value but nothing else: "1 2" is read as 1, the cursor moves to 2
  // and the parse fails with "text after the value at 2".
  bool Document(JsonValue& value) {
    if (!Value(value)) return false;
    Space();
    return position_ == text_.size() || Fail("text after the value");
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at " + std::to_string(position_);
    return false;
  }
  void Space() {
    while (position_ < text_.size() && strchr(" \t\r\n", text_[position_]) != nullptr) ++position_;
  }
  bool Literal(const char* word) {
    const size_t length = strlen(word);
    if (text_.compare(position_, length, word) != 0) return Fail("unknown literal");
    position_ += length;
    return true;
  }

  // Sets the kind and the field that goes with it but clears nothing, so callers hand in a fresh
  // JsonValue.
  bool Value(JsonValue& value) {
    Space();
    if (position_ >= text_.size()) return Fail("end of text");
    const char c = text_[position_];
    if (c == '{') return Object(value);
    if (c == '[') return Array(value);
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return String(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value.kind = JsonValue::Kind::kNull;
      return Literal("null");
    }
    return Number(value);
  }

  bool Number(JsonValue& value) {
    const size_t start = position_;
    if (position_ < text_.size() && text_[position_] == '-') ++position_;
    if (position_ >= text_.size() || !isdigit(static_cast<unsigned char>(text_[position_]))) return Fail("bad number");
    const bool more_digits =
        position_ + 1 < text_.size() && isdigit(static_cast<unsigned char>(text_[position_ + 1]));
    // The first digit after a minus is tested the same way: "01" and "-07" are refused, while
    // "0.5" and "10" pass.
    if (text_[position_] == '0' && more_digits) {
      return Fail("leading zero");
    }
    while (position_ < text_.size() && strchr("0123456789.eE+-", text_[position_]) != nullptr) ++position_;
    value.kind = JsonValue::Kind::kNumber;
    value.number = strtod(text_.substr(start, position_ - start).c_str(), nullptr);
    return true;
  }

  bool String(std::string& out) {
    ++position_;  // the opening quote
    while (position_ < text_.size()) {
      // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for control characters by
      // the test below 0x20.
      const unsigned char c = static_cast<unsigned char>(text_[position_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // Leaves the while loop, so a text that ends after a backslash is reported as an
      // unterminated string.
      if (position_ >= text_.size()) break;
      const char e = text_[position_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (position_ + 4 > text_.size()) return Fail("short \\u escape");
          const std::string hex = text_.substr(position_, 4);
          // Checked first because strtoul would also take white space, a sign or a 0x prefix.
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return Fail("bad \\u escape");
          position_ += 4;
          const unsigned long code = strtoul(hex.c_str(), nullptr, 16);
          // UTF-8 of the code point; the tool writes no surrogate pairs.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }

  bool Array(JsonValue& value) {
    value.kind = JsonValue::Kind::kArray;
    ++position_;
    Space();
    if (position_ < text_.size() && text_[position_] == ']') {
      ++position_;
      return true;
    }
    for (;;) {
      // The item is parsed in place. Deeper calls grow only its own vectors, so the reference from
      // back() stays valid.
      value.items.emplace_back();
      if (!Value(value.items.back())) return false;
      Space();
      if (position_ >= text_.size()) return Fail("unterminated array");
      const char c = text_[position_++];
      if (c == ']') return true;
      if (c != ',') return Fail("expected , or ]");
    }
  }

  bool Object(JsonValue& value) {
    value.kind = JsonValue::Kind::kObject;
    ++position_;
    Space();
    if (position_ < text_.size() && text_[position_] == '}') {
      ++position_;
      return true;
    }
    for (;;) {
      Space();
      if (position_ >= text_.size() || text_[position_] != '"') return Fail("expected a member name");
      std::string name;
      if (!String(name)) return false;
      if (value.Has(name)) return Fail("duplicate member");
      Space();
      if (position_ >= text_.size() || text_[position_++] != ':') return Fail("expected :");
      // names and items grow together, since the lookup by name uses the index of the name to find
      // its value.
      value.names.push_back(name);
      value.items.emplace_back();
      if (!Value(value.items.back())) return false;
      Space();
      if (position_ >= text_.size()) return Fail("unterminated object");
      const char c = text_[position_++];
      if (c == '}') return true;
      if (c != ',') return Fail("expected , or }");
    }
  }

  const std::string& text_;
  size_t position_ = 0;
  std::string error_;
};

}  // namespace

// A missing member and one that is null look the same here; Has tells them apart.
const JsonValue& JsonValue::operator[](const std::string& name) const {
  if (kind != Kind::kObject) return kNullValue;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return items[i];
  }
  return kNullValue;
}

bool JsonValue::Has(const std::string& name) const {
  for (const std::string& member : names) {
    if (member == name) return true;
  }
  return false;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return kind == Kind::kArray && index < items.size() ? items[index] : kNullValue;
}

bool ParseJson(const std::string& text, JsonValue& value, std::string& error) {
  Parser parser(text);
  // Reset first because parsing appends to items and text. The parser reads the caller's string by
  // reference, so that string must not be part of the old value.
  value = JsonValue();
  const bool parsed = parser.Document(value);
  error = parser.error();
  return parsed;
}

}  // namespace tooltest
