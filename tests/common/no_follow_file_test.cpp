#include "no_follow_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "safe_files.h"
#include "test_files.h"
#include "unix_links.h"

namespace {

using nofollow::Disposition;
using nofollow::OpenFileNoFollow;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A case folder with a protected-looking "outside" folder and an attacker's "writable" one.
class NoFollowFile : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testfiles::FreshFolderWithLinks();
    outside_ = root_ + L"\\outside";
    writable_ = root_ + L"\\writable";
    ASSERT_TRUE(CreateDirectoryW(outside_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(writable_.c_str(), nullptr));
    ASSERT_TRUE(testfiles::WriteAll(outside_ + L"\\secret.txt", "secret"));
  }

  // Opens, closes, and gives the last error of the open (0 when it opened).
  static DWORD OpenError(const std::wstring& path, Disposition disposition) {
    HANDLE handle = OpenFileNoFollow(path.c_str(), kReadWrite, kShareAll, disposition);
    const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return error;
  }

  // `path` held as the reporter holds its folders: verified from its drive down, no link on the way.
  static safefiles::Folder Held(const std::wstring& path) {
    safefiles::Folder folder;
    safefiles::OpenVerifiedFolder(path, false, &folder);
    return folder;
  }

  std::wstring root_, outside_, writable_;
};

TEST_F(NoFollowFile, PlainFilesOpenAsAsked) {
  const std::wstring path = writable_ + L"\\info.json";
  EXPECT_EQ(OpenError(path, Disposition::kOpenExisting), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(OpenError(path, Disposition::kCreateNew), 0u);
  EXPECT_EQ(OpenError(path, Disposition::kCreateNew), static_cast<DWORD>(ERROR_FILE_EXISTS));
  ASSERT_TRUE(testfiles::WriteAll(path, "old text"));
  EXPECT_EQ(OpenError(path, Disposition::kOpenAlways), 0u);
  EXPECT_EQ(testfiles::ReadAll(path), "old text");
  EXPECT_EQ(OpenError(path, Disposition::kTruncate), 0u);
  EXPECT_EQ(testfiles::ReadAll(path), "");
  const std::wstring fresh = writable_ + L"\\~crashed";
  EXPECT_EQ(OpenError(fresh, Disposition::kTruncate), 0u);
  EXPECT_TRUE(testfiles::Exists(fresh));
}

// Every disposition refuses a planted link, and the file it points at keeps its bytes.
TEST_F(NoFollowFile, LinkAtTheFinalNameIsRefusedWhateverTheDisposition) {
  const std::wstring link = writable_ + L"\\info.json";
  ASSERT_TRUE(testfiles::MakeUnixLink(outside_ + L"\\secret.txt", link));
  for (Disposition disposition :
       {Disposition::kOpenExisting, Disposition::kOpenAlways, Disposition::kTruncate, Disposition::kCreateNew}) {
    const DWORD error = OpenError(link, disposition);
    EXPECT_TRUE(error == nofollow::kLinkRefusedError || error == ERROR_FILE_EXISTS)
        << "disposition " << static_cast<int>(disposition) << " error " << error;
  }
  EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\secret.txt"), "secret");
}

TEST_F(NoFollowFile, DanglingLinkCreatesNothingAtItsTarget) {
  const std::wstring target = outside_ + L"\\planted.txt";
  const std::wstring link = writable_ + L"\\bootstrapper.log";
  ASSERT_TRUE(testfiles::MakeUnixLink(target, link));
  EXPECT_NE(OpenError(link, Disposition::kOpenAlways), 0u);
  EXPECT_NE(OpenError(link, Disposition::kTruncate), 0u);
  EXPECT_NE(OpenError(link, Disposition::kCreateNew), 0u);
  EXPECT_FALSE(testfiles::Exists(target));
}

TEST_F(NoFollowFile, SecondHardLinkIsRefused) {
  const std::wstring link = writable_ + L"\\datafile.json";
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), (outside_ + L"\\secret.txt").c_str(), nullptr));
  EXPECT_EQ(OpenError(link, Disposition::kTruncate), nofollow::kLinkRefusedError);
  EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\secret.txt"), "secret");
}

TEST_F(NoFollowFile, RelativeNameInTheCurrentFolder) {
  wchar_t previous[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(writable_.c_str()));
  const DWORD plain = OpenError(L"bootstrapper.log", Disposition::kOpenAlways);
  ASSERT_TRUE(testfiles::MakeUnixLink(outside_ + L"\\secret.txt", writable_ + L"\\linked.log"));
  const DWORD linked = OpenError(L"linked.log", Disposition::kOpenAlways);
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(plain, 0u);
  EXPECT_EQ(linked, nofollow::kLinkRefusedError);
}

TEST_F(NoFollowFile, FolderLinkIsRefusedAndPlainFolderHeld) {
  const std::wstring link = writable_ + L"\\Korvalis";
  ASSERT_TRUE(testfiles::MakeUnixLink(outside_, link));
  const safefiles::Folder refused = Held(link);
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(GetLastError(), nofollow::kLinkRefusedError);

  const safefiles::Folder held = Held(writable_);
  ASSERT_TRUE(held.valid());
  wchar_t final_path[MAX_PATH] = {};
  ASSERT_TRUE(nofollow::FinalPathOf(held.handle(), final_path, MAX_PATH));
  EXPECT_TRUE(nofollow::IsSameOrInsideFolder(final_path, root_.c_str())) << testfiles::Narrow(final_path);

  EXPECT_FALSE(Held(outside_ + L"\\secret.txt").valid());
}

// ---- Relative to a held folder ----------------------------------------------------------------

struct RelativeCase {
  const char* name;
  Disposition disposition;
};

void PrintTo(const RelativeCase& c, std::ostream* out) { *out << c.name; }

class RelativeOpenTest : public NoFollowFile, public testing::WithParamInterface<RelativeCase> {
 protected:
  safefiles::Folder HeldWritable() const { return Held(writable_); }
};

// A link at the name (to a file outside, or dangling) is refused whatever the disposition; the
// file behind it keeps its bytes and nothing is made at a dangling link's target.
TEST_P(RelativeOpenTest, ALinkAtTheNameIsRefusedAndItsTargetUntouched) {
  const RelativeCase& c = GetParam();
  const safefiles::Folder folder = HeldWritable();
  ASSERT_TRUE(folder.valid());
  ASSERT_TRUE(testfiles::MakeUnixLink(outside_ + L"\\secret.txt", writable_ + L"\\info.json"));
  ASSERT_TRUE(testfiles::MakeUnixLink(outside_ + L"\\absent.txt", writable_ + L"\\~crashed"));
  for (const wchar_t* name : {L"info.json", L"~crashed"}) {
    HANDLE file = nofollow::OpenFileIn(folder.handle(), name, kReadWrite, kShareAll, c.disposition);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE) << testfiles::Narrow(name);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\secret.txt"), "secret");
  EXPECT_FALSE(testfiles::Exists(outside_ + L"\\absent.txt"));
}

INSTANTIATE_TEST_SUITE_P(Dispositions, RelativeOpenTest, testing::Values(
    RelativeCase{"OpenExisting", Disposition::kOpenExisting},
    RelativeCase{"OpenAlways", Disposition::kOpenAlways},
    RelativeCase{"Truncate", Disposition::kTruncate},
    RelativeCase{"CreateNew", Disposition::kCreateNew}),
    [](const testing::TestParamInfo<RelativeCase>& info) { return std::string(info.param.name); });

// The held folder moved away and its name made a link to the outside, where the attacker's own
// info.json and uploaded wait: what is opened by name relative to the handle is made where the held
// folder went, or (Wine names a moved folder by where it was opened, so the check cannot tell) not
// at all; never through the link.
TEST_F(NoFollowFile, NothingIsMadeThroughALinkSwappedForTheHeldFolder) {
  ASSERT_TRUE(testfiles::WriteAll(outside_ + L"\\info.json", "secret"));
  ASSERT_TRUE(CreateDirectoryW((outside_ + L"\\uploaded").c_str(), nullptr));
  const safefiles::Folder held = Held(writable_);
  ASSERT_TRUE(held.valid());
  const std::wstring moved = root_ + L"\\moved";
  ASSERT_TRUE(testfiles::SwapFolderForLink(writable_, moved, outside_));
  HANDLE file = nofollow::OpenFileIn(held.handle(), L"info.json", kReadWrite, kShareAll, Disposition::kTruncate);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "ours", 4, &written, nullptr));
    CloseHandle(file);
    EXPECT_EQ(testfiles::ReadAll(moved + L"\\info.json"), "ours");
  }
  HANDLE sub = nofollow::OpenFolderIn(held.handle(), L"uploaded", true);
  if (sub != INVALID_HANDLE_VALUE) CloseHandle(sub);
  sub = nofollow::OpenFolderIn(held.handle(), L"failed_attempts", true);
  if (sub != INVALID_HANDLE_VALUE) CloseHandle(sub);
  EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\info.json"), "secret");
  EXPECT_FALSE(testfiles::Exists(outside_ + L"\\failed_attempts"));
}

// "uploaded" planted as a link to a folder outside: not opened, and nothing made behind it.
TEST_F(NoFollowFile, AFolderLinkAtTheNameIsNeitherOpenedNorMadeThrough) {
  const safefiles::Folder held = Held(writable_);
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(testfiles::MakeUnixLink(outside_, writable_ + L"\\uploaded"));
  EXPECT_EQ(nofollow::OpenFolderIn(held.handle(), L"uploaded", true), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), nofollow::kLinkRefusedError);
  EXPECT_FALSE(Held(writable_ + L"\\uploaded").valid());
  // A file at the name is no folder either.
  ASSERT_TRUE(testfiles::WriteAll(writable_ + L"\\fulldump", "x"));
  EXPECT_EQ(nofollow::OpenFolderIn(held.handle(), L"fulldump", true), INVALID_HANDLE_VALUE);
  for (const wchar_t* bad : {L"", L".", L"..", L"a\\b", L"a/b"}) {
    EXPECT_EQ(nofollow::OpenFolderIn(held.handle(), bad, true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  }
  std::error_code error;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_, error), std::filesystem::directory_iterator()), 1)
      << "only secret.txt: nothing made through the link";
}

TEST(IsSameOrInsideFolder, ComparesWholeComponentsIgnoringCase) {
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    bool inside;
  } cases[] = {
      {L"C:\\a\\b.txt", L"C:\\a", true},   {L"C:\\A\\B.TXT", L"c:\\a\\", true}, {L"C:\\a", L"C:\\a", true},
      {L"C:\\ab\\b.txt", L"C:\\a", false}, {L"C:\\b.txt", L"C:\\a", false},     {L"C:\\a", L"C:\\a\\b", false},
      {L"C:\\a\\b", L"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nofollow::IsSameOrInsideFolder(c.path, c.folder), c.inside)
        << testfiles::Narrow(c.path) << " in " << testfiles::Narrow(c.folder);
  }
}

}  // namespace
