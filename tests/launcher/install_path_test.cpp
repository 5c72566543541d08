#include "install_path.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

struct PathCase {
  const wchar_t* path;
  bool refused;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << testfiles::Narrow(c.path); }

class InstallPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(InstallPathTest, RefusesOnlyWholeDesktopTempAndDownloadsFolders) {
  EXPECT_EQ(IsRefusedInstallPath(GetParam().path), GetParam().refused) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Paths, InstallPathTest, testing::Values(
    PathCase{L"C:\\Users\\p\\Desktop\\Game\\bootstrapper.exe", true},
    PathCase{L"C:\\Users\\p\\DESKTOP\\bootstrapper.exe", true},
    PathCase{L"C:\\a\\b\\c\\dEsKtOp\\d\\bootstrapper.exe", true},
    PathCase{L"C:\\Windows\\Temp\\bootstrapper.exe", true},
    PathCase{L"Z:\\tmp\\temp\\x\\bootstrapper.exe", true},
    PathCase{L"D:\\Downloads\\bootstrapper.exe", true},
    PathCase{L"D:\\Games\\DOWNLOADS\\Deep\\bootstrapper.exe", true},
    PathCase{L"C:\\TempGames\\bootstrapper.exe", false},
    PathCase{L"C:\\Temporary\\bootstrapper.exe", false},
    PathCase{L"C:\\Games\\MyDesktopTools\\bootstrapper.exe", false},
    PathCase{L"C:\\Games\\temp", false},                 // a file named temp, no folder
    PathCase{L"C:\\Games\\Game\\bootstrapper.exe", false},
    PathCase{L"", false},
    // Only A to Z fold: characters that a Unicode fold maps onto a pattern's letters are no match.
    // KELVIN SIGN lower-cases to k, LATIN SMALL LETTER LONG S upper-cases (and case-folds) to S.
    PathCase{L"C:\\Users\\p\\Des\u212Atop\\bootstrapper.exe", false},
    PathCase{L"C:\\Users\\p\\DES\u212ATOP\\bootstrapper.exe", false},
    PathCase{L"C:\\Users\\p\\De\u017Fktop\\bootstrapper.exe", false},
    PathCase{L"D:\\Download\u017F\\bootstrapper.exe", false},
    PathCase{L"C:\\\uFF34emp\\bootstrapper.exe", false},  // FULLWIDTH T, which a compatibility fold maps
    // The same paths with the plain letters are refused.
    PathCase{L"C:\\Users\\p\\DesKtop\\bootstrapper.exe", true},
    PathCase{L"D:\\DownloadS\\bootstrapper.exe", true}),
    [](const testing::TestParamInfo<PathCase>& info) { return "Path" + std::to_string(info.index); });

TEST(FoldAsciiCaseTest, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(FoldAsciiCase(L'A'), L'a');
  EXPECT_EQ(FoldAsciiCase(L'Z'), L'z');
  EXPECT_EQ(FoldAsciiCase(L'a'), L'a');
  EXPECT_EQ(FoldAsciiCase(L'@'), L'@');
  EXPECT_EQ(FoldAsciiCase(L'['), L'[');
  EXPECT_EQ(FoldAsciiCase(L'\u00C4'), L'\u00C4');  // Ä stays
  EXPECT_EQ(FoldAsciiCase(L'\u212A'), L'\u212A');  // KELVIN SIGN stays
  EXPECT_EQ(FoldAsciiCase(L'\u017F'), L'\u017F');  // LONG S stays
}

}  // namespace
