#include "json/json_reader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/json_writer.h"
#include "json_round_trip.h"
#include "report/manifest.h"
#include "strict_json.h"
#include "test_files.h"

#ifndef JSON_FOUND_DIR
#error "JSON_FOUND_DIR names the fuzz target's found inputs"
#endif

namespace {

// A document of one array, nested `depth` deep, holding the number 7 at the bottom.
std::string Nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + "7" + std::string(static_cast<size_t>(depth), ']'); }

struct NumberCase {
  const char* text;
  bool number;  // JSON's own form: read as a number, no irregularity
};

// Runs of number bytes: only JSON's own numbers are numbers; the rest are kept as their text in a
// string, each counted, and the writer quotes them.
TEST(JsonReaderTest, OnlyNumbersOfJsonsOwnFormAreNumbers) {
  const NumberCase cases[] = {
      {"0", true},     {"-0", true},   {"7", true},    {"-12", true},  {"3.25", true}, {"1e5", true},
      {"1E+5", true},  {"2.5e-3", true}, {"1-2", false}, {"00", false}, {"2E.2", false}, {"0.", false},
      {"01", false},   {"-", false},   {"1e", false},  {"+1", false},  {".5", false},  {"1.2.3", false},
      {"12..3e", false}, {"--1", false}, {"1e5e5", false},
  };
  for (const NumberCase& c : cases) {
    JsonValue root;
    const JsonReadResult result = ReadJson(std::string("{\"n\": ") + c.text + "}", &root);
    EXPECT_TRUE(result.complete) << c.text;
    EXPECT_EQ(result.irregularities, c.number ? 0u : 1u) << c.text;
    const JsonValue& n = root.Member("n");
    EXPECT_EQ(n.kind, c.number ? JsonValue::Kind::kNumber : JsonValue::Kind::kString) << c.text;
    EXPECT_EQ(n.text, c.text);
    const std::string written = JsonDocument(root);
    EXPECT_EQ(testfiles::StrictJsonError(written), "") << written;
    // A number built by hand with no JSON form goes quoted too.
    EXPECT_EQ(JsonDocument(JsonNumber(c.text)), (c.number ? std::string(c.text) : "\"" + std::string(c.text) + "\"") + "\r\n");
  }
}

// A NUL byte is no number byte: the document stops there, and nothing of it is a number.
TEST(JsonReaderTest, ANulByteIsNoNumber) {
  for (const std::string& text : {std::string("{\"n\": \0}", 8), std::string("{\"n\": 1\0}", 9), std::string("[\0\0]", 4)}) {
    JsonValue root;
    const JsonReadResult result = ReadJson(text, &root);
    EXPECT_FALSE(result.complete);
    const JsonValue& n = root.kind == JsonValue::Kind::kArray && !root.items.empty() ? root.items[0] : root.Member("n");
    EXPECT_EQ(n.text.find('\0'), std::string::npos);
    EXPECT_EQ(testfiles::StrictJsonError(JsonDocument(root)), "");
  }
}

struct Utf8Case {
  const char* name;
  std::string bytes;  // inside a string
  std::string read;   // what the string holds
  size_t irregularities;
};

// Bytes that are no well-formed UTF-8 each become U+FFFD and count; well-formed text stays as it is.
TEST(JsonReaderTest, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"well formed", "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", 0},
      {"ff", "a\xFF" "b", "a" + r + "b", 1},
      {"overlong slash", "\xC0\xAF", r + r, 2},
      {"overlong three", "\xE0\x80\xAF", r + r + r, 3},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r, 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, 4},
      {"cut sequence", "\xE6\x97", r + r, 2},
      {"lone continuation", "\x80", r, 1},
      {"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 0},
  };
  for (const Utf8Case& c : cases) {
    JsonValue root;
    const JsonReadResult result = ReadJson("[\"" + c.bytes + "\"]", &root);
    EXPECT_TRUE(result.complete) << c.name;
    EXPECT_EQ(result.irregularities, c.irregularities) << c.name;
    ASSERT_EQ(root.items.size(), 1u) << c.name;
    EXPECT_EQ(root.items[0].text, c.read) << c.name;
    // Keys too, and the writer's own quoting of such bytes.
    JsonValue object;
    ReadJson("{\"" + c.bytes + "\": 1}", &object);
    EXPECT_EQ(testfiles::StrictJsonError(JsonDocument(object)), "") << c.name;
    EXPECT_EQ(testfiles::StrictJsonError(JsonQuote(c.bytes)), "") << c.name;
    EXPECT_EQ(JsonQuote(c.bytes), "\"" + c.read + "\"") << c.name;
  }
}

// 64 levels below the root are read; a value deeper is left out of its container and what follows
// it is still read, so that whatever the reader took the writer writes and it reads back.
TEST(JsonReaderTest, AValueDeeperThanTheBoundIsLeftOutAndTheRestRead) {
  JsonValue root;
  JsonReadResult result = ReadJson("{\"deep\": " + Nested(63) + ", \"after\": 1}", &root);
  EXPECT_TRUE(result.complete);
  const JsonValue* bottom = &root.Member("deep");
  for (int i = 0; i < 63; ++i) bottom = &bottom->items.at(0);
  EXPECT_EQ(bottom->text, "7");

  result = ReadJson("{\"deep\": " + Nested(64) + ", \"after\": 1}", &root);
  EXPECT_TRUE(result.complete) << result.problem;
  EXPECT_EQ(root.TextOf("after"), "1");
  bottom = &root.Member("deep");
  for (int i = 0; i < 63; ++i) bottom = &bottom->items.at(0);
  EXPECT_EQ(bottom->kind, JsonValue::Kind::kArray);
  EXPECT_TRUE(bottom->items.empty());
  JsonValue again;
  EXPECT_TRUE(ReadJson(JsonDocument(root), &again).complete);
  EXPECT_EQ(JsonDocument(again), JsonDocument(root));

  // Far deeper, on no deeper stack.
  result = ReadJson("[" + Nested(100000) + ", 2]", &root);
  EXPECT_TRUE(result.complete);
  ASSERT_EQ(root.items.size(), 2u);
  EXPECT_EQ(root.items[1].text, "2");
}

// Texts that broke the promise before, and what the fuzz target found since (found/, one input a
// file), replayed as ordinary cases.
TEST(JsonReaderTest, WhatTheReaderTakesTheWriterWritesAsStrictJson) {
  const std::string cases[] = {
      "{\"a\": 1-2, \"b\": 00, \"c\": 2E.2, \"d\": 0.}",
      std::string("{\"a\": \"\xC0\xAF\xED\xA0\x80\xFF\", \"\xFF\": [\0]}", 27),
      "\xEF\xBB\xBF{\"a\": \"x\ty\",}",
      "{\"a\": \"\\ud800\\u12\"}",
      "[" + Nested(70) + "]",
      "{\"cut\": [1, {\"b\": \"x",
  };
  for (const std::string& text : cases) EXPECT_EQ(JsonRoundTripFault(text), "") << text;

  std::wstring folder = testfiles::Widen(JSON_FOUND_DIR);
  if (!folder.empty() && folder[0] == L'/') folder = L"Z:" + folder;  // a Linux source tree seen from Wine
  size_t replayed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(folder), error)) {
    const std::string bytes = testfiles::ReadAll(entry.path().wstring());
    EXPECT_EQ(JsonRoundTripFault(bytes), "") << entry.path().string();
    ++replayed;
  }
  EXPECT_FALSE(error) << error.message();
  EXPECT_GT(replayed, 0u);
}

}  // namespace
