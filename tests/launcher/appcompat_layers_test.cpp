// HasRunAsAdminLayer against the registry of the test prefix: values under AppCompatFlags\Layers of
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, named below C:\LayerTests\<case>\ and removed afterwards.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "game_launch.h"
#include "log_capture.h"
#include "test_files.h"

namespace {

constexpr wchar_t kLayersKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr wchar_t kTestPrefix[] = L"C:\\LayerTests\\";

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

// Removes every value of these tests (any name holding the prefix, in any case) from both hives, and the key itself when that leaves it empty.
void RemoveTestValues() {
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, kLayersKey, 0, KEY_READ | KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
    std::vector<std::wstring> ours;
    std::vector<wchar_t> name(16384);
    for (DWORD index = 0;; ++index) {
      DWORD chars = static_cast<DWORD>(name.size());
      const LSTATUS status = RegEnumValueW(key, index, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) break;
      if (Upper(name.data()).find(Upper(kTestPrefix)) != std::wstring::npos) ours.emplace_back(name.data());
    }
    for (const std::wstring& value : ours) RegDeleteValueW(key, value.c_str());
    DWORD values = 0;
    DWORD subkeys = 0;
    const bool empty = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       values == 0 && subkeys == 0;
    RegCloseKey(key);
    if (empty) RegDeleteKeyW(hive, kLayersKey);
  }
}

bool KeyExists(HKEY hive) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, kLayersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

struct Value {
  HKEY hive;
  std::wstring name;  // "$P" and "$U": see Expand
  std::wstring data;  // a REG_SZ text; empty with `filler` set: that many characters of 'x'
  size_t filler = 0;
};

struct LayerCase {
  const char* name;
  std::vector<Value> values;  // written in this order
  bool found;
  std::vector<std::wstring> lines;  // the log's messages, "$P" for the path
};

void PrintTo(const LayerCase& c, std::ostream* out) { *out << c.name; }

// "$P" stands for the application path, "$U" for it in upper case.
std::wstring Expand(std::wstring text, const std::wstring& path) {
  for (const auto& [mark, replacement] : {std::make_pair(L"$P", path), std::make_pair(L"$U", Upper(path))}) {
    for (size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark, at + replacement.size())) {
      text.replace(at, 2, replacement);
    }
  }
  return text;
}

class LayerTest : public testing::TestWithParam<LayerCase> {
 protected:
  void SetUp() override { RemoveTestValues(); }
  void TearDown() override { RemoveTestValues(); }

  void Write(const Value& value, const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(value.hive, kLayersKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring data = value.filler != 0 ? std::wstring(value.filler, L'x') + L"RUNASADMIN" : value.data;
    const std::wstring name = Expand(value.name, path);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Runs HasRunAsAdminLayer with the launcher log in the case's folder; returns its messages.
  std::vector<std::string> Search(const std::wstring& path, bool& found) {
    std::string log;
    {
      const LauncherLogCapture capture(testfiles::FreshFolder());
      found = HasRunAsAdminLayer(path.c_str());
      log = capture.Text();
    }
    std::vector<std::string> messages;
    for (size_t start = 0; start < log.size();) {
      const size_t end = log.find('\n', start);
      const std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
      messages.push_back(line.substr(line.find(": ") + 2));
      start = end == std::string::npos ? log.size() : end + 1;
    }
    return messages;
  }
};

TEST_P(LayerTest, FindsRunAsAdminValuesNamingTheGameInBothHives) {
  const LayerCase& c = GetParam();
  const std::wstring path = kTestPrefix + testfiles::Widen(c.name) + L"\\Game Folder\\game.exe";
  for (const Value& value : c.values) Write(value, path);
  bool found = false;
  const std::vector<std::string> messages = Search(path, found);
  EXPECT_EQ(found, c.found);
  std::vector<std::string> expected;
  for (const std::wstring& line : c.lines) expected.push_back(testfiles::Narrow(Expand(line, path)));
  EXPECT_EQ(messages, expected);
}

const HKEY kUser = HKEY_CURRENT_USER;
const HKEY kMachine = HKEY_LOCAL_MACHINE;
const wchar_t kNoMatches[] = L"AppCompatFlags - no matches\n";

// A value of more than 4,096 bytes of data, named to come first in any enumeration order.
Value Oversized(HKEY hive) { return Value{hive, L"C:\\LayerTests\\!oversized", L"", 2100}; }

INSTANTIATE_TEST_SUITE_P(Table, LayerTest, testing::Values(
    LayerCase{"CurrentUser", {{kUser, L"$P", L"~ HIGHDPIAWARE RUNASADMIN"}}, true,
              {L"AppCompatFlags [HKEY_CURRENT_USER] ($P) - (~ HIGHDPIAWARE RUNASADMIN)\n"}},
    LayerCase{"LocalMachine", {{kMachine, L"$P", L"RUNASADMIN"}}, true,
              {L"AppCompatFlags [HKEY_LOCAL_MACHINE] ($P) - (RUNASADMIN)\n"}},
    LayerCase{"BothHivesCurrentUserFirst", {{kMachine, L"$P", L"RUNASADMIN WIN7RTM"}, {kUser, L"$P", L"RUNASADMIN"}}, true,
              {L"AppCompatFlags [HKEY_CURRENT_USER] ($P) - (RUNASADMIN)\n",
               L"AppCompatFlags [HKEY_LOCAL_MACHINE] ($P) - (RUNASADMIN WIN7RTM)\n"}},
    // The name need only hold the path; the second name comes later by name as well as by age.
    LayerCase{"EveryMatchOfAHive", {{kUser, L"$P", L"RUNASADMIN"}, {kUser, L"$P (copy)", L"~ RUNASADMIN"}}, true,
              {L"AppCompatFlags [HKEY_CURRENT_USER] ($P) - (RUNASADMIN)\n",
               L"AppCompatFlags [HKEY_CURRENT_USER] ($P (copy)) - (~ RUNASADMIN)\n"}},
    LayerCase{"PathInOtherCase", {{kUser, L"$U", L"RUNASADMIN"}}, false, {kNoMatches}},
    LayerCase{"LayerInOtherCase", {{kUser, L"$P", L"~ RunAsAdmin"}}, false, {kNoMatches}},
    LayerCase{"OtherLayersOnly", {{kUser, L"$P", L"~ HIGHDPIAWARE WIN8RTM"}}, false, {kNoMatches}},
    LayerCase{"OtherProgram", {{kUser, L"C:\\LayerTests\\other.exe", L"RUNASADMIN"}}, false, {kNoMatches}},
    LayerCase{"OversizedValueStopsItsHive", {Oversized(kUser), {kUser, L"$P", L"RUNASADMIN"}}, false, {kNoMatches}},
    LayerCase{"OversizedValueStopsOnlyItsHive",
              {Oversized(kUser), {kUser, L"$P", L"RUNASADMIN"}, {kMachine, L"$P", L"RUNASADMIN"}}, true,
              {L"AppCompatFlags [HKEY_LOCAL_MACHINE] ($P) - (RUNASADMIN)\n"}},
    // 2,037 characters, the layer and the terminator: exactly 4,096 bytes, which still fit.
    LayerCase{"DataOfExactly4096Bytes", {{kUser, L"$P", L"", 2037}}, true,
              {L"AppCompatFlags [HKEY_CURRENT_USER] ($P) - (" + std::wstring(2037, L'x') + L"RUNASADMIN)\n"}}),
    [](const testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

TEST(LayerKeyTest, NoKeyInEitherHiveIsNoMatch) {
  RemoveTestValues();
  if (KeyExists(kUser) || KeyExists(kMachine)) GTEST_SKIP() << "the prefix holds layer values of its own";
  std::string log;
  {
    const LauncherLogCapture capture(testfiles::FreshFolder());
    EXPECT_FALSE(HasRunAsAdminLayer(L"C:\\LayerTests\\game.exe"));
    log = capture.Text();
  }
  ASSERT_NE(log.find(": "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find(": ") + 2), "AppCompatFlags - no matches\n");
}

}  // namespace
