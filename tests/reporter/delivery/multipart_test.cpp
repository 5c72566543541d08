/*
 * Builds small forms from files in a fresh folder and compares the multipart bodies made from them
 * byte for byte. One case follows a single form through the plain and the gzip build and takes the
 * boundary for the expected text from the returned headers. The others check how names are
 * escaped, first in the quoted header parameters and then in the stricter form that leaves only
 * ASCII.
 */
#include "delivery/multipart.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "delivery/report_fixture.h"
#include "delivery/upload_body.h"
#include "safe_files.h"
#include "test_files.h"

namespace {

// A form of the text field `field` (named `field_name`) and the file `file_name` of `folder` as the
// part `part_name` with the file name `part_filename`, opened as the upload opens its files.
ReportForm FormOf(const safefiles::Folder& folder, const std::string& field_name, const std::string& field,
                  const std::wstring& file_name, const std::string& part_name, const std::string& part_filename) {
  ReportForm form;
  // An empty field name gives a form with the file part alone, which the escaping case below uses.
  if (!field_name.empty()) {
    FormPart text;
    text.name = field_name;
    text.data = field;
    form.fields.push_back(text);
  }
  form.files.push_back(FilePartOf(folder, file_name, part_name, part_filename));
  return form;
}

TEST(UploadBodyTest, TheMultipartBodyKeepsItsPartsApartAndGzipRoundTrips) {
  const std::wstring path = testfiles::FreshFolder();
  // The dump ends in 32 dashes and "abc", so a boundary of 24 dashes and "abc" is found inside it.
  // The array's size is used because a length taken up to the first NUL would stop after "MDMP".
  static const char kDump[] = "MDMP\0\x01--------------------------------abc";
  const std::string dump(kDump, sizeof kDump - 1);
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\minidump.dmp", dump));
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
  // Each build gets a form of its own, with the dump opened anew.
  auto form = [&] {
    return FormOf(folder, "say \"hi\"\r\n", "a value", L"minidump.dmp", "upload_file_minidump", "minidump.dmp");
  };
  UploadBody plain_body;
  const BodyBuild build = BuildUploadBody(form(), false, 1u << 20, "abc", &plain_body);
  ASSERT_EQ(build.outcome, BodyOutcome::kBuilt) << build.reason;
  ASSERT_TRUE(plain_body.bytes);
  const std::string& plain = *plain_body.bytes;
  const std::wstring type = L"Content-Type: multipart/form-data; boundary=";
  ASSERT_EQ(plain_body.headers.find(type), 0u);
  // The boundary runs from the end of the prefix to the first line break. Copying it character by
  // character into a narrow string is right only for ASCII.
  const std::wstring wide = plain_body.headers.substr(type.size(), plain_body.headers.find(L"\r\n") - type.size());
  const std::string boundary(wide.begin(), wide.end());
  // The boundary made from "abc" occurs in the dump: it is lengthened until it does not.
  EXPECT_NE(boundary, "------------------------abc");
  EXPECT_EQ(dump.find(boundary), std::string::npos);
  // A quote in a name becomes %22 and a line break %0D%0A, so the name stays on its header line.
  // Two dashes come before each boundary, and two more follow the last one.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"say %22hi%22%0D%0A\"\r\n\r\na value\r\n--" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
                               "filename=\"minidump.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                               dump + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(plain, expected);

  UploadBody gzip_body;
  ASSERT_EQ(BuildUploadBody(form(), true, 1u << 20, "abc", &gzip_body).outcome, BodyOutcome::kBuilt);
  ASSERT_TRUE(gzip_body.bytes);
  const std::string& compressed = *gzip_body.bytes;
  // A gzip stream has at least a 10-byte header and an 8-byte trailer; its first two bytes are 1F
  // 8B.
  ASSERT_GE(compressed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1Fu);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8Bu);
  // Equality needs the same boundary in both bodies, hence the same "abc" for both builds.
  EXPECT_EQ(Gunzip(compressed, plain.size()), plain);
}

TEST(UploadBodyTest, APartsNameAndFileNameCarryNoByteThatCouldBreakTheirHeader) {
  // The \x01 literal is split since a following "b" would be read as a hex digit of the escape,
  // and the NUL row gives its length of 6 to keep what follows the NUL. Bytes of UTF-8 text stay
  // as they are.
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
  const std::wstring path = testfiles::FreshFolder();
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\part.bin", "x"));
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(QuotedParameter(row.text), row.quoted);
    UploadBody body;
    ASSERT_EQ(BuildUploadBody(FormOf(folder, "", "", L"part.bin", row.text, row.text), false, 1u << 20, "0123", &body)
                  .outcome,
              BodyOutcome::kBuilt);
    ASSERT_TRUE(body.bytes);
    // Matching through the closing quote and line break shows that nothing else follows the file
    // name on that line.
    EXPECT_NE(body.bytes->find("name=\"" + row.quoted + "\"; filename=\"" + row.quoted + "\"\r\n"), std::string::npos);
  }
}

// Unlike the quoted parameter above, UTF-8 bytes are encoded here too: the two bytes of one
// accented letter become %C3%A9.
TEST(UploadBodyTest, APartNameKeepsToAsciiItsOtherBytesPercentEncoded) {
  EXPECT_EQ(AsciiPartName("game.log"), "game.log");
  EXPECT_EQ(AsciiPartName("journal_\xC3\xA9t\xC3\xA9.txt"), "journal_%C3%A9t%C3%A9.txt");
  EXPECT_EQ(AsciiPartName("\xE2\x84\xA2"), "%E2%84%A2");
}

}  // namespace
