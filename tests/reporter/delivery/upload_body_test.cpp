#include "delivery/upload_body.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/gzip_body.h"
#include "delivery/report_fixture.h"
#include "multipart_form.h"
#include "safe_files.h"
#include "test_files.h"

namespace {

// A form of one field and the files `names` of `folder`, opened as the upload opens them.
ReportForm FormOf(const safefiles::Folder& folder, const std::vector<std::wstring>& names) {
  ReportForm form;
  FormPart field;
  field.name = "time_code";
  field.data = "20240105-070809004";
  form.fields.push_back(field);
  for (const std::wstring& name : names) {
    form.files.push_back(FilePartOf(folder, name, testfiles::Narrow(name), testfiles::Narrow(name)));
  }
  return form;
}

// The body as sent, held or made by its source.
std::string Sent(const UploadBody& body) {
  if (body.bytes) return *body.bytes;
  std::string out;
  EXPECT_TRUE(body.source->Produce(
      [](void* context, const char* data, size_t size) {
        static_cast<std::string*>(context)->append(data, size);
        return true;
      },
      &out));
  return out;
}

// The reporter reads its files in pieces of 256 KiB: a text planted across that edge meets the
// boundary check across two pieces.
constexpr size_t kReadPieceEdge = 256 * 1024;

// The delimiter that the first boundary tried ("------------------------" and the random digits)
// would make: a body that kept that boundary would end the minidump's part inside the minidump.
const std::string kPlantedDelimiter = "\r\n--------------------------abc\r\n";

// The body read back as a form by a reader apart from the reporter's writers: its three parts, in
// order, with their names, file names, types and bytes as the files hold them; plain and gzip, held
// or (beyond what is held) made again from the files while it is sent; its plain size known
// before; a delimiter planted in a file (across the reader's pieces, and at its end) met by a
// lengthened boundary.
TEST(UploadBodyTest, TheBodyIsTheMultipartFormOfItsFilesReadInPieces) {
  for (const size_t dump_size : {size_t{300 * 1024}, size_t{kHeldBodyLimit + 1024 * 1024}}) {
    const std::wstring path = testfiles::FreshFolder(L"-" + std::to_wstring(dump_size));
    std::string dump = "MDMP";
    uint32_t state = 2463534242u;
    while (dump.size() < dump_size) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      dump += static_cast<char>(state);
    }
    dump.replace(kReadPieceEdge - kPlantedDelimiter.size() / 2, kPlantedDelimiter.size(), kPlantedDelimiter);
    dump += kPlantedDelimiter;
    ASSERT_TRUE(testfiles::WriteAll(path + L"\\minidump.dmp", dump));
    ASSERT_TRUE(testfiles::WriteAll(path + L"\\info.json", "{}"));
    safefiles::Folder folder;
    ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(std::string(gzip ? "gzip, " : "plain, ") + std::to_string(dump_size));
      UploadBody body;
      const BodyBuild build = BuildUploadBody(FormOf(folder, {L"minidump.dmp", L"info.json"}), gzip, 1ull << 30, "abc", &body);
      ASSERT_EQ(build.outcome, BodyOutcome::kBuilt) << build.reason;
      EXPECT_EQ(body.bytes == nullptr, dump_size > kHeldBodyLimit);
      const std::string sent = Sent(body);
      EXPECT_EQ(sent.size(), body.size);
      EXPECT_EQ(Sent(body), sent);  // made again alike for a second attempt
      const std::string plain = gzip ? Gunzip(sent, build.plain_size) : sent;
      EXPECT_EQ(plain.size(), build.plain_size);
      EXPECT_EQ(body.plain_size, build.plain_size);
      EXPECT_EQ(body.headers.find(L"Content-Type: multipart/form-data; boundary="), 0u);
      const size_t at = body.headers.find(L"boundary=");
      ASSERT_NE(at, std::wstring::npos);
      const std::wstring wide = body.headers.substr(at + 9, body.headers.find(L"\r\n", at) - at - 9);
      const std::string boundary(wide.begin(), wide.end());
      EXPECT_NE(boundary, "------------------------abc");

      std::vector<testfiles::ReadPart> parts;
      ASSERT_EQ(testfiles::ReadMultipartForm(plain, boundary, &parts), "");
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_EQ(parts[0].name, "time_code");
      EXPECT_FALSE(parts[0].has_filename);
      EXPECT_EQ(parts[0].data, "20240105-070809004");
      for (size_t i : {size_t{1}, size_t{2}}) {
        EXPECT_TRUE(parts[i].has_filename);
        EXPECT_EQ(parts[i].filename, parts[i].name);
        EXPECT_EQ(parts[i].content_type, "application/octet-stream");
      }
      EXPECT_EQ(parts[1].name, "minidump.dmp");
      EXPECT_TRUE(parts[1].data == dump) << "the minidump's part holds " << parts[1].data.size() << " of its "
                                         << dump.size() << " bytes";
      EXPECT_EQ(parts[2].name, "info.json");
      EXPECT_EQ(parts[2].data, "{}");
      EXPECT_EQ(body.headers.find(L"Content-Encoding: gzip") != std::wstring::npos, gzip);
    }
  }
}

// Beyond the limit nothing is read: a sparse file of 1 GiB is refused by its size alone, at once.
TEST(UploadBodyTest, APlainSizeBeyondTheLimitIsKnownBeforeAnythingIsRead) {
  const std::wstring path = testfiles::FreshFolder();
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\big.bin", ""));
  {
    UniqueFile big(CreateFileW((path + L"\\big.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size;
    size.QuadPart = 1ll << 30;
    ASSERT_TRUE(SetFilePointerEx(big.get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(big.get()));
  }
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
  ReportForm form = FormOf(folder, {L"big.bin"});
  HANDLE same = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), form.files[0].file.get(), GetCurrentProcess(), &same, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  UniqueFile big(same);
  UploadBody body;
  const BodyBuild build = BuildUploadBody(std::move(form), true, 20u * 1024 * 1024, "abc", &body);
  EXPECT_EQ(build.outcome, BodyOutcome::kTooLarge);
  EXPECT_GT(build.plain_size, 1ull << 30);
  EXPECT_TRUE(body.empty());
  LARGE_INTEGER position = {};
  LARGE_INTEGER none = {};
  ASSERT_TRUE(SetFilePointerEx(big.get(), none, &position, FILE_CURRENT));
  EXPECT_EQ(position.QuadPart, 0);
}

// A body made while it is sent, whose writes stay blocked (a server that stopped reading, an
// attempt cut at its time limit): abandoned, it lets the report's files go at once, so that the
// report's folder can be moved, and the blocked making ends without reading them again.
TEST(UploadBodyTest, AnAbandonedStreamedBodyLetsItsFilesGoWhileItsWritesAreBlocked) {
  const std::wstring path = testfiles::FreshFolder();
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\big.bin", std::string(static_cast<size_t>(kHeldBodyLimit) + 4096, 'b')));
  UploadBody body;
  {
    safefiles::Folder folder;
    ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
    ASSERT_EQ(BuildUploadBody(FormOf(folder, {L"big.bin"}), false, 1ull << 30, "abc", &body).outcome, BodyOutcome::kBuilt);
  }
  ASSERT_TRUE(body.source);
  struct Blocked {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::shared_ptr<BodySource> source;
    bool made = true;
  } blocked;
  blocked.source = body.source;
  const HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        auto* b = static_cast<Blocked*>(context);
        b->made = b->source->Produce(
            [](void* inner, const char*, size_t) {
              auto* w = static_cast<Blocked*>(inner);
              SetEvent(w->entered);
              WaitForSingleObject(w->release, INFINITE);  // the send that does not end
              return true;
            },
            b);
        return 0;
      },
      &blocked, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(blocked.entered, 60000), WAIT_OBJECT_0);
  body.source->Abandon();
  // No handle of the report's file is left: it opens shared with nobody, and its folder renames.
  const UniqueFile alone(CreateFileW((path + L"\\big.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(alone.valid()) << GetLastError();
  SetEvent(blocked.release);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_FALSE(blocked.made);
  EXPECT_FALSE(body.source->Produce([](void*, const char*, size_t) { return true; }, nullptr));
  CloseHandle(blocked.entered);
  CloseHandle(blocked.release);
}

// A file cut short after its size was taken leaves no body shorter than its declared size.
TEST(UploadBodyTest, AFileCutShortWhileTheBodyIsMadeMakesNoBody) {
  const std::wstring path = testfiles::FreshFolder();
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\minidump.dmp", std::string(4096, 'm')));
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
  ReportForm form = FormOf(folder, {L"minidump.dmp"});
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\minidump.dmp", "MDMP"));
  UploadBody body;
  const BodyBuild build = BuildUploadBody(std::move(form), false, 1ull << 20, "abc", &body);
  EXPECT_EQ(build.outcome, BodyOutcome::kFailed);
  EXPECT_NE(build.reason.find("could not be read whole"), std::string::npos) << build.reason;
}

// A part's name and file name come from a manifest other programs can write: in the body as sent
// they can end neither their parameter nor their header line, and a name keeps to ASCII.
TEST(UploadBodyTest, ThePartHeadersOfTheBodyAsSentAreEncoded) {
  const std::wstring path = testfiles::FreshFolder();
  ASSERT_TRUE(testfiles::WriteAll(path + L"\\a.log", "x"));
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
  ReportForm form = FormOf(folder, {L"a.log"});
  form.files[0].name = AsciiPartName("a\r\nX-Injected: 1\"\\\xC3\xA9");
  form.files[0].filename = "a\r\n\"\xC3\xA9.log";
  UploadBody body;
  const BodyBuild build = BuildUploadBody(std::move(form), false, 1ull << 20, "abc", &body);
  ASSERT_EQ(build.outcome, BodyOutcome::kBuilt) << build.reason;
  const std::string sent = Sent(body);
  EXPECT_EQ(sent.size(), build.plain_size);
  EXPECT_NE(sent.find("name=\"a%0D%0AX-Injected: 1%22%5C%C3%A9\"; filename=\"a%0D%0A%22\xC3\xA9.log\"\r\n"),
            std::string::npos);
  EXPECT_EQ(sent.find("\r\nX-Injected"), std::string::npos);
}

// The gzip writer takes its input in pieces of any size: the same member as one call.
TEST(UploadBodyTest, GzipInPiecesRoundTrips) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919 % 100003) + ",";
  std::string out;
  GzipWriter writer(&out);
  for (size_t at = 0; at < text.size(); at += 777) ASSERT_TRUE(writer.Add(text.data() + at, std::min<size_t>(777, text.size() - at)));
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(Gunzip(out, text.size()), text);
}

}  // namespace
