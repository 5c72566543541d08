// What the reporter's JSON reader and writer promise together, for any bytes at all: what the
// reader makes of them the writer writes as strict JSON in valid UTF-8, which reads back without
// an irregularity and is written again the same; any text quoted is strict JSON; and strict JSON is
// read as such. Checked by the fuzz target (json_fuzz_target.cpp) and by the cases it found.
#pragma once

#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "strict_json.h"

// Empty when the promise holds for `bytes`; otherwise what broke.
inline std::string JsonRoundTripFault(const std::string& bytes) {
  JsonValue root;
  const JsonReadResult first = ReadJson(bytes, &root);
  const std::string written = JsonDocument(root);
  std::string error = testfiles::StrictJsonError(written);
  if (!error.empty()) return "the written text is not strict JSON: " + error;
  JsonValue again;
  const JsonReadResult second = ReadJson(written, &again);
  if (!second.complete || second.irregularities != 0 || second.too_deep != 0) {
    return "the written text does not read back whole, regular and within the depth bound";
  }
  if (JsonDocument(again) != written) return "the text read back is written otherwise";
  error = testfiles::StrictJsonError(JsonQuote(bytes));
  if (!error.empty()) return "the bytes quoted are not strict JSON: " + error;
  if (testfiles::StrictJsonError(bytes).empty() && (!first.complete || first.irregularities != 0)) {
    return "strict JSON was read with an irregularity or not whole";
  }
  return {};
}
