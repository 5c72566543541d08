#include "json_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "crash_handler_test_support.h"
#include "no_follow_file.h"

namespace {

using chtest::CrashHandlerTest;

// `path` emptied for reading and writing, never through a link, as the library opens its data file.
HANDLE OpenAsTheLibraryDoes(const std::wstring& path) {
  return nofollow::OpenFileNoFollow(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nofollow::Disposition::kTruncate);
}

class JsonWriterTest : public CrashHandlerTest {
 protected:
  // The bytes on disk after running `body` on a writer of a fresh file.
  std::string Written(const std::function<void(JsonWriter&)>& body) {
    const std::wstring path = testfiles::FreshFolder() + L"\\out.json";
    {
      JsonWriter writer(OpenAsTheLibraryDoes(path));
      EXPECT_TRUE(writer.IsOpen());
      body(writer);
    }
    return testfiles::ReadAll(path);
  }
};

TEST_F(JsonWriterTest, EmptyRootIsTwoLinesWithCarriageReturns) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.WriteRootEnd();
            }),
            "{\r\n}\r\n");
}

TEST_F(JsonWriterTest, EmptyArraySitsOnOneLine) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.BeginArray("crashfiles");
              w.EndArray();
              w.WriteRootEnd();
            }),
            "{\r\n\"crashfiles\": []\r\n}\r\n");
}

TEST_F(JsonWriterTest, CrashFileExampleGluesClosersToTheLastElement) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.BeginArray("crashfiles");
              w.BeginObject();
              w.WriteString("zipname", "info.json");
              w.WriteBool("mark_delete", false);
              w.EndObject();
              w.EndArray();
              w.WriteRootEnd();
            }),
            "{\r\n\"crashfiles\": [\r\n{\r\n\"zipname\": \"info.json\",\r\n\"mark_delete\": false}]\r\n}\r\n");
  EXPECT_TRUE(chtest::Lines().empty());
}

TEST_F(JsonWriterTest, ElementsAfterEndObjectGetTheirComma) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.BeginArray("a");
              w.BeginObject();
              w.WriteUInt32("x", 1);
              w.EndObject();
              w.BeginObject();
              w.EndObject();
              w.WriteUInt32(nullptr, 2);
              w.EndArray();
              w.WriteBool("after", true);
              w.WriteRootEnd();
            }),
            "{\r\n\"a\": [\r\n{\r\n\"x\": 1},\r\n{},\r\n2],\r\n\"after\": true\r\n}\r\n");
}

TEST_F(JsonWriterTest, EveryValueKindHasItsFormat) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.WriteInt32("i32", std::numeric_limits<int32_t>::min());
              w.WriteInt64("i64", std::numeric_limits<int64_t>::min());
              w.WriteUInt32("u32", std::numeric_limits<uint32_t>::max());
              w.WriteUInt64("u64", std::numeric_limits<uint64_t>::max());
              w.WriteFloat("one", 1.0f);
              w.WriteFloat("small", 0.02f);
              w.WriteArchiveTarget("at", CrashHandlerArchiveTarget::MinidumpOnly);
              w.WriteArchiveTarget("bad_at", static_cast<CrashHandlerArchiveTarget>(9));
              w.WritePriority("p", CrashHandlerPriority::VeryHigh);
              w.WritePriority("bad_p", static_cast<CrashHandlerPriority>(6));
              w.WriteWString("wide", L"\u00e9\u20ac\U0001F600/");
              w.WriteRootEnd();
            }),
            "{\r\n\"i32\": -2147483648,\r\n\"i64\": -9223372036854775808,\r\n\"u32\": 4294967295,\r\n"
            "\"u64\": 18446744073709551615,\r\n\"one\": 1.000000,\r\n\"small\": 0.020000,\r\n"
            "\"at\": \"minidump_only\",\r\n\"bad_at\": \"invalid archive target\",\r\n\"p\": \"very_high\",\r\n"
            "\"bad_p\": \"invalid priority\",\r\n\"wide\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\/\"\r\n}\r\n");
}

TEST_F(JsonWriterTest, NullKeyWritesTheBareValue) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.WriteString(nullptr, "v");
              w.WriteRootEnd();
            }),
            "{\r\n\"v\"\r\n}\r\n");
}

TEST(JsonEscapeTest, EscapesTheTableDropsOtherControlsAndPassesHighBytes) {
  struct Case {
    std::string input;
    std::string escaped;
  };
  const Case cases[] = {
      {"C:\\Temp", "C:\\\\Temp"},
      {"a/b", "a\\/b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\n\r\b\t\f", "\\n\\r\\b\\t\\f"},
      {"\x01\x02\x1f\x7f", "\x7f"},
      {"\x01\x1b", ""},
      {"\x80\xC3\xA9\xFF", "\x80\xC3\xA9\xFF"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeJsonText(c.input.c_str()), c.escaped) << c.input;
}

TEST(JsonEscapeTest, LongTextsAreCutAt4095BytesNeverEndingInALoneBackslash) {
  struct Case {
    std::string input;
    std::string escaped;
  };
  const std::string a4093(4093, 'a');
  const Case cases[] = {
      {std::string(5000, 'a'), std::string(4095, 'a')},
      {std::string(4095, 'a'), std::string(4095, 'a')},
      {a4093 + "\"", a4093},                             // the escape would begin at 4093: dropped
      {a4093.substr(1) + "\"", a4093.substr(1) + "\\\""},  // the last escape that fits
      {std::string(4094, 'a') + "\\", std::string(4094, 'a')},
      {std::string(4094, 'a') + "bc", std::string(4094, 'a') + "b"},
      {std::string(3000, '\\'), std::string(4094, '\\')},  // pairs only, even length
  };
  for (const Case& c : cases) {
    const std::string escaped = EscapeJsonText(c.input.c_str());
    EXPECT_EQ(escaped.size(), c.escaped.size()) << c.input.size();
    EXPECT_EQ(escaped, c.escaped);
  }
}

TEST(JsonUtf8Test, TooLongWideTextIsCutAtACharacterBoundary) {
  // 1,400 euro signs need 4,200 bytes: 1,365 of them (4,095 bytes) are kept.
  const std::wstring euros(1400, L'\u20ac');
  std::string expected;
  for (int i = 0; i < 1365; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(ConvertToUtf8(euros.c_str()), expected);

  // A surrogate pair that would cross the limit is left out whole.
  const std::wstring pair_at_end = std::wstring(4093, L'a') + L"\U0001F600";
  EXPECT_EQ(ConvertToUtf8(pair_at_end.c_str()), std::string(4093, 'a'));

  const std::wstring fits = std::wstring(4091, L'a') + L"\U0001F600";
  EXPECT_EQ(ConvertToUtf8(fits.c_str()), std::string(4091, 'a') + "\xF0\x9F\x98\x80");
}

TEST_F(JsonWriterTest, DepthLimitKeepsTheNinthLevelAndSaysSo) {
  const std::string text = Written([](JsonWriter& w) {
    w.WriteRootBegin();
    for (int i = 0; i < 10; ++i) w.BeginArray("a");
    w.WriteUInt32(nullptr, 7);
  });
  std::string expected = "{";
  for (int i = 0; i < 10; ++i) expected += "\r\n\"a\": [";
  expected += ",\r\n7";  // still written at level 9, after the tenth opener at that level
  EXPECT_EQ(text, expected);
  EXPECT_EQ(chtest::CountLines(3, "Json: Limit of 10 depth levels has been reached. Following values won't be "
                                  "written as long as the depth will be too high.\n"),
            1u);
  EXPECT_TRUE(chtest::HasLine(2, "Closing the file with a depth actual to 9 instead of 0. It means that an array "
                                 "or an object is ill-formatted and will break the json parsing.\n"));
}

TEST_F(JsonWriterTest, ClosingAtDepthZeroWritesTheCharacterAndLogs) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.WriteRootBegin();
              w.EndArray();
              w.EndObject();
              w.WriteRootEnd();
            }),
            "{]}\r\n}\r\n");
  EXPECT_EQ(chtest::CountLines(3, "Json: Impossible to decrement the depth level as it is already at 0.\n"), 2u);
  EXPECT_EQ(chtest::Lines().size(), 2u);
}

TEST_F(JsonWriterTest, FailedOpenLogsTheErrnoTextOnceAndWritesNothing) {
  const std::wstring path = testfiles::FreshFolder() + L"\\missing\\out.json";
  errno = 0;
  {
    JsonWriter writer(OpenAsTheLibraryDoes(path));
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(errno, 0);
    writer.WriteRootBegin();
    writer.BeginArray("a");
    writer.EndArray();
    writer.WriteString("k", "v");
    writer.Close();
  }
  const auto lines = chtest::Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "JsonWriter::JsonWriter: Errno error: No such file or directory\n");
  EXPECT_FALSE(testfiles::Exists(path));
}

TEST_F(JsonWriterTest, CloseTwiceIsHarmless) {
  const std::wstring path = testfiles::FreshFolder() + L"\\out.json";
  JsonWriter writer(OpenAsTheLibraryDoes(path));
  writer.WriteRootBegin();
  writer.WriteRootEnd();
  writer.Close();
  EXPECT_FALSE(writer.IsOpen());
  writer.Close();
  writer.WriteBool("late", true);
  EXPECT_EQ(testfiles::ReadAll(path), "{\r\n}\r\n");
  EXPECT_TRUE(chtest::Lines().empty());
}

}  // namespace
