// bootstrapdata.exe as a user runs it: the built program, its output, its exit code and the files
// it leaves, each case in a folder of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap_data.h"
#include "failure_codes.h"
#include "hash_file.h"
#include "json_value.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

using tooltest::FolderNames;
using tooltest::JsonValue;
using tooltest::RunTool;
using tooltest::ToolResult;

using Names = std::vector<std::string>;

// RFC 1321's test suite, as upper-case hexadecimal.
constexpr char kMd5Empty[] = "D41D8CD98F00B204E9800998ECF8427E";
constexpr char kMd5Abc[] = "900150983CD24FB0D6963F7D28E17F72";
constexpr char kMd5MessageDigest[] = "F96B697D7CB7938D525A2F31AAF161D0";

constexpr DWORD kExitUsage = 2;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<uint8_t> DigestBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string Bytes(const BootstrapData& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

BootstrapData GoodRecord() {
  BootstrapData record = {};
  record.size = kBootstrapDataSize;
  strcpy(record.service_name, "tool_test_service");
  record.game_digest_count = 1;
  memcpy(record.game_digests[0], DigestBytes(kMd5Abc).data(), kDigestSize);
  strcpy(record.project, "good");
  record.first_party_platform = 1;
  record.engine_build = 4;
  return record;
}

JsonValue ParsedJson(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(tooltest::ParseJson(text, value, error)) << error << "\n" << text;
  return value;
}

class BootstrapDataToolTest : public testing::Test {
 protected:
  void SetUp() override { folder_ = testfiles::FreshFolder(); }

  std::wstring Path(const std::wstring& name) const { return folder_ + L"\\" + name; }
  ToolResult Run(const std::vector<std::wstring>& arguments) const {
    ToolResult result = RunTool(arguments, folder_);
    // Whatever it does, the tool writes plain "\n" lines and never opens the launcher's log.
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
    EXPECT_FALSE(testfiles::Exists(Path(L"bootstrapper.log")));
    return result;
  }
  // The inputs of the RFC 1321 vectors: "", "abc" and "message digest".
  void WriteVectorFiles() const {
    testfiles::WriteAll(Path(L"empty.bin"), "");
    testfiles::WriteAll(Path(L"abc.bin"), "abc");
    testfiles::WriteAll(Path(L"message.bin"), "message digest");
  }
  JsonValue ShowJson(const std::wstring& file, DWORD expected_exit) const {
    const ToolResult result = Run({L"show", file, L"--json"});
    EXPECT_EQ(result.exit_code, expected_exit) << result.out << result.err;
    return ParsedJson(result.out);
  }

  std::wstring folder_;
};

TEST_F(BootstrapDataToolTest, CreateThenShowGivesBackEveryField) {
  WriteVectorFiles();
  const ToolResult created = Run({L"create", L"--service", L"round_trip_service_of_30_chars", L"--game",
                                  testfiles::Widen(Lower(kMd5Empty)), L"--game",
                                  Path(L"abc.bin"), L"--driver", Path(L"message.bin"), L"--driver",
                                  testfiles::Widen(kMd5Abc), L"--project", L"project_15_char",
                                  L"--first-party-project", L"fp project", L"--platform", L"steam", L"--build",
                                  L"development"});
  ASSERT_EQ(created.exit_code, 0u) << created.err;
  EXPECT_EQ(created.err, "");
  EXPECT_EQ(FolderNames(folder_), (Names{"abc.bin", "bootstrap.data.bin", "empty.bin", "message.bin"}));

  // The file holds exactly the record the launcher is meant to read.
  BootstrapData expected = {};
  expected.size = kBootstrapDataSize;
  strcpy(expected.service_name, "round_trip_service_of_30_chars");
  expected.game_digest_count = 2;
  memcpy(expected.game_digests[0], DigestBytes(kMd5Empty).data(), kDigestSize);
  memcpy(expected.game_digests[1], DigestBytes(kMd5Abc).data(), kDigestSize);
  expected.driver_digest_count = 2;
  memcpy(expected.driver_digests[0], DigestBytes(kMd5MessageDigest).data(), kDigestSize);
  memcpy(expected.driver_digests[1], DigestBytes(kMd5Abc).data(), kDigestSize);
  strcpy(expected.project, "project_15_char");
  strcpy(expected.first_party_project, "fp project");
  expected.first_party_platform = 2;
  expected.engine_build = 1;
  EXPECT_EQ(testfiles::ReadAll(Path(L"bootstrap.data.bin")), Bytes(expected));

  const ToolResult shown = Run({L"show"});
  EXPECT_EQ(shown.exit_code, 0u) << shown.err;
  const std::string full_path = testfiles::Narrow(Path(L"bootstrap.data.bin"));
  EXPECT_EQ(shown.out, "file: " + full_path + "\n"
                       "size: 159\n"
                       "service_name: \"round_trip_service_of_30_chars\"\n"
                       "game_digest_count: 2\n"
                       "game_digests[0]: " + std::string(kMd5Empty) + " accepted\n"
                       "game_digests[1]: " + kMd5Abc + " accepted\n"
                       "driver_digest_count: 2\n"
                       "driver_digests[0]: " + kMd5MessageDigest + " accepted\n"
                       "driver_digests[1]: " + kMd5Abc + " accepted\n"
                       "project: \"project_15_char\"\n"
                       "first_party_project: \"fp project\"\n"
                       "first_party_platform: 2 steam\n"
                       "engine_build: 1 development\n"
                       "reserved: 00 00 00\n"
                       "accepted: yes\n");

  const JsonValue json = ShowJson(L"bootstrap.data.bin", 0);
  EXPECT_EQ(json["file"].text, full_path);
  EXPECT_TRUE(json["accepted"].boolean);
  EXPECT_EQ(json["reason"].kind, JsonValue::Kind::kNull);
  EXPECT_EQ(json["windows_error"].number, 0);
  EXPECT_EQ(json["loader_log"].items.size(), 0u);
  const JsonValue& record = json["record"];
  EXPECT_EQ(record["size"].number, 159);
  EXPECT_EQ(record["service_name"].text, "round_trip_service_of_30_chars");
  EXPECT_EQ(record["game_digest_count"].number, 2);
  EXPECT_EQ(record["game_digests"][0]["hex"].text, kMd5Empty);
  EXPECT_EQ(record["game_digests"][1]["hex"].text, kMd5Abc);
  EXPECT_TRUE(record["game_digests"][1]["accepted"].boolean);
  EXPECT_EQ(record["driver_digest_count"].number, 2);
  EXPECT_EQ(record["driver_digests"][0]["hex"].text, kMd5MessageDigest);
  EXPECT_EQ(record["driver_digests"][1]["hex"].text, kMd5Abc);
  EXPECT_EQ(record["project"].text, "project_15_char");
  EXPECT_EQ(record["first_party_project"].text, "fp project");
  EXPECT_EQ(record["first_party_platform"].number, 2);
  EXPECT_EQ(record["first_party_platform_name"].text, "steam");
  EXPECT_EQ(record["engine_build"].number, 1);
  EXPECT_EQ(record["engine_build_name"].text, "development");
  EXPECT_EQ(record["reserved"].text, "000000");
}

TEST_F(BootstrapDataToolTest, CreateTakesNumbersAndDefaultsAndMarksOnlyCountedSlots) {
  const ToolResult created = Run({L"create", L"--service", L"svc", L"--platform", L"7", L"--build", L"0", L"--driver",
                                  testfiles::Widen(kMd5Abc), L"--out", L"other name.bin"});
  ASSERT_EQ(created.exit_code, 0u) << created.err;
  EXPECT_EQ(FolderNames(folder_), (Names{"other name.bin"}));
  const JsonValue json = ShowJson(L"other name.bin", 0);
  const JsonValue& record = json["record"];
  EXPECT_EQ(record["game_digest_count"].number, 0);
  EXPECT_FALSE(record["game_digests"][0]["accepted"].boolean);
  EXPECT_TRUE(record["driver_digests"][0]["accepted"].boolean);
  EXPECT_FALSE(record["driver_digests"][1]["accepted"].boolean);
  EXPECT_EQ(record["project"].text, "");
  EXPECT_EQ(record["first_party_platform"].number, 7);
  EXPECT_EQ(record["first_party_platform_name"].text, "invalid first party");
  EXPECT_EQ(record["engine_build_name"].text, "debug");
}

struct RefusedCreate {
  const char* name;
  std::vector<std::wstring> arguments;  // after "create --out bootstrap.data.bin"
  const char* message;                  // a part of what stderr says
};

void PrintTo(const RefusedCreate& c, std::ostream* out) { *out << c.name; }

class RefusedCreateTest : public BootstrapDataToolTest, public testing::WithParamInterface<RefusedCreate> {};

// Every refusal leaves a good file as it was and no temporary beside it.
TEST_P(RefusedCreateTest, RefusesWithAMessageAndTouchesNothing) {
  const RefusedCreate& c = GetParam();
  const std::string good = Bytes(GoodRecord());
  ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrap.data.bin"), good));
  std::vector<std::wstring> arguments = {L"create", L"--out", L"bootstrap.data.bin"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const ToolResult result = Run(arguments);
  EXPECT_EQ(result.exit_code, 1u) << result.out;
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  EXPECT_EQ(result.err.rfind("bootstrapdata: create: ", 0), 0u) << result.err;
  EXPECT_EQ(testfiles::ReadAll(Path(L"bootstrap.data.bin")), good);
  EXPECT_EQ(FolderNames(folder_), (Names{"bootstrap.data.bin"}));
}

const std::wstring kHex = L"0123456789abcdef0123456789ABCDEF";
const std::vector<std::wstring> kPlatformBuild = {L"--platform", L"kiva", L"--build", L"ship"};

std::vector<std::wstring> With(std::vector<std::wstring> first, const std::vector<std::wstring>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(Values, RefusedCreateTest, testing::Values(
    RefusedCreate{"ServiceName31", With({L"--service", std::wstring(31, L's')}, kPlatformBuild),
                  "--service is 31 characters long, at most 30 fit"},
    RefusedCreate{"ServiceNameEmpty", With({L"--service", L""}, kPlatformBuild), "--service is empty"},
    RefusedCreate{"ServiceNameBackslash", With({L"--service", L"a\\b"}, kPlatformBuild), "a / or \\"},
    RefusedCreate{"ServiceNameNotAscii", With({L"--service", L"caf\u00e9"}, kPlatformBuild), "not printable ASCII"},
    RefusedCreate{"Project16", With({L"--service", L"s", L"--project", std::wstring(16, L'p')}, kPlatformBuild),
                  "--project is 16 characters long, at most 15 fit"},
    RefusedCreate{"FirstPartyProject16",
                  With({L"--service", L"s", L"--first-party-project", std::wstring(16, L'f')}, kPlatformBuild),
                  "--first-party-project is 16 characters long, at most 15 fit"},
    RefusedCreate{"ThreeGameDigests", With({L"--service", L"s", L"--game", kHex, L"--game", kHex, L"--game", kHex},
                                           kPlatformBuild), "--game is given 3 times, the record has two slots"},
    RefusedCreate{"ThreeDriverDigests",
                  With({L"--service", L"s", L"--driver", kHex, L"--driver", kHex, L"--driver", kHex}, kPlatformBuild),
                  "--driver is given 3 times, the record has two slots"},
    RefusedCreate{"HexDigestTooShort", With({L"--service", L"s", L"--game", kHex.substr(1)}, kPlatformBuild),
                  "is not a digest of 32 hexadecimal digits"},
    RefusedCreate{"HexDigestTooLong", With({L"--service", L"s", L"--driver", kHex + L"0"}, kPlatformBuild),
                  "is not a digest of 32 hexadecimal digits"},
    RefusedCreate{"MissingGameFile", With({L"--service", L"s", L"--game", L"absent.exe"}, kPlatformBuild),
                  "--game absent.exe cannot be hashed (code 4294967294): Failed to open absent.exe (2)."},
    RefusedCreate{"PlatformName", {L"--service", L"s", L"--platform", L"xbox", L"--build", L"ship"},
                  "--platform xbox is neither kiva, steam nor a number from 0 to 255"},
    RefusedCreate{"PlatformBeyond8Bits", {L"--service", L"s", L"--platform", L"256", L"--build", L"ship"},
                  "--platform 256 is neither"},
    RefusedCreate{"PlatformNegative", {L"--service", L"s", L"--platform", L"-1", L"--build", L"ship"},
                  "--platform -1 is neither"},
    RefusedCreate{"BuildName", {L"--service", L"s", L"--platform", L"1", L"--build", L"Ship"},
                  "--build Ship is neither"},
    RefusedCreate{"BuildBeyond8Bits", {L"--service", L"s", L"--platform", L"1", L"--build", L"300"},
                  "--build 300 is neither"}),
    [](const testing::TestParamInfo<RefusedCreate>& info) { return std::string(info.param.name); });

// A game that cannot be read to its end gives no digest: create refuses it with the read's failure
// instead of recording the digest of its first part. A named pipe stands in for the file: its server
// writes one and a half reads' worth and goes away, and the next read fails.
TEST_F(BootstrapDataToolTest, CreateRefusesAGameThatCannotBeReadToItsEnd) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\bootstrapdata-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
      std::to_wstring(GetTickCount64());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                 65536, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  HANDLE server = CreateThread(nullptr, 0, [](void* context) -> DWORD {
    const HANDLE pipe = static_cast<HANDLE>(context);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    const std::string bytes((kHashReadBytes * 3) / 2, 'g');
    for (size_t at = 0; at < bytes.size();) {
      DWORD written = 0;
      if (!WriteFile(pipe, bytes.data() + at, static_cast<DWORD>(std::min<size_t>(40000, bytes.size() - at)),
                     &written, nullptr)) {
        break;
      }
      at += written;
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    return 0;
  }, pipe, 0, nullptr);
  ASSERT_NE(server, nullptr);
  const ToolResult result = Run({L"create", L"--out", L"bootstrap.data.bin", L"--service", L"s", L"--game",
                                 pipe_name, L"--platform", L"kiva", L"--build", L"ship"});
  if (WaitForSingleObject(server, 0) != WAIT_OBJECT_0) {
    // The tool never opened the pipe: a client of our own lets the server go.
    const HANDLE client = CreateFileW(pipe_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  }
  WaitForSingleObject(server, INFINITE);
  CloseHandle(server);
  CloseHandle(pipe);
  EXPECT_EQ(result.exit_code, 1u) << result.out << result.err;
  const std::string name = testfiles::Narrow(pipe_name);
  EXPECT_NE(result.err.find("--game " + name + " cannot be hashed (code 4294967294): Failed to read " + name + " ("),
            std::string::npos)
      << result.err;
  EXPECT_EQ(FolderNames(folder_), Names{});
}

TEST_F(BootstrapDataToolTest, RefusedCreateWithoutAFileLeavesTheFolderEmpty) {
  const ToolResult result =
      Run({L"create", L"--service", std::wstring(31, L's'), L"--platform", L"1", L"--build", L"1"});
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(FolderNames(folder_), Names{});
}

TEST_F(BootstrapDataToolTest, FailedReplaceKeepsTheGoodFileAndRemovesTheTemporary) {
  const std::string good = Bytes(GoodRecord());
  ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrap.data.bin"), good));
  // Held open without delete sharing, the file cannot be replaced.
  HANDLE held = CreateFileW(Path(L"bootstrap.data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ToolResult result = Run({L"create", L"--service", L"s", L"--platform", L"1", L"--build", L"1"});
  CloseHandle(held);
  EXPECT_EQ(result.exit_code, 1u) << result.out;
  EXPECT_NE(result.err.find("create: cannot replace "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("nothing was changed"), std::string::npos) << result.err;
  EXPECT_EQ(testfiles::ReadAll(Path(L"bootstrap.data.bin")), good);
  EXPECT_EQ(FolderNames(folder_), (Names{"bootstrap.data.bin"}));
}

TEST_F(BootstrapDataToolTest, DestinationThatIsAFolderIsNotReplaced) {
  ASSERT_TRUE(CreateDirectoryW(Path(L"record").c_str(), nullptr));
  const ToolResult result =
      Run({L"create", L"--service", L"s", L"--platform", L"1", L"--build", L"1", L"--out", L"record"});
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_NE(result.err.find("create: cannot replace "), std::string::npos) << result.err;
  EXPECT_EQ(FolderNames(folder_), (Names{"record"}));
  EXPECT_EQ(FolderNames(Path(L"record")), Names{});
}

TEST_F(BootstrapDataToolTest, DestinationInAMissingFolderIsRefused) {
  const ToolResult result =
      Run({L"create", L"--service", L"s", L"--platform", L"1", L"--build", L"1", L"--out", L"absent\\x.bin"});
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_NE(result.err.find("create: cannot create a temporary file in "), std::string::npos) << result.err;
  EXPECT_EQ(FolderNames(folder_), Names{});
}

struct UsageCase {
  const char* name;
  std::vector<std::wstring> arguments;
  const char* message;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class UsageErrorTest : public BootstrapDataToolTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrorTest, ExitsWithTwoAndSaysWhy) {
  const ToolResult result = Run(GetParam().arguments);
  EXPECT_EQ(result.exit_code, kExitUsage) << result.out;
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(FolderNames(folder_), Names{});
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UsageErrorTest, testing::Values(
    UsageCase{"NoCommand", {}, "a command is needed"},
    UsageCase{"UnknownCommand", {L"write"}, "unknown command write"},
    UsageCase{"CreateUnknownOption", {L"create", L"--name", L"x"}, "unknown option --name"},
    UsageCase{"CreateValueMissing", {L"create", L"--platform", L"1", L"--build", L"1", L"--service"},
              "--service needs a value"},
    UsageCase{"CreateServiceMissing", {L"create", L"--platform", L"1", L"--build", L"1"}, "--service is needed"},
    UsageCase{"CreateBuildMissing", {L"create", L"--service", L"s", L"--platform", L"1"}, "--build is needed"},
    UsageCase{"CreateOptionTwice", {L"create", L"--service", L"s", L"--service", L"t"}, "--service is given twice"},
    UsageCase{"ShowUnknownOption", {L"show", L"--xml"}, "unknown option --xml"},
    UsageCase{"ShowTwoFiles", {L"show", L"a", L"b"}, "one file at most"},
    UsageCase{"VerifyNoDriver", {L"verify", L"r.bin", L"--game", L"g"}, "--game and --driver are all needed"},
    UsageCase{"VerifyGameTwice", {L"verify", L"r.bin", L"--game", L"g", L"--game", L"h", L"--driver", L"d"},
              "--game takes one file, once"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(BootstrapDataToolTest, HelpOfEachCommand) {
  for (const auto& [arguments, first_line] : std::vector<std::pair<std::vector<std::wstring>, std::string>>{
           {{L"--help"}, "Usage: bootstrapdata COMMAND [OPTIONS]\n"},
           {{L"create", L"--help"},
            "Usage: bootstrapdata create --service NAME --platform PLATFORM --build BUILD [OPTIONS]\n"},
           {{L"show", L"--help"}, "Usage: bootstrapdata show [FILE] [--json]\n"},
           {{L"verify", L"--help"}, "Usage: bootstrapdata verify RECORD --game FILE --driver FILE\n"},
           {{L"settings", L"--help"}, "Usage: bootstrapdata settings --url URL [OPTIONS]\n"}}) {
    const ToolResult result = Run(arguments);
    EXPECT_EQ(result.exit_code, 0u) << first_line;
    EXPECT_EQ(result.out.substr(0, first_line.size()), first_line);
    EXPECT_NE(result.out.find("Exit codes"), std::string::npos) << first_line;
    EXPECT_EQ(result.err, "");
  }
}

struct RefusedRecord {
  const char* name;
  std::string bytes;       // the file's content; empty for no file at all
  bool missing;
  DWORD error;             // the Windows error the launcher records
  const char* reason;
  const char* loader_log;  // the loader's line, or "" for none
  bool record_shown;
};

void PrintTo(const RefusedRecord& c, std::ostream* out) { *out << c.name; }

std::string WithSizeField(uint64_t size) {
  BootstrapData record = GoodRecord();
  record.size = size;
  return Bytes(record);
}

std::string WithLongServiceName() {
  BootstrapData record = GoodRecord();
  memset(record.service_name, 'n', sizeof record.service_name);
  return Bytes(record);
}

class RefusedRecordTest : public BootstrapDataToolTest, public testing::WithParamInterface<RefusedRecord> {};

TEST_P(RefusedRecordTest, ShowGivesTheLoadersReasonAndError) {
  const RefusedRecord& c = GetParam();
  if (!c.missing) {
    ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrap.data.bin"), c.bytes));
  }
  const JsonValue json = ShowJson(L"bootstrap.data.bin", 1);
  EXPECT_FALSE(json["accepted"].boolean);
  EXPECT_EQ(json["reason"].text, c.reason);
  EXPECT_EQ(json["windows_error"].number, c.error);
  if (c.loader_log[0] == '\0') {
    EXPECT_EQ(json["loader_log"].items.size(), 0u);
  } else {
    ASSERT_EQ(json["loader_log"].items.size(), 1u);
    EXPECT_EQ(json["loader_log"][0].text, c.loader_log);
  }
  EXPECT_EQ(json["record"].kind, c.record_shown ? JsonValue::Kind::kObject : JsonValue::Kind::kNull);

  const ToolResult text = Run({L"show"});
  EXPECT_EQ(text.exit_code, 1u);
  EXPECT_NE(text.out.find(std::string("accepted: no\nreason: ") + c.reason + "\nwindows_error: " +
                          std::to_string(c.error) + "\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("size: ") != std::string::npos, c.record_shown) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedRecordTest, testing::Values(
    RefusedRecord{"SizeField160", WithSizeField(160), false, 1610, "the size field is not 159", "", true},
    RefusedRecord{"ServiceName31", WithLongServiceName(), false, 1610,
                  "the service name does not end within its 31 bytes", "", true},
    RefusedRecord{"ShortFile", Bytes(GoodRecord()).substr(0, 158), false, 24, "the file holds fewer than 159 bytes",
                  "Invalid config file size (158).", false},
    RefusedRecord{"EmptyFile", "", false, 24, "the file holds fewer than 159 bytes", "Invalid config file size (0).",
                  false},
    RefusedRecord{"MissingFile", "", true, 2, "the file cannot be opened or read", "Failed to open config file (2).",
                  false}),
    [](const testing::TestParamInfo<RefusedRecord>& info) { return std::string(info.param.name); });

TEST_F(BootstrapDataToolTest, ShowOfAFileHeldOpenGivesTheSharingError) {
  ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrap.data.bin"), Bytes(GoodRecord())));
  HANDLE held = CreateFileW(Path(L"bootstrap.data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const JsonValue json = ShowJson(L"bootstrap.data.bin", 1);
  CloseHandle(held);
  EXPECT_EQ(json["windows_error"].number, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(json["loader_log"][0].text, "Failed to open config file (32).");
}

TEST_F(BootstrapDataToolTest, ShowEscapesTextsAndNotesWhatTheLauncherLeavesOpen) {
  BootstrapData record = GoodRecord();
  strcpy(record.service_name, "quote\"back\\slash");
  memcpy(record.project, "sixteen_no_nul\xE9!", kTextField);  // no NUL, one byte beyond ASCII
  record.game_digest_count = 3;
  record.first_party_platform = 0x101;
  record.engine_build = 5;
  record.reserved[2] = 0xAB;
  ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrap.data.bin"), Bytes(record)));

  const JsonValue json = ShowJson(L"bootstrap.data.bin", 0);
  const JsonValue& shown = json["record"];
  EXPECT_EQ(shown["service_name"].text, "quote\"back\\slash");
  EXPECT_EQ(shown["project"].text, "sixteen_no_nul\xC3\xA9!");  // U+00E9 in UTF-8
  EXPECT_TRUE(shown["game_digests"][1]["accepted"].boolean);
  EXPECT_EQ(shown["first_party_platform"].number, 257);
  EXPECT_EQ(shown["first_party_platform_name"].text, "invalid first party");
  EXPECT_EQ(shown["engine_build_name"].text, "invalid build");
  EXPECT_EQ(shown["reserved"].text, "0000AB");
  ASSERT_EQ(json["notes"].items.size(), 3u);

  const ToolResult text = Run({L"show"});
  EXPECT_NE(text.out.find("service_name: \"quote\\\"back\\\\slash\"\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("project: \"sixteen_no_nul\\xE9!\"\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("note: game_digest_count is above 2"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("note: project has no NUL within its 16 bytes"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("note: first_party_platform is beyond 8 bits"), std::string::npos) << text.out;
}

// A text field without its NUL is accepted, read within its 16 bytes: show says how the launcher
// reads it, for each of the two text fields.
TEST_F(BootstrapDataToolTest, ShowSaysATextFieldWithoutItsNulIsReadWithinItsBytes) {
  for (const bool first_party : {false, true}) {
    BootstrapData record = GoodRecord();
    memcpy(first_party ? record.first_party_project : record.project, "sixteen_bytes_fp", kTextField);
    ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrap.data.bin"), Bytes(record)));
    const std::string note = std::string("note: ") + (first_party ? "first_party_project" : "project") +
                             " has no NUL within its 16 bytes: the launcher reads its 16 bytes and nothing after\n";
    const ToolResult text = Run({L"show"});
    EXPECT_NE(text.out.find(note), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("accepted: yes\n"), std::string::npos) << text.out;
  }
}

// A record accepting "" then "abc" for the game and "message digest" for the driver.
class VerifyTest : public BootstrapDataToolTest {
 protected:
  void SetUp() override {
    BootstrapDataToolTest::SetUp();
    WriteVectorFiles();
    const ToolResult created = Run({L"create", L"--out", L"record.bin", L"--service", L"verify_service", L"--platform",
                                    L"steam", L"--build", L"ship", L"--game", testfiles::Widen(Lower(kMd5Empty)),
                                    L"--game", testfiles::Widen(Lower(kMd5Abc)), L"--driver",
                                    testfiles::Widen(Lower(kMd5MessageDigest))});
    ASSERT_EQ(created.exit_code, 0u) << created.err;
  }
  ToolResult Verify(const std::wstring& game, const std::wstring& driver) const {
    return Run({L"verify", L"record.bin", L"--game", game, L"--driver", driver});
  }
};

TEST_F(VerifyTest, MatchingFilesTellTheirSlotsAndExitZero) {
  const ToolResult result = Verify(L"abc.bin", L"message.bin");
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_NE(result.out.find("driver digest: " + std::string(kMd5MessageDigest) + "\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("game digest: " + std::string(kMd5Abc) + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("game_digests[0]: different\ngame_digests[1]: equal\ngame: matches slot 1\n"
                            "driver_digests[0]: equal\ndriver: matches slot 0\nresult: 0\n"),
            std::string::npos) << result.out;

  const ToolResult empty_game = Verify(L"empty.bin", L"message.bin");
  EXPECT_EQ(empty_game.exit_code, 0u) << empty_game.out;
  EXPECT_NE(empty_game.out.find("game digest: " + std::string(kMd5Empty) + "\n"), std::string::npos);
  EXPECT_NE(empty_game.out.find("game: matches slot 0\n"), std::string::npos) << empty_game.out;
}

TEST_F(VerifyTest, AGameThatMatchesNoSlotExitsNine) {
  const ToolResult result = Verify(L"message.bin", L"message.bin");
  EXPECT_EQ(result.exit_code, 9u) << result.out;
  EXPECT_NE(result.out.find("game_digests[0]: different\ngame_digests[1]: different\n"
                            "game: matches no accepted digest\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("driver: matches slot 0 (the launcher stops at the game)\nresult: 9\n"), std::string::npos)
      << result.out;
}

TEST_F(VerifyTest, ADriverThatMatchesNoSlotExitsNine) {
  const ToolResult result = Verify(L"abc.bin", L"abc.bin");
  EXPECT_EQ(result.exit_code, 9u) << result.out;
  EXPECT_NE(result.out.find("game: matches slot 1\ndriver_digests[0]: different\ndriver: matches no accepted digest\n"),
            std::string::npos) << result.out;
}

TEST_F(VerifyTest, ACountOfZeroMatchesNothing) {
  const ToolResult created = Run({L"create", L"--out", L"record.bin", L"--service", L"s", L"--platform", L"1",
                                  L"--build", L"1", L"--driver", testfiles::Widen(kMd5MessageDigest)});
  ASSERT_EQ(created.exit_code, 0u) << created.err;
  const ToolResult result = Verify(L"empty.bin", L"message.bin");
  EXPECT_EQ(result.exit_code, 9u) << result.out;
  EXPECT_EQ(result.out.find("game_digests["), std::string::npos) << result.out;
}

TEST_F(VerifyTest, AFileThatCannotBeHashedExitsWithTheHashFailure) {
  // The driver is hashed first: with both files missing, the driver is the one told.
  const ToolResult both = Verify(L"absent_game.exe", L"absent_driver.sys");
  EXPECT_EQ(both.exit_code, kFailureDigest) << both.out;
  EXPECT_NE(both.out.find("cannot be hashed: Failed to open absent_driver.sys (2).\nresult: 4294967294\n"),
            std::string::npos) << both.out;
  EXPECT_EQ(both.out.find("absent_game"), std::string::npos) << both.out;

  const ToolResult game = Verify(L"absent_game.exe", L"message.bin");
  EXPECT_EQ(game.exit_code, kFailureDigest) << game.out;
  EXPECT_NE(game.out.find("Failed to open absent_game.exe (2)."), std::string::npos) << game.out;
}

TEST_F(VerifyTest, ARefusedRecordExitsAsTheLauncherDoes) {
  ASSERT_TRUE(testfiles::WriteAll(Path(L"record.bin"), WithSizeField(160)));
  const ToolResult result = Verify(L"abc.bin", L"message.bin");
  EXPECT_EQ(result.exit_code, kFailureGeneral) << result.out;
  EXPECT_NE(result.out.find("is refused (windows error 1610)"), std::string::npos) << result.out;
}

// The crash reporter's settings file for a build: written from options, then shown as the reporter
// reads it (the reporter's own reader, in the tool), fields in order and a non-ASCII value whole.
TEST_F(BootstrapDataToolTest, SettingsWritesTheReportersFileAndShowReadsItBack) {
  const ToolResult written =
      Run({L"settings", L"--url", L"https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=abc", L"--server",
           L"Sentry", L"--field", L"version=1.4.2", L"--field", L"sentry[release]=korvalis@1.4.2", L"--field",
           L"title=Jeu\u2122 \u00ABélan\u00BB", L"--resend", L"1", L"--timeout-s", L"20"});
  ASSERT_EQ(written.exit_code, 0u) << written.out << written.err;
  EXPECT_EQ(written.err, "");
  // UTF-16LE with its mark, which the profile API reads on every Windows.
  const std::string bytes = testfiles::ReadAll(Path(L"bootstrappercrashhandler.ini"));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");

  const JsonValue shown = ShowJson(L"bootstrappercrashhandler.ini", 0);
  EXPECT_EQ(shown["url"].text, "https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=abc");
  EXPECT_EQ(shown["url_in_log"].text, "https://o0.ingest.sentry.io:443/***");
  EXPECT_EQ(shown["server"].text, "sentry");
  EXPECT_EQ(shown["timeout_s"].number, 20);
  EXPECT_EQ(shown["deadline_s"].number, 120);
  EXPECT_TRUE(shown["resend"].boolean);
  EXPECT_EQ(shown["fields"].names, (Names{"version", "sentry[release]", "title"}));
  EXPECT_EQ(shown["fields"]["title"].text, "Jeu\xE2\x84\xA2 \xC2\xAB\xC3\xA9lan\xC2\xBB");
  EXPECT_TRUE(shown["sends"].boolean);

  // A file that sends nothing says why, and show exits 1.
  testfiles::WriteAll(Path(L"none.ini"), "[upload]\r\nserver=socorro\r\nurl=https://crash.example.com/submit\r\n");
  const JsonValue refused = ShowJson(L"none.ini", 1);
  EXPECT_FALSE(refused["sends"].boolean);
  ASSERT_EQ(refused["missing_fields"].items.size(), 1u);
  EXPECT_EQ(refused["missing_fields"][0].text, "ProductName");
}

// The settings example under "Crash delivery" in the guide (README.md), as it stands there: the
// lines between the section's first "```ini" and the "```" that closes it. Empty when not found.
std::string GuideSettingsExample() {
  const std::string readme = testfiles::ReadAll(testfiles::Widen(GUIDE_README));
  const size_t section = readme.find("\n### Crash delivery\n");
  const std::string open = "\n```ini\n";
  const size_t start = section == std::string::npos ? std::string::npos : readme.find(open, section);
  const size_t end = start == std::string::npos ? std::string::npos : readme.find("\n```\n", start + open.size());
  return end == std::string::npos ? std::string() : readme.substr(start + open.size(), end + 1 - start - open.size());
}

// The guide's example, run through show, reads as its comments say: every value taken, none of
// the comments in a value.
TEST_F(BootstrapDataToolTest, TheGuidesSettingsExampleReadsAsItSays) {
  const std::string example = GuideSettingsExample();
  ASSERT_FALSE(example.empty()) << "no ```ini block under \"### Crash delivery\" in " << GUIDE_README;
  ASSERT_TRUE(testfiles::WriteAll(Path(L"bootstrappercrashhandler.ini"), example));
  const JsonValue shown = ShowJson(L"bootstrappercrashhandler.ini", 0);
  EXPECT_EQ(shown["url"].text, "https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=0123456789abcdef");
  EXPECT_EQ(shown["server"].text, "sentry");
  EXPECT_EQ(shown["timeout_s"].number, 30);
  EXPECT_EQ(shown["deadline_s"].number, 120);
  EXPECT_EQ(shown["max_bytes"].number, 20971520);
  EXPECT_TRUE(shown["gzip"].boolean);
  EXPECT_FALSE(shown["resend"].boolean);
  EXPECT_EQ(shown["fields"].names, (Names{"prod", "ver"}));
  EXPECT_EQ(shown["fields"]["prod"].text, "MyGame");
  EXPECT_EQ(shown["fields"]["ver"].text, "1.4.2");
  EXPECT_TRUE(shown["notes"].items.empty()) << shown["notes"][0].text;
  EXPECT_TRUE(shown["sends"].boolean);
}

struct RefusedSettings {
  const char* name;
  std::vector<std::wstring> arguments;  // after "settings"
  DWORD exit_code;
  const char* says;                     // a part of the message on stderr
};

void PrintTo(const RefusedSettings& c, std::ostream* out) { *out << c.name; }

class RefusedSettingsTest : public BootstrapDataToolTest, public testing::WithParamInterface<RefusedSettings> {};

TEST_P(RefusedSettingsTest, RefusesWithAMessageAndWritesNothing) {
  const RefusedSettings& c = GetParam();
  std::vector<std::wstring> arguments = {L"settings"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const ToolResult result = Run(arguments);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  EXPECT_EQ(FolderNames(folder_), Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettingsTest,
    testing::Values(
        RefusedSettings{"no url", {L"--server", L"sentry"}, 2, "--url is needed"},
        RefusedSettings{"plain http elsewhere", {L"--url", L"http://crash.example.com/submit"}, 1, "loopback"},
        RefusedSettings{"an unknown server", {L"--url", L"https://c.example/", L"--server", L"crashpad"}, 1,
                        "none of breakpad"},
        RefusedSettings{"socorro without ProductName", {L"--url", L"https://c.example/submit", L"--server", L"socorro"},
                        1, "without the fields ProductName"},
        RefusedSettings{"bugsplat without version",
                        {L"--url", L"https://db.bugsplat.com/post/bp/crash/crashpad.php", L"--server", L"bugsplat",
                         L"--field", L"database=db", L"--field", L"product=p"},
                        1, "without the fields version"},
        RefusedSettings{"a field without =", {L"--url", L"https://c.example/", L"--field", L"version"}, 2,
                        "is not NAME=VALUE"},
        RefusedSettings{"a field twice",
                        {L"--url", L"https://c.example/", L"--field", L"v=1", L"--field", L"v=2"}, 2, "given twice"},
        RefusedSettings{"a name with a blank", {L"--url", L"https://c.example/", L"--field", L"my field=1"}, 1,
                        "printable ASCII"},
        RefusedSettings{"a value with a line feed", {L"--url", L"https://c.example/", L"--field", L"v=1\n[upload]"},
                        1, "control character"},
        RefusedSettings{"a value the reader would trim", {L"--url", L"https://c.example/", L"--field", L"v=1 "}, 1,
                        "would not read back"},
        RefusedSettings{"a count out of its range", {L"--url", L"https://c.example/", L"--gzip", L"2"}, 1,
                        "gzip=2 is not a whole number"}));

}  // namespace
