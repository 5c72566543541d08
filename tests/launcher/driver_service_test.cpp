#include "driver_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootstrap_data.h"
#include "log_capture.h"
#include "service_fixture.h"
#include "test_files.h"

namespace {

using systest::ScopedService;
using systest::ServiceKind;

void UseServiceName(const std::string& name) {
  memset(bootstrap_data.service_name, 0, sizeof bootstrap_data.service_name);
  strncpy(bootstrap_data.service_name, name.c_str(), sizeof bootstrap_data.service_name - 1);
}

TEST(MapServiceErrorTest, MapsTheServiceErrorsAndEverythingElseToThree) {
  const std::vector<std::pair<DWORD, uint32_t>> table = {
      {ERROR_FILE_NOT_FOUND, 5}, {ERROR_PATH_NOT_FOUND, 6}, {ERROR_ACCESS_DENIED, 2}, {ERROR_INVALID_NAME, 6},
      {ERROR_SERVICE_DOES_NOT_EXIST, 1}, {0, 3}, {ERROR_SERVICE_ALREADY_RUNNING, 3}, {ERROR_SERVICE_REQUEST_TIMEOUT, 3}};
  for (const auto& [error, code] : table) EXPECT_EQ(MapServiceError(error), code) << error;
}

TEST(OpenDriverServiceTest, AMissingServiceLogsItsNameAndGivesOne) {
  const std::wstring folder = testfiles::FreshFolder();
  LauncherLogCapture log(folder);
  const std::string name = systest::CaseServiceName("bsu");
  UseServiceName(name);
  win32_error = 0;
  EXPECT_EQ(OpenDriverService(), 1u);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to open service " + name + " (1060).\n"});
  EXPECT_EQ(win32_error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(service_manager_handle, nullptr);  // closed by the open itself
  EXPECT_EQ(driver_service_handle, nullptr);
}

TEST(OpenDriverServiceTest, AnExistingServiceFillsBothHandlesUntilTheyAreClosed) {
  const std::wstring folder = testfiles::FreshFolder();
  LauncherLogCapture log(folder);
  ScopedService service(systest::CaseServiceName("bsu"), ServiceKind::kOwnProcess, folder + L"\\never_started.exe");
  ASSERT_TRUE(service.created());
  UseServiceName(service.name());
  EXPECT_EQ(OpenDriverService(), 0u);
  EXPECT_NE(service_manager_handle, nullptr);
  EXPECT_NE(driver_service_handle, nullptr);
  CloseDriverServiceHandles();
  EXPECT_EQ(service_manager_handle, nullptr);
  EXPECT_EQ(driver_service_handle, nullptr);
  EXPECT_TRUE(log.Messages().empty());
}

struct StartCase {
  const char* name;
  const wchar_t* binary;  // below the case folder; empty: a running test_service.exe
  DWORD error;
  uint32_t code;
  DWORD wine_error;  // Wine's service manager reports every program that does not start as 2
  uint32_t wine_code;
};

bool RunningUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartDriverServiceTest : public testing::TestWithParam<StartCase> {};

TEST_P(StartDriverServiceTest, LogsTheErrorAndReturnsItsMappedCode) {
  StartCase c = GetParam();
  if (RunningUnderWine()) {
    c.error = c.wine_error;
    c.code = c.wine_code;
  }
  const std::wstring folder = testfiles::FreshFolder();
  LauncherLogCapture log(folder);
  const bool running = c.binary[0] == L'\0';
  ASSERT_TRUE(!running || !systest::CopyBuiltProgram(L"test_service.exe", folder).empty());
  ScopedService service(systest::CaseServiceName("bsu"), ServiceKind::kOwnProcess,
                        folder + L"\\" + (running ? L"test_service.exe" : c.binary));
  ASSERT_TRUE(service.created());
  if (running) {
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
  }
  UseServiceName(service.name());
  ASSERT_EQ(OpenDriverService(), 0u);
  EXPECT_EQ(StartDriverService(), c.code);
  EXPECT_EQ(GetLastError(), c.error);  // what the start-up sequence records
  CloseDriverServiceHandles();
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to start service (" + std::to_string(c.error) + ").\n"});
}

INSTANTIATE_TEST_SUITE_P(Failures, StartDriverServiceTest, testing::Values(
    StartCase{"MissingFile", L"missing.exe", ERROR_FILE_NOT_FOUND, 5, ERROR_FILE_NOT_FOUND, 5},
    StartCase{"MissingFolder", L"no_such_folder\\missing.exe", ERROR_PATH_NOT_FOUND, 6, ERROR_FILE_NOT_FOUND, 5},
    StartCase{"AlreadyRunning", L"", ERROR_SERVICE_ALREADY_RUNNING, 3, ERROR_SERVICE_ALREADY_RUNNING, 3}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
