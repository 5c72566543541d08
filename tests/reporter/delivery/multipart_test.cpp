#include "delivery/multipart.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "delivery/gzip_body.h"
#include "delivery/report_fixture.h"

namespace {

TEST(UploadBodyTest, TheMultipartBodyKeepsItsPartsApartAndGzipRoundTrips) {
  std::vector<FormPart> parts(2);
  parts[0].name = "say \"hi\"\r\n";
  parts[0].data = "a value";
  parts[1].file = true;
  parts[1].name = "upload_file_minidump";
  parts[1].filename = "minidump.dmp";
  static const char kDump[] = "MDMP\0\x01--------------------------------abc";
  parts[1].data = std::string(kDump, sizeof kDump - 1);
  const MultipartBody body = BuildMultipartBody(parts, "abc");
  // The boundary made from "abc" occurs in the dump: it is lengthened until it does not.
  EXPECT_NE(body.boundary, "------------------------abc");
  EXPECT_EQ(parts[1].data.find(body.boundary), std::string::npos);
  EXPECT_EQ(body.content_type, "multipart/form-data; boundary=" + body.boundary);
  const std::string expected = "--" + body.boundary +
                               "\r\nContent-Disposition: form-data; name=\"say %22hi%22%0D%0A\"\r\n\r\na value\r\n--" +
                               body.boundary +
                               "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
                               "filename=\"minidump.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                               parts[1].data + "\r\n--" + body.boundary + "--\r\n";
  EXPECT_EQ(body.bytes, expected);

  std::string compressed;
  ASSERT_TRUE(GzipCompress(body.bytes, &compressed));
  ASSERT_GE(compressed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1Fu);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8Bu);
  EXPECT_EQ(Gunzip(compressed, body.bytes.size()), body.bytes);
}

TEST(UploadBodyTest, APartsNameAndFileNameCarryNoByteThatCouldBreakTheirHeader) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain_name", "plain_name"},
      {"a\tb", "a%09b"},
      {std::string("a\x01" "b"), "a%01b"},
      {std::string("nul\0in", 6), "nul%00in"},
      {"ends\\", "ends%5C"},
      {"a\\\"b", "a%5C%22b"},
      {"del\x7F", "del%7F"},
      {"line\r\nX-Injected: 1", "line%0D%0AX-Injected: 1"},
      {"Jeu\xE2\x84\xA2 \xC2\xAB\xC3\xA9lan\xC2\xBB", "Jeu\xE2\x84\xA2 \xC2\xAB\xC3\xA9lan\xC2\xBB"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(QuotedParameter(row.text), row.quoted);
    FormPart part;
    part.file = true;
    part.name = row.text;
    part.filename = row.text;
    part.data = "x";
    const MultipartBody body = BuildMultipartBody({part}, "0123");
    EXPECT_NE(body.bytes.find("name=\"" + row.quoted + "\"; filename=\"" + row.quoted + "\"\r\n"), std::string::npos);
  }
}

TEST(UploadBodyTest, APartNameKeepsToAsciiItsOtherBytesPercentEncoded) {
  EXPECT_EQ(AsciiPartName("game.log"), "game.log");
  EXPECT_EQ(AsciiPartName("journal_\xC3\xA9t\xC3\xA9.txt"), "journal_%C3%A9t%C3%A9.txt");
  EXPECT_EQ(AsciiPartName("\xE2\x84\xA2"), "%E2%84%A2");
}

}  // namespace
