#include "strict_json.h"

#include <cstdint>

namespace testfiles {

namespace {

class Checker {
 public:
  explicit Checker(const std::string& text) : text_(text) {}

  std::string Run() {
    Space();
    if (!Value()) return error_;
    Space();
    if (at_ != text_.size()) Fail("text after the value");
    return error_;
  }

 private:
  bool Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(at_);
    return false;
  }
  bool End() const { return at_ >= text_.size(); }
  unsigned char Peek() const { return End() ? 0 : static_cast<unsigned char>(text_[at_]); }
  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
  void Space() {
    while (!End() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }

  bool Value() {
    if (++depth_ > 512) return Fail("nesting too deep");
    bool ok = false;
    switch (Peek()) {
      case '{': ok = Object(); break;
      case '[': ok = Array(); break;
      case '"': ok = String(); break;
      case 't': ok = Word("true"); break;
      case 'f': ok = Word("false"); break;
      case 'n': ok = Word("null"); break;
      default: ok = Number(); break;
    }
    --depth_;
    return ok;
  }

  bool Word(const char* word) {
    for (const char* p = word; *p != '\0'; ++p, ++at_) {
      if (Peek() != static_cast<unsigned char>(*p)) return Fail("unknown literal");
    }
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number() {
    if (Peek() == '-') ++at_;
    if (Peek() == '0') {
      ++at_;
    } else if (Digit(Peek())) {
      while (Digit(Peek())) ++at_;
    } else {
      return Fail("no value");
    }
    if (Peek() == '.') {
      ++at_;
      if (!Digit(Peek())) return Fail("no digit after the decimal point");
      while (Digit(Peek())) ++at_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!Digit(Peek())) return Fail("no digit in the exponent");
      while (Digit(Peek())) ++at_;
    }
    return true;
  }

  bool Hex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const unsigned char c = Peek();
      uint32_t digit = 0;
      if (Digit(c)) {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return Fail("bad \\u escape");
      }
      value = value * 16 + digit;
    }
    return true;
  }

  // One UTF-8 sequence of two to four bytes: no overlong form, no surrogate, nothing beyond U+10FFFF.
  bool Utf8() {
    const unsigned char lead = Peek();
    int more = 0;
    uint32_t code = 0, minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
      return Fail("a byte that begins no UTF-8 sequence");
    }
    ++at_;
    for (int i = 0; i < more; ++i, ++at_) {
      if ((Peek() & 0xC0) != 0x80) return Fail("a UTF-8 sequence cut short");
      code = (code << 6) | (Peek() & 0x3F);
    }
    if (code < minimum) return Fail("an overlong UTF-8 sequence");
    if (code >= 0xD800 && code <= 0xDFFF) return Fail("a surrogate in UTF-8");
    if (code > 0x10FFFF) return Fail("a UTF-8 sequence beyond U+10FFFF");
    return true;
  }

  bool String() {
    ++at_;  // the opening quotation mark
    for (;;) {
      if (End()) return Fail("unterminated string");
      const unsigned char c = Peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      ++at_;
      if (c != '\\') continue;
      const unsigned char e = Peek();
      ++at_;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("a low surrogate escape without its high one");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (Peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') {
              return Fail("a high surrogate escape without its low one");
            }
            at_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("a high surrogate escape without its low one");
          }
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }

  bool Array() {
    ++at_;
    Space();
    if (Peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      Space();
      if (!Value()) return false;
      Space();
      if (Peek() == ']') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("expected , or ]");
      ++at_;
    }
  }

  bool Object() {
    ++at_;
    Space();
    if (Peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      Space();
      if (Peek() != '"') return Fail("expected a member name");
      if (!String()) return false;
      Space();
      if (Peek() != ':') return Fail("expected :");
      ++at_;
      Space();
      if (!Value()) return false;
      Space();
      if (Peek() == '}') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("expected , or }");
      ++at_;
    }
  }

  const std::string& text_;
  size_t at_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::string StrictJsonError(const std::string& text) { return Checker(text).Run(); }

}  // namespace testfiles
