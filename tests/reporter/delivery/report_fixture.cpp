#include "delivery/report_fixture.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>

#include "json/json_writer.h"
#include "report/manifest.h"
#include "report/manifest_file.h"
#include "safe_files.h"
#include "test_files.h"

namespace {

std::wstring WriteReportFolder(bool full_dump, const CrashReport* raised, const std::string& summary) {
  const std::wstring folder = testfiles::FreshFolder(full_dump ? L"-full" : L"");
  CrashReport report;
  report.report_id = "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105";
  report.folder = folder;
  report.time_code = L"20240105-070809004";
  report.host_exe_name = L"game.exe";
  report.engine_build = L"ship";
  report.first_party = L"steam";
  report.version_lib = L"0.24.1";
  report.version_app = L"0.21.4";
  report.exception.record_read = true;
  report.exception.code = 0xC0000005;
  report.exception.address = 0x140001557;
  report.dump_requested = true;
  report.dump_full = full_dump;
  report.dump_name = full_dump ? L"fulldump.dmp" : L"minidump.dmp";
  report.dump.written = true;
  report.dump.size = 8;
  ReportFile file;
  file.entry.zipname = L"game.log";
  file.stored_name = L"game.log";
  file.copied = true;
  report.files.push_back(file);
  ReportFile missing;
  missing.entry.zipname = L"absent.log";
  report.files.push_back(missing);
  JsonValue path = JsonText("C:\\Users\\Ada\\AppData\\Local\\game\\saves");
  report.crash_data = {{"gamemode", JsonText("arena")},
                       {"vo_upload_url", JsonText("https://crash.example.com/?sentry_key=abc")},
                       {"save_folder", path},
                       {"user_id", JsonNumber("1234")}};
  if (raised != nullptr) {
    report.exception.code = raised->exception.code;
    report.exception.flags = raised->exception.flags;
    report.product_version = raised->product_version;
    ReportFile info;
    info.entry.zipname = L"info.json";
    info.stored_name = L"info.json";
    info.copied = true;
    report.files.push_back(info);
    EXPECT_TRUE(testfiles::WriteAll(folder + L"\\info.json", summary));
  }
  EXPECT_TRUE(testfiles::WriteAll(folder + L"\\" + report.dump_name, "MDMP\x01\x02\x03\x04"));
  EXPECT_TRUE(testfiles::WriteAll(folder + L"\\game.log", "log text"));
  EXPECT_TRUE(testfiles::WriteAll(folder + L"\\planted.txt", "not listed"));
  safefiles::Folder held;
  EXPECT_TRUE(safefiles::OpenVerifiedFolder(folder, false, &held));
  EXPECT_TRUE(WriteManifestInFolder(held, BuildManifest(report), false));
  return folder;
}

}  // namespace

std::wstring ReportFolder(bool full_dump) { return WriteReportFolder(full_dump, nullptr, ""); }

std::wstring RaisedFailureReportFolder(uint32_t code, const std::string& summary, bool noncontinuable) {
  CrashReport raised;
  raised.exception.code = code;
  raised.exception.flags = noncontinuable ? EXCEPTION_NONCONTINUABLE : 0;
  raised.product_version = "2.3.4";
  return WriteReportFolder(false, &raised, summary);
}

std::string Gunzip(const std::string& compressed, size_t size) {
  std::string restored(size + 16, '\0');
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(&restored[0]);
  stream.avail_out = static_cast<uInt>(restored.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  restored.resize(stream.total_out);
  inflateEnd(&stream);
  return restored;
}

bool ReadManifestFile(const std::wstring& folder, JsonValue* manifest) {
  safefiles::Folder held;
  return safefiles::OpenVerifiedFolder(folder, false, &held) && ReadManifestIn(held, manifest);
}

FilePart FilePartOf(const safefiles::Folder& folder, const std::wstring& name, const std::string& part_name,
                    const std::string& filename) {
  FilePart file;
  file.name = part_name;
  file.filename = filename;
  file.file.reset(safefiles::OpenFileIn(folder, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_TRUE(file.file.valid()) << GetLastError();
  LARGE_INTEGER size = {};
  GetFileSizeEx(file.file.get(), &size);
  file.size = static_cast<uint64_t>(size.QuadPart);
  return file;
}
