#include "json/json_reader.h"

#include <cstdint>
#include <cstring>

namespace {

// Deeper nesting than this is refused, so that a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 64;

struct Reader {
  const std::string& bytes;
  size_t position = 0;
  size_t irregularities = 0;
  std::string problem;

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

  bool Number(std::string* out) {
    const size_t start = position;
    if (Peek() == '-') ++position;
    while (!AtEnd() && std::strchr("0123456789+-.eE", bytes[position]) != nullptr) ++position;
    out->assign(bytes, start, position - start);
    if (out->empty() || *out == "-") return Fail("a number has no digits");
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
        if (!Value(&value->items.back(), depth + 1)) return false;
        continue;
      }
      if (c != '"') return Fail("an object member has no quoted name");
      std::string key;
      if (!String(&key)) return false;
      SkipBlanks();
      if (Peek() != ':') return Fail("an object member has no colon");
      ++position;
      value->members.emplace_back(std::move(key), JsonValue());
      if (!Value(&value->members.back().second, depth + 1)) return false;
    }
  }

  bool Value(JsonValue* value, int depth) {
    value->whole = ValueOf(value, depth);
    return value->whole;
  }

  bool ValueOf(JsonValue* value, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    SkipBlanks();
    if (AtEnd()) return Fail("a value is missing");
    switch (bytes[position]) {
      case '{': value->kind = JsonValue::Kind::kObject; return Container(value, '}', depth);
      case '[': value->kind = JsonValue::Kind::kArray; return Container(value, ']', depth);
      case '"': value->kind = JsonValue::Kind::kString; return String(&value->text);
      case 't': value->kind = JsonValue::Kind::kBool; value->boolean = true; return Literal("true");
      case 'f': value->kind = JsonValue::Kind::kBool; return Literal("false");
      case 'n': value->kind = JsonValue::Kind::kNull; return Literal("null");
      default: value->kind = JsonValue::Kind::kNumber; return Number(&value->text);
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

JsonReadResult ReadJson(const std::string& bytes, JsonValue* root) {
  *root = JsonValue();
  Reader reader{bytes, 0, 0, std::string()};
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
  result.problem = reader.problem;
  result.stop_offset = result.complete ? 0 : reader.position;
  return result;
}
