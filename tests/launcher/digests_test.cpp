#include "digests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap_data.h"
#include "driver_service.h"
#include "log_capture.h"
#include "process_start.h"
#include "service_fixture.h"
#include "test_files.h"

namespace {

using systest::ScopedService;
using systest::ServiceKind;

std::string Hex(const uint8_t (&digest)[kDigestSize]) {
  char text[2 * kDigestSize + 1] = {};
  for (size_t i = 0; i < kDigestSize; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// ---- HashFile ------------------------------------------------------------------------------

struct VectorCase {
  const char* name;
  std::string content;
  const char* md5;
};

void PrintTo(const VectorCase& c, std::ostream* out) { *out << c.name; }

std::string BytesUpTo255(size_t repeats) {
  std::string bytes;
  for (size_t r = 0; r < repeats; ++r) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return bytes;
}

class HashFileVectorTest : public testing::TestWithParam<VectorCase> {};

TEST_P(HashFileVectorTest, GivesTheMd5OfTheWholeFile) {
  const std::wstring path = testfiles::FreshFolder() + L"\\data.bin";
  ASSERT_TRUE(testfiles::WriteAll(path, GetParam().content));
  uint8_t digest[kDigestSize];
  ASSERT_EQ(HashFile(path.c_str(), digest), 0u);
  EXPECT_EQ(Hex(digest), GetParam().md5);
}

// The test suite of RFC 1321, then files around and across the 4,096-byte reads.
INSTANTIATE_TEST_SUITE_P(Rfc1321AndChunks, HashFileVectorTest, testing::Values(
    VectorCase{"EmptyFile", "", "d41d8cd98f00b204e9800998ecf8427e"},
    VectorCase{"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
    VectorCase{"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    VectorCase{"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    VectorCase{"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    VectorCase{"AlphaNumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
               "d174ab98d277d9f5a5611c2c9f419d9f"},
    VectorCase{"Digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
               "57edf4a22be3c955ac49da2e2107b67a"},
    VectorCase{"OneChunk", BytesUpTo255(16), "2bcd3c4de20c918e19fab5c36249c70d"},
    VectorCase{"OneChunkAndAByte", BytesUpTo255(16) + "x", "9a83faa25385424c7ec4896bbe0543e0"},
    VectorCase{"MillionA", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"}),
    [](const testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

// Bytes 0 to 250 over and over: a period that no read size divides.
std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

struct ReadSizeCase {
  const char* name;
  size_t length;
  const char* md5;  // of Pattern(length), from another MD5 implementation
};

void PrintTo(const ReadSizeCase& c, std::ostream* out) { *out << c.name; }

class HashFileReadSizeTest : public testing::TestWithParam<ReadSizeCase> {};

TEST_P(HashFileReadSizeTest, GivesTheMd5OfFilesAroundTheReadSize) {
  ASSERT_EQ(kHashReadBytes, 1048576u) << "the table's lengths are around one read";
  const std::wstring path = testfiles::FreshFolder() + L"\\data.bin";
  ASSERT_TRUE(testfiles::WriteAll(path, Pattern(GetParam().length)));
  uint8_t digest[kDigestSize];
  ASSERT_EQ(HashFile(path.c_str(), digest), 0u);
  EXPECT_EQ(Hex(digest), GetParam().md5);
}

INSTANTIATE_TEST_SUITE_P(Reads, HashFileReadSizeTest, testing::Values(
    ReadSizeCase{"OneByteShortOfARead", 1048575, "6631289da608f194e12b97caf2b5d9ca"},
    ReadSizeCase{"ExactlyOneRead", 1048576, "8f293a2f6c19b345152f7a49bb4c643c"},
    ReadSizeCase{"OneReadAndAByte", 1048577, "79b67c7fbf43b76e5b7f182328bdc4b6"},
    ReadSizeCase{"ExactlyTwoReads", 2097152, "22b5d52b7d06e1b2b44f0fe3162e90e2"},
    ReadSizeCase{"TwoAndAHalfReads", 2621447, "71c3773c72c9fabedee5c67e9a286efd"}),
    [](const testing::TestParamInfo<ReadSizeCase>& info) { return std::string(info.param.name); });

// A read that fails midway fails the hash: what came before is not the file, and its digest must
// not be taken for the file's (the launcher would call a file it cannot read a mismatch). A pipe
// stands in for such a file: its writer goes away after one and a half reads' worth of a longer
// file, so that the reads return what was written, in pieces, then fail with ERROR_BROKEN_PIPE.
// (Wine does not refuse reads of a locked file region, the failure a file on Windows would give.)
TEST(HashFileTest, AReadThatFailsMidwayFailsTheHash) {
  LauncherLogCapture log(testfiles::FreshFolder());
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 65536));
  struct Writing {
    HANDLE pipe;
    std::string bytes;
  } writing{write_end, Pattern(2621447).substr(0, kHashReadBytes + kHashReadBytes / 2)};
  HANDLE writer = CreateThread(nullptr, 0, [](void* context) -> DWORD {
    Writing* w = static_cast<Writing*>(context);
    for (size_t at = 0; at < w->bytes.size();) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(40000, w->bytes.size() - at));
      if (!WriteFile(w->pipe, w->bytes.data() + at, piece, &written, nullptr)) break;
      at += written;
    }
    CloseHandle(w->pipe);
    return 0;
  }, &writing, 0, nullptr);
  ASSERT_NE(writer, nullptr);
  uint8_t digest[kDigestSize];
  EXPECT_EQ(HashOpenFile(read_end, L"C:\\game.exe", digest), kFailureDigest);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
  CloseHandle(read_end);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to read C:\\game.exe (109).\n"});
}

TEST(HashFileTest, AFileThatDoesNotOpenIsLoggedWithItsPath) {
  const std::wstring folder = testfiles::FreshFolder();
  LauncherLogCapture log(folder);
  const std::wstring path = folder + L"\\missing.exe";
  uint8_t digest[kDigestSize];
  EXPECT_EQ(HashFile(path.c_str(), digest), kFailureCrashHandlerSetup);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to open " + testfiles::Narrow(path) + " (2).\n"});
}

TEST(HashFileTest, AFileOpenElsewhereForWritingIsRefused) {
  const std::wstring folder = testfiles::FreshFolder();
  LauncherLogCapture log(folder);
  const std::wstring path = folder + L"\\busy.exe";
  ASSERT_TRUE(testfiles::WriteAll(path, "content"));
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  uint8_t digest[kDigestSize];
  EXPECT_EQ(HashFile(path.c_str(), digest), kFailureCrashHandlerSetup);
  CloseHandle(writer);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to open " + testfiles::Narrow(path) + " (32).\n"});
}

// ---- VerifyDigests ------------------------------------------------------------------------

// A case folder with a driver file behind a real (never started) service, and a game file in a
// folder of the case's own below the test program's folder: the game is named relative to that
// folder, as the launcher names it relative to its own, which a game path never leaves.
class VerifyDigestsTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testfiles::FreshFolder();
    log_ = std::make_unique<LauncherLogCapture>(folder_);
    driver_path_ = folder_ + L"\\driver.sys";
    game_folder_ = L"verify_cases\\" + folder_.substr(folder_.find_last_of(L'\\') + 1);
    const std::filesystem::path game_folder = testfiles::ProgramFolder() + L"\\" + game_folder_;
    std::error_code ignored;
    std::filesystem::remove_all(game_folder, ignored);
    std::filesystem::create_directories(game_folder, ignored);
    game_file_ = game_folder.wstring() + L"\\game.exe";
    ASSERT_TRUE(testfiles::WriteAll(driver_path_, "driver bytes"));
    ASSERT_TRUE(testfiles::WriteAll(game_file_, "game bytes"));
    game_path_ = game_folder_ + L"\\game.exe";
    bootstrap_data = systest::MakeBootstrapData("unused");
  }

  void TearDown() override {
    ReleaseVerifiedGameFile();
    CloseDriverServiceHandles();
    service_.reset();
    log_.reset();
  }

  // Creates the service with `binary_path` as its stored path and opens it as the launcher does.
  void OpenService(const std::wstring& binary_path) {
    service_ = std::make_unique<ScopedService>(systest::CaseServiceName("bsu"), ServiceKind::kOwnProcess, binary_path);
    ASSERT_TRUE(service_->created());
    strncpy(bootstrap_data.service_name, service_->name().c_str(), sizeof bootstrap_data.service_name - 1);
    ASSERT_EQ(OpenDriverService(), 0u);
  }

  void AcceptBoth() { ASSERT_TRUE(systest::FillDigests(bootstrap_data, game_file_, driver_path_)); }

  std::vector<std::string> Messages() const { return log_->Messages(); }

  std::wstring folder_;
  std::wstring driver_path_;
  std::wstring game_folder_;  // below the test program's folder
  std::wstring game_file_;
  std::wstring game_path_;
  std::unique_ptr<LauncherLogCapture> log_;
  std::unique_ptr<ScopedService> service_;
};

TEST_F(VerifyDigestsTest, MatchingFilesPassWithoutALine) {
  OpenService(driver_path_);
  AcceptBoth();
  EXPECT_EQ(VerifyDigests(game_path_.c_str()), 0u);
  EXPECT_TRUE(Messages().empty());
  EXPECT_NE(verified_game_file, INVALID_HANDLE_VALUE);
}

struct TableCase {
  const char* name;
  std::function<void(BootstrapData&)> change;  // applied to a record that accepts both files
  uint32_t code;
  std::vector<std::string> lines;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class VerifyDigestsTableTest : public VerifyDigestsTest, public testing::WithParamInterface<TableCase> {};

TEST_P(VerifyDigestsTableTest, ComparesTheCountedSlotsInOrder) {
  OpenService(driver_path_);
  AcceptBoth();
  GetParam().change(bootstrap_data);
  EXPECT_EQ(VerifyDigests(game_path_.c_str()), GetParam().code);
  EXPECT_EQ(Messages(), GetParam().lines);
  if (GetParam().code != 0) {
    // Nothing stays held after a refusal: the game file can be written again.
    EXPECT_EQ(verified_game_file, INVALID_HANDLE_VALUE);
    HANDLE writer = CreateFileW(game_file_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  }
}

void MoveSlot(uint8_t (&table)[kDigestSlots][kDigestSize], size_t from, size_t to) {
  memcpy(table[to], table[from], kDigestSize);
  memset(table[from], 0xA5, kDigestSize);  // a digest no test file has
}

// Writes `digest` at `offset` of the record: where a third slot of a table would lie, to catch a
// comparison past the two slots.
void PlantAt(BootstrapData& record, size_t offset, const uint8_t (&digest)[kDigestSize]) {
  ASSERT_LE(offset + kDigestSize, sizeof record);
  memcpy(reinterpret_cast<uint8_t*>(&record) + offset, digest, kDigestSize);
}

constexpr size_t kBeyondGameSlots = offsetof(BootstrapData, game_digests) + kDigestSlots * kDigestSize;
constexpr size_t kBeyondDriverSlots = offsetof(BootstrapData, driver_digests) + kDigestSlots * kDigestSize;

INSTANTIATE_TEST_SUITE_P(Tables, VerifyDigestsTableTest, testing::Values(
    TableCase{"GameMatchesTheSecondEntry",
              [](BootstrapData& r) { MoveSlot(r.game_digests, 0, 1); r.game_digest_count = 2; }, 0,
              {"Failed to match game digest index (0).\n"}},
    TableCase{"DriverMatchesTheSecondEntry",
              [](BootstrapData& r) { MoveSlot(r.driver_digests, 0, 1); r.driver_digest_count = 2; }, 0,
              {"Failed to match driver digest index (0).\n"}},
    TableCase{"NoGameDigestAccepted", [](BootstrapData& r) { r.game_digest_count = 0; }, 9, {}},
    TableCase{"NoDriverDigestAccepted", [](BootstrapData& r) { r.driver_digest_count = 0; }, 9, {}},
    TableCase{"NeitherGameEntryMatches",
              [](BootstrapData& r) { MoveSlot(r.game_digests, 0, 1); memset(r.game_digests[1], 1, kDigestSize); r.game_digest_count = 2; },
              9, {"Failed to match game digest index (0).\n", "Failed to match game digest index (1).\n"}},
    TableCase{"DriverLookupFollowsOnlyAMatchingGame",
              [](BootstrapData& r) { memset(r.game_digests[0], 1, kDigestSize); r.driver_digest_count = 0; },
              9, {"Failed to match game digest index (0).\n"}},
    // The bytes after the game table (the driver count and table) hold the game's digest here.
    TableCase{"GameCountAboveTwoComparesTwoSlots",
              [](BootstrapData& r) {
                uint8_t game[kDigestSize];
                memcpy(game, r.game_digests[0], kDigestSize);
                memset(r.game_digests, 1, sizeof r.game_digests);
                PlantAt(r, kBeyondGameSlots, game);
                r.game_digest_count = 3;
              },
              9, {"Failed to match game digest index (0).\n", "Failed to match game digest index (1).\n"}},
    // The bytes after the driver table (the project texts) hold the driver's digest here.
    TableCase{"DriverCountAboveTwoComparesTwoSlots",
              [](BootstrapData& r) {
                uint8_t driver[kDigestSize];
                memcpy(driver, r.driver_digests[0], kDigestSize);
                memset(r.driver_digests, 1, sizeof r.driver_digests);
                PlantAt(r, kBeyondDriverSlots, driver);
                r.driver_digest_count = 0xFFFFFFFFFFFFFFFFull;
              },
              9, {"Failed to match driver digest index (0).\n", "Failed to match driver digest index (1).\n"}}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST_F(VerifyDigestsTest, TheDriverIsHashedBeforeTheGame) {
  OpenService(folder_ + L"\\missing_driver.sys");
  AcceptBoth();
  ASSERT_TRUE(DeleteFileW(game_file_.c_str()));
  EXPECT_EQ(VerifyDigests(game_path_.c_str()), kFailureCrashHandlerSetup);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // what the start-up records
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to open " + testfiles::Narrow(folder_) + "\\missing_driver.sys (2).\n"});
}

TEST_F(VerifyDigestsTest, TheDriverPathIsOpenedExactlyAsStored) {
  const std::wstring quoted = L"\"" + driver_path_ + L"\"";
  OpenService(quoted);
  AcceptBoth();
  EXPECT_EQ(VerifyDigests(game_path_.c_str()), kFailureCrashHandlerSetup);
  const std::vector<std::string> lines = Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to open " + testfiles::Narrow(quoted) + " (", 0), 0u) << lines[0];
}

TEST_F(VerifyDigestsTest, TheGameIsFoundBesideTheLauncherNotInTheCurrentDirectory) {
  OpenService(driver_path_);
  AcceptBoth();
  // A different file where the game path leads from the current directory.
  const std::wstring current = folder_ + L"\\a\\b";
  const std::wstring decoy_folder = current + L"\\" + game_folder_;
  std::filesystem::create_directories(decoy_folder);
  std::filesystem::create_directories(current);
  ASSERT_TRUE(testfiles::WriteAll(decoy_folder + L"\\game.exe", "a swapped game"));
  wchar_t saved[MAX_PATH * 4] = {};
  GetCurrentDirectoryW(MAX_PATH * 4, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(current.c_str()));
  const uint32_t code = VerifyDigests(game_path_.c_str());
  SetCurrentDirectoryW(saved);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(Messages().empty());
}

// The joined path is normalised first: one that leaves the launcher's folder is refused as a game
// that does not open, with 161, before it is opened (a file held without sharing is not even
// touched), though its content is accepted; ".." that stays inside the folder is no refusal.
TEST_F(VerifyDigestsTest, AGamePathLeavingTheFolderIsRefusedBeforeItIsOpened) {
  OpenService(driver_path_);
  AcceptBoth();
  const std::wstring case_name = folder_.substr(folder_.find_last_of(L'\\') + 1);
  ASSERT_TRUE(testfiles::WriteAll(folder_ + L"\\outside.exe", "game bytes"));
  const HANDLE holder =
      CreateFileW((folder_ + L"\\outside.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  wchar_t module[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  const std::wstring launcher_folder = std::wstring(module).substr(0, std::wstring(module).find_last_of(L'\\') + 1);
  std::vector<std::string> expected;
  for (const std::wstring& outside : {L"..\\testdata\\" + case_name + L"\\outside.exe",
                                      game_folder_ + L"\\..\\..\\..\\testdata\\" + case_name + L"\\outside.exe"}) {
    EXPECT_EQ(VerifyDigests(outside.c_str()), kFailureCrashHandlerSetup) << testfiles::Narrow(outside);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    expected.push_back("Failed to open " + testfiles::Narrow(launcher_folder + outside) + " (161).\n");
    EXPECT_EQ(Messages(), expected);
    EXPECT_EQ(verified_game_file, INVALID_HANDLE_VALUE);
  }
  CloseHandle(holder);
  const std::wstring inside = game_folder_ + L"\\..\\" + case_name + L"\\game.exe";
  EXPECT_EQ(VerifyDigests(inside.c_str()), 0u);
  EXPECT_EQ(Messages(), expected);
}

TEST_F(VerifyDigestsTest, AGameOpenElsewhereForWritingIsRefused) {
  OpenService(driver_path_);
  AcceptBoth();
  HANDLE writer = CreateFileW(game_file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VerifyDigests(game_path_.c_str()), kFailureCrashHandlerSetup);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(writer);
  wchar_t joined[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, joined, MAX_PATH * 4);
  std::wstring expected = joined;
  expected = expected.substr(0, expected.find_last_of(L'\\') + 1) + game_path_;
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to open " + testfiles::Narrow(expected) + " (32).\n"});
}

TEST_F(VerifyDigestsTest, TheVerifiedGameCannotBeChangedUntilItIsReleased) {
  OpenService(driver_path_);
  AcceptBoth();
  ASSERT_EQ(VerifyDigests(game_path_.c_str()), 0u);
  const std::wstring moved = folder_ + L"\\moved.exe";

  HANDLE writer = CreateFileW(game_file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileW(game_file_.c_str()));
  EXPECT_FALSE(MoveFileW(game_file_.c_str(), moved.c_str()));
  EXPECT_EQ(testfiles::ReadAll(game_file_), "game bytes");  // others may still read it

  ReleaseVerifiedGameFile();
  EXPECT_EQ(verified_game_file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileW(game_file_.c_str(), moved.c_str()));
}

TEST_F(VerifyDigestsTest, TheHeldGameCanStillBeStarted) {
  ASSERT_TRUE(DeleteFileW(game_file_.c_str()));
  ASSERT_EQ(systest::CopyBuiltProgram(L"test_service.exe", folder_), folder_ + L"\\test_service.exe");
  ASSERT_TRUE(MoveFileW((folder_ + L"\\test_service.exe").c_str(), game_file_.c_str()));
  OpenService(driver_path_);
  AcceptBoth();
  ASSERT_EQ(VerifyDigests(game_path_.c_str()), 0u);

  std::wstring command_line = L"game.exe --exit-at-once";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(testfiles::StartProcess(game_file_.c_str(), command_line, FALSE, 0, nullptr, nullptr, &startup, &process))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace
