#include "json/json_writer.h"

#include <cstdio>

#include "json_escape.h"

namespace {

constexpr char kLineEnd[] = "\r\n";

void Write(const JsonValue& value, size_t depth, std::string* out) {
  switch (value.kind) {
    case JsonValue::Kind::kNull: *out += "null"; return;
    case JsonValue::Kind::kBool: *out += value.boolean ? "true" : "false"; return;
    case JsonValue::Kind::kNumber: *out += IsJsonNumber(value.text) ? value.text : JsonQuote(value.text); return;
    case JsonValue::Kind::kString: *out += JsonQuote(value.text); return;
    case JsonValue::Kind::kArray:
    case JsonValue::Kind::kObject: break;
  }
  const bool object = value.kind == JsonValue::Kind::kObject;
  const size_t count = object ? value.members.size() : value.items.size();
  *out += object ? '{' : '[';
  for (size_t i = 0; i < count; ++i) {
    *out += i == 0 ? "" : ",";
    *out += kLineEnd;
    out->append(2 * (depth + 1), ' ');
    if (object) {
      *out += JsonQuote(value.members[i].first) + ": ";
      Write(value.members[i].second, depth + 1, out);
    } else {
      Write(value.items[i], depth + 1, out);
    }
  }
  if (count > 0) {
    *out += kLineEnd;
    out->append(2 * depth, ' ');
  }
  *out += object ? '}' : ']';
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  const std::string valid = ValidUtf8(text);
  std::string out = "\"";
  for (const char c : valid) {
    const char letter = JsonEscapeLetter(static_cast<unsigned char>(c));
    if (letter != 0) {
      out += '\\';
      out += letter;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonDocument(const JsonValue& root) {
  std::string text;
  Write(root, 0, &text);
  return text + kLineEnd;
}

JsonValue JsonText(const std::string& text) {
  JsonValue value;
  value.kind = JsonValue::Kind::kString;
  value.text = text;
  value.whole = true;
  return value;
}

JsonValue JsonNumber(const std::string& digits) {
  JsonValue value;
  value.kind = JsonValue::Kind::kNumber;
  value.text = digits;
  value.whole = true;
  return value;
}

JsonValue JsonBool(bool flag) {
  JsonValue value;
  value.kind = JsonValue::Kind::kBool;
  value.boolean = flag;
  value.whole = true;
  return value;
}

JsonValue JsonObject() {
  JsonValue value;
  value.kind = JsonValue::Kind::kObject;
  value.whole = true;
  return value;
}

JsonValue JsonArray() {
  JsonValue value;
  value.kind = JsonValue::Kind::kArray;
  value.whole = true;
  return value;
}

void SetMember(JsonValue* object, const std::string& key, JsonValue value) {
  for (auto& member : object->members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  object->members.emplace_back(key, std::move(value));
}
