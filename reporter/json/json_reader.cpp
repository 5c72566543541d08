#include "json/json_reader.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: shortest form, no surrogates,
// at most U+10FFFF), or 0 when the bytes there are none.
size_t Utf8SequenceAt(const char* text, size_t size, size_t at) {
  const unsigned char first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the second byte's bounds, which rule out overlong forms and surrogates
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > size) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

struct Reader {
  const std::string& bytes;
  const int max_depth;
  size_t position = 0;
  size_t irregularities = 0;
  size_t too_deep = 0;
  bool skipped = false;  // the value just read was too deep and is to be left out
  std::string problem;

  bool TakeSkipped() {
    const bool was = skipped;
    skipped = false;
    return was;
  }

  bool AtEnd() const { return position >= bytes.size(); }
  char Peek() const { return AtEnd() ? '\0' : bytes[position]; }

  bool Fail(const char* why) {
    if (problem.empty()) problem = why;
    return false;
  }

  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = bytes[position];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++position;
    }
  }

  bool Literal(const char* word) {
    const size_t length = std::strlen(word);
    if (bytes.compare(position, length, word) != 0) return Fail("unknown word");
    position += length;
    return true;
  }

  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool Hex4(uint32_t* code) {
    if (position + 4 > bytes.size()) return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = bytes[position + i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    position += 4;
    *code = value;
    return true;
  }

  // After "\u": one code unit, or a surrogate pair; a lone surrogate becomes U+FFFD.
  void UnicodeEscape(std::string* out) {
    uint32_t code = 0;
    if (!Hex4(&code)) {
      ++irregularities;
      out->push_back('u');
      return;
    }
    if (code >= 0xD800 && code <= 0xDBFF && bytes.compare(position, 2, "\\u") == 0) {
      const size_t saved = position;
      position += 2;
      uint32_t low = 0;
      if (Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00), out);
        return;
      }
      position = saved;
    }
    if (code >= 0xD800 && code <= 0xDFFF) {
      ++irregularities;
      code = 0xFFFD;
    }
    AppendUtf8(code, out);
  }

  bool String(std::string* out) {
    ++position;  // the opening quotation mark
    while (!AtEnd()) {
      const char c = bytes[position++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) ++irregularities;  // kept as it stands
      if (static_cast<unsigned char>(c) >= 0x80) {
        // A byte that starts no well-formed sequence stands for U+FFFD.
        const size_t length = Utf8SequenceAt(bytes.data(), bytes.size(), position - 1);
        if (length == 0) {
          ++irregularities;
          out->append(kReplacement);
        } else {
          out->append(bytes, position - 1, length);
          position += length - 1;
        }
        continue;
      }
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (AtEnd()) break;
      const char e = bytes[position++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 'b': out->push_back('\b'); break;
        case 't': out->push_back('\t'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': UnicodeEscape(out); break;
        default:
          ++irregularities;  // an unknown escape stands for its letter
          out->push_back(e);
      }
    }
    return Fail("a string is not closed");
  }

  static bool IsNumberByte(char c) { return c != '\0' && std::strchr("0123456789+-.eE", c) != nullptr; }

  // A run of the bytes numbers are made of: a number when it has JSON's form, else kept as a string.
  bool Number(JsonValue* value) {
    const size_t start = position;
    while (!AtEnd() && IsNumberByte(bytes[position])) ++position;
    if (position == start) return Fail("an unexpected byte where a value should be");
    value->text.assign(bytes, start, position - start);
    if (!IsJsonNumber(value->text)) {
      ++irregularities;
      value->kind = JsonValue::Kind::kString;
    }
    return true;
  }

  // Passes over the value at `position` without keeping it: its nesting is counted, not recursed into.
  bool SkipValue() {
    size_t open = 0;
    do {
      SkipBlanks();
      if (AtEnd()) return Fail("the document ends inside a container");
      const char c = bytes[position];
      if (c == '"') {
        std::string ignored;
        if (!String(&ignored)) return false;
      } else if (c == '{' || c == '[') {
        ++open;
        ++position;
      } else if (c == '}' || c == ']') {
        if (open == 0) return Fail("a closer where a value should be");
        --open;
        ++position;
      } else if (c == ',' || c == ':') {
        ++position;
      } else {
        JsonValue ignored;  // a word or a number, read whole
        if (!ValueOf(&ignored, 0)) return false;
      }
    } while (open > 0);
    return true;
  }

  // Elements of an array or members of an object, up to `closer`.
  bool Container(JsonValue* value, char closer, int depth) {
    ++position;  // the opener
    bool expect_element = true;  // false right after an element, until its comma
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return Fail("the document ends inside a container");
      const char c = bytes[position];
      if (c == closer) {
        ++position;
        return true;
      }
      if (c == ',') {
        if (expect_element) ++irregularities;  // an empty element (",," or "[,")
        expect_element = true;
        ++position;
        SkipBlanks();
        if (Peek() == closer) ++irregularities;  // a comma before the closer
        continue;
      }
      if (!expect_element) ++irregularities;  // a missing comma
      expect_element = false;
      if (closer == ']') {
        value->items.emplace_back();
        const bool read = Value(&value->items.back(), depth + 1);
        if (TakeSkipped()) value->items.pop_back();
        if (!read) return false;
        continue;
      }
      if (c != '"') return Fail("an object member has no quoted name");
      std::string key;
      if (!String(&key)) return false;
      SkipBlanks();
      if (Peek() != ':') return Fail("an object member has no colon");
      ++position;
      value->members.emplace_back(std::move(key), JsonValue());
      const bool read = Value(&value->members.back().second, depth + 1);
      if (TakeSkipped()) value->members.pop_back();
      if (!read) return false;
    }
  }

  bool Value(JsonValue* value, int depth) {
    value->whole = ValueOf(value, depth);
    return value->whole;
  }

  bool ValueOf(JsonValue* value, int depth) {
    if (depth > max_depth) {
      // Left out of its container (even when cut short), so that what follows it is still read.
      ++too_deep;
      skipped = true;
      return SkipValue();
    }
    SkipBlanks();
    if (AtEnd()) return Fail("a value is missing");
    switch (bytes[position]) {
      case '{': value->kind = JsonValue::Kind::kObject; return Container(value, '}', depth);
      case '[': value->kind = JsonValue::Kind::kArray; return Container(value, ']', depth);
      case '"': value->kind = JsonValue::Kind::kString; return String(&value->text);
      case 't': value->kind = JsonValue::Kind::kBool; value->boolean = true; return Literal("true");
      case 'f': value->kind = JsonValue::Kind::kBool; return Literal("false");
      case 'n': value->kind = JsonValue::Kind::kNull; return Literal("null");
      default: value->kind = JsonValue::Kind::kNumber; return Number(value);
    }
  }
};

}  // namespace

const JsonValue* JsonValue::Find(const char* key) const {
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

const JsonValue& JsonValue::Member(const char* key) const {
  static const JsonValue kNone;
  const JsonValue* value = Find(key);
  return value == nullptr ? kNone : *value;
}

bool IsJsonNumber(const std::string& text) {
  size_t i = 0;
  auto digits = [&]() {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;  // no leading zeros
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

std::string ValidUtf8(const std::string& text, size_t* replaced) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceAt(text.data(), text.size(), at);
    if (length == 0) {
      out.append(kReplacement);
      if (replaced != nullptr) ++*replaced;
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

JsonReadResult ReadJson(const std::string& bytes, JsonValue* root, int max_depth) {
  *root = JsonValue();
  Reader reader{bytes, max_depth, 0, 0, 0, false, std::string()};
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    reader.position = 3;
    ++reader.irregularities;
  }
  JsonReadResult result;
  if (reader.Value(root, 0)) {
    reader.SkipBlanks();
    if (reader.AtEnd()) result.complete = true;
    else reader.Fail("text follows the root value");
  }
  result.irregularities = reader.irregularities;
  result.too_deep = reader.too_deep;
  result.problem = reader.problem;
  result.stop_offset = result.complete ? 0 : reader.position;
  return result;
}
