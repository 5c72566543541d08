// Writes a JSON document back in the manifest's own style: two-space indentation, CR LF line ends,
// the manifest's string escapes. Used to rewrite a manifest read back from disk.
#pragma once

#include <string>

#include "json/json_reader.h"

// The document's whole text, ended by a line end.
std::string JsonDocument(const JsonValue& root);

// Values to build a document with.
JsonValue JsonText(const std::string& text);
JsonValue JsonNumber(const std::string& digits);
JsonValue JsonBool(bool value);
JsonValue JsonObject();
JsonValue JsonArray();

// Sets `key` in object `object`, replacing a member of that name in place or adding one at the end.
void SetMember(JsonValue* object, const std::string& key, JsonValue value);
