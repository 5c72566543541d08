#include "multipart_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testfiles::ReadMultipartForm;
using testfiles::ReadPart;

// A form as RFC 7578 shows one, typed out by hand: a field and a file whose bytes hold CR LF and
// the boundary's text without its leading dashes.
const std::string kForm =
    "--AaB03x\r\n"
    "Content-Disposition: form-data; name=\"submit-name\"\r\n"
    "\r\n"
    "Larry\r\n"
    "--AaB03x\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"file1.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "a\r\nAaB03x\r\n-AaB03x\r\n"
    "--AaB03x--\r\n";

TEST(MultipartFormTest, AFormIsReadPartByPart) {
  std::vector<ReadPart> parts;
  ASSERT_EQ(ReadMultipartForm(kForm, "AaB03x", &parts), "");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "submit-name");
  EXPECT_FALSE(parts[0].has_filename);
  EXPECT_EQ(parts[0].content_type, "");
  EXPECT_EQ(parts[0].data, "Larry");
  EXPECT_EQ(parts[1].name, "files");
  EXPECT_TRUE(parts[1].has_filename);
  EXPECT_EQ(parts[1].filename, "file1.txt");
  EXPECT_EQ(parts[1].content_type, "text/plain");
  EXPECT_EQ(parts[1].data, "a\r\nAaB03x\r\n-AaB03x");
}

struct BrokenForm {
  const char* name;
  std::string body;
  const char* says;
};

void PrintTo(const BrokenForm& c, std::ostream* out) { *out << c.name; }

class BrokenFormTest : public testing::TestWithParam<BrokenForm> {};

TEST_P(BrokenFormTest, IsNoForm) {
  std::vector<ReadPart> parts;
  const std::string error = ReadMultipartForm(GetParam().body, "AaB03x", &parts);
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

const std::string kPart = "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx";

INSTANTIATE_TEST_SUITE_P(Table, BrokenFormTest, testing::Values(
    BrokenForm{"Empty", "", "no delimiter"},
    BrokenForm{"APreamble", "\r\n" + kPart + "\r\n--AaB03x--\r\n", "no delimiter"},
    BrokenForm{"NoClosingDelimiter", kPart + "\r\n", "without the delimiter after it"},
    BrokenForm{"SomethingAfterTheClose", kPart + "\r\n--AaB03x--\r\nmore", "closing delimiter is not the end"},
    BrokenForm{"TheBoundaryInsideAPart", kPart + "\r\n--AaB03xyz\r\n--AaB03x--\r\n", "delimiter without its line end"},
    BrokenForm{"NoName", "--AaB03x\r\nContent-Disposition: form-data\r\n\r\nx\r\n--AaB03x--\r\n", "quoted name"},
    BrokenForm{"NoDisposition", "--AaB03x\r\nContent-Type: text/plain\r\n\r\nx\r\n--AaB03x--\r\n",
               "without Content-Disposition"},
    BrokenForm{"NoParts", "--AaB03x--\r\n", "without parts"}),
    [](const testing::TestParamInfo<BrokenForm>& info) { return std::string(info.param.name); });

}  // namespace
