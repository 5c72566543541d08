// Writes a JSON document back in the manifest's own style: two-space indentation, CR LF line ends,
// the manifest's string escapes. Used to rewrite a manifest read back from disk.
#pragma once

#include <string>

#include "json/json_reader.h"

// `text` (UTF-8) as a JSON string with its quotation marks, escaped as the host's own writer does
// (\" \\ \/ \n \r \b \t \f), other control characters as \u00XX, and every byte that starts no
// well-formed UTF-8 sequence as U+FFFD: whatever `text` holds, the result is strict JSON.
std::string JsonQuote(const std::string& text);

// The document's whole text, ended by a line end. A number whose text has no JSON form goes
// quoted, as a string.
std::string JsonDocument(const JsonValue& root);

// Values to build a document with.
JsonValue JsonText(const std::string& text);
JsonValue JsonNumber(const std::string& digits);
JsonValue JsonBool(bool value);
JsonValue JsonObject();
JsonValue JsonArray();

// Sets `key` in object `object`, replacing a member of that name in place or adding one at the end.
void SetMember(JsonValue* object, const std::string& key, JsonValue value);
