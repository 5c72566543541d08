#include "safe_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "no_follow_file.h"
#include "test_files.h"
#include "unix_links.h"

namespace {

class SafeFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testfiles::FreshFolderWithLinks();
    outside_ = testfiles::FreshFolderWithLinks(L"-outside");
    ASSERT_TRUE(testfiles::WriteAll(outside_ + L"\\secret.txt", "secret"));
  }

  std::wstring root_, outside_;
};

TEST_F(SafeFilesTest, AFolderIsVerifiedFromItsDriveDownAndCreatedWhereMissing) {
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_ + L"\\a\\b\\c", true, &folder)) << GetLastError();
  EXPECT_EQ(folder.path(), root_ + L"\\a\\b\\c");
  EXPECT_TRUE(testfiles::Exists(root_ + L"\\a\\b\\c"));
  EXPECT_FALSE(folder.final_path().empty());

  safefiles::Folder missing;
  EXPECT_FALSE(safefiles::OpenVerifiedFolder(root_ + L"\\none", false, &missing));
  EXPECT_FALSE(testfiles::Exists(root_ + L"\\none"));

  ASSERT_TRUE(testfiles::WriteAll(root_ + L"\\file", "x"));
  safefiles::Folder file;
  EXPECT_FALSE(safefiles::OpenVerifiedFolder(root_ + L"\\file\\below", true, &file));
}

// A held folder handed to another process comes back as the same held folder; a file does not.
TEST_F(SafeFilesTest, AHandedOverFolderHandleIsTakenOnlyAsAFolder) {
  safefiles::Folder parent;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_, false, &parent));
  safefiles::Folder made;
  ASSERT_TRUE(safefiles::CreateNewFolder(parent, L"report", &made));
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), made.handle(), GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  safefiles::Folder adopted;
  ASSERT_TRUE(safefiles::AdoptFolder(copy, root_ + L"\\report", &adopted)) << GetLastError();
  EXPECT_EQ(adopted.path(), root_ + L"\\report");
  EXPECT_EQ(adopted.final_path(), made.final_path());
  HANDLE file = safefiles::CreateNewFile(adopted, L"written.txt", GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  safefiles::Folder not_a_folder;
  EXPECT_FALSE(safefiles::AdoptFolder(file, root_ + L"\\report\\written.txt", &not_a_folder));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(not_a_folder.valid());
  EXPECT_TRUE(testfiles::Exists(root_ + L"\\report\\written.txt"));
}

TEST_F(SafeFilesTest, ALinkAnywhereOnTheWayRefusesTheFolder) {
  if (!testfiles::MakeUnixLink(outside_, root_ + L"\\link")) GTEST_SKIP() << "no Unix links here";
  for (const wchar_t* path : {L"\\link", L"\\link\\deeper"}) {
    safefiles::Folder folder;
    EXPECT_FALSE(safefiles::OpenVerifiedFolder(root_ + path, true, &folder)) << testfiles::Narrow(path);
    EXPECT_EQ(GetLastError(), nofollow::kLinkRefusedError) << testfiles::Narrow(path);
  }
  EXPECT_FALSE(testfiles::Exists(outside_ + L"\\deeper")) << "nothing is created behind the link";
}

TEST_F(SafeFilesTest, FilesAreCreatedNewInTheHeldFolderWhereverItWasMoved) {
  safefiles::Folder parent;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_, false, &parent));
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::CreateNewFolder(parent, L"report", &folder));
  safefiles::Folder again;
  EXPECT_FALSE(safefiles::CreateNewFolder(parent, L"report", &again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // An existing name, and a link at a name (dangling or not), are never written through.
  ASSERT_TRUE(testfiles::WriteAll(root_ + L"\\report\\taken.txt", "kept"));
  EXPECT_EQ(safefiles::CreateNewFile(folder, L"taken.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(testfiles::ReadAll(root_ + L"\\report\\taken.txt"), "kept");
  if (testfiles::MakeUnixLink(outside_ + L"\\secret.txt", root_ + L"\\report\\linked.txt") &&
      testfiles::MakeUnixLink(outside_ + L"\\new.txt", root_ + L"\\report\\dangling.txt")) {
    EXPECT_EQ(safefiles::CreateNewFile(folder, L"linked.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(safefiles::CreateNewFile(folder, L"dangling.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\secret.txt"), "secret");
    EXPECT_FALSE(testfiles::Exists(outside_ + L"\\new.txt"));
  }

  // The folder swapped for a link after it was made: files still go into the held folder.
  if (!testfiles::SwapFolderForLink(root_ + L"\\report", root_ + L"\\moved", outside_)) GTEST_SKIP() << "no Unix links";
  HANDLE file = safefiles::CreateNewFile(folder, L"manifest.json", GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "{}", 2, &written, nullptr));
  CloseHandle(file);
  EXPECT_EQ(testfiles::ReadAll(root_ + L"\\moved\\manifest.json"), "{}");
  EXPECT_FALSE(testfiles::Exists(outside_ + L"\\manifest.json"));
}

// A report's files are read only as themselves: a plain file with one link, in the held folder.
TEST_F(SafeFilesTest, FilesAreOpenedInTheHeldFolderOnlyAsPlainFilesWithOneLink) {
  safefiles::Folder folder;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_, false, &folder));
  ASSERT_TRUE(testfiles::WriteAll(root_ + L"\\plain.txt", "plain"));
  ASSERT_TRUE(CreateDirectoryW((root_ + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(CreateHardLinkW((root_ + L"\\second.txt").c_str(), (outside_ + L"\\secret.txt").c_str(), nullptr));
  const bool links = testfiles::MakeUnixLink(outside_ + L"\\secret.txt", root_ + L"\\linked.txt");
  const struct {
    const wchar_t* name;
    DWORD error;  // 0: opened
  } cases[] = {
      {L"plain.txt", 0},
      {L"second.txt", nofollow::kLinkRefusedError},
      {L"linked.txt", nofollow::kLinkRefusedError},
      {L"sub", ERROR_ACCESS_DENIED},
      {L"none.txt", ERROR_FILE_NOT_FOUND},
      {L"..\\plain.txt", ERROR_INVALID_NAME},
  };
  for (const auto& row : cases) {
    if (!links && std::wstring(row.name) == L"linked.txt") continue;
    SCOPED_TRACE(testfiles::Narrow(row.name));
    HANDLE file = safefiles::OpenFileIn(folder, row.name, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, row.error == 0);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    } else {
      EXPECT_EQ(GetLastError(), row.error);
    }
  }
}

// A held folder is moved by its handle, into a held folder, only while its name still leads to it.
TEST_F(SafeFilesTest, AHeldFolderMovesByItsHandleOnlyWhileItsNameLeadsToIt) {
  safefiles::Folder parent;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_, true, &parent));
  safefiles::Folder target;
  ASSERT_TRUE(safefiles::CreateNewFolder(parent, L"target", &target));
  ASSERT_TRUE(CreateDirectoryW((root_ + L"\\report").c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(root_ + L"\\report\\manifest.json", "{}"));
  safefiles::Folder report;
  ASSERT_TRUE(safefiles::OpenSubfolder(parent, L"report", DELETE, &report));
  ASSERT_TRUE(CreateDirectoryW((root_ + L"\\target\\taken").c_str(), nullptr));
  EXPECT_FALSE(safefiles::MoveFolder(&report, parent, L"report", target, L"taken"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(safefiles::MoveFolder(&report, parent, L"report", target, L"moved")) << GetLastError();
  EXPECT_EQ(testfiles::ReadAll(root_ + L"\\target\\moved\\manifest.json"), "{}");
  EXPECT_FALSE(testfiles::Exists(root_ + L"\\report"));
  EXPECT_EQ(report.path(), root_ + L"\\target\\moved");

  // Renamed behind the holder's back (a Unix rename under Wine) and a link put at its name: the
  // name leads elsewhere, and nothing moves.
  safefiles::Folder second;
  ASSERT_TRUE(CreateDirectoryW((root_ + L"\\second").c_str(), nullptr));
  ASSERT_TRUE(safefiles::OpenSubfolder(parent, L"second", DELETE, &second));
  if (!testfiles::SwapFolderForLink(root_ + L"\\second", root_ + L"\\aside", outside_)) GTEST_SKIP() << "no Unix links";
  EXPECT_FALSE(safefiles::MoveFolder(&second, parent, L"second", target, L"second"));
  EXPECT_EQ(GetLastError(), nofollow::kLinkRefusedError);
  EXPECT_TRUE(testfiles::Exists(outside_ + L"\\secret.txt"));
  EXPECT_FALSE(testfiles::Exists(root_ + L"\\target\\second"));
}

TEST_F(SafeFilesTest, CrashFilesAreTakenOnlyAsPlainFilesInsideTheTempFolder) {
  const std::wstring temp = root_ + L"\\temp";
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(temp + L"\\info.json", "{}"));
  ASSERT_TRUE(CreateHardLinkW((temp + L"\\hard.txt").c_str(), (outside_ + L"\\secret.txt").c_str(), nullptr));
  const bool links = testfiles::MakeUnixLink(outside_ + L"\\secret.txt", temp + L"\\file_link.txt") &&
                     testfiles::MakeUnixLink(outside_, temp + L"\\folder_link");
  safefiles::Folder verified;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(temp, false, &verified));

  const struct {
    std::wstring path;
    const char* refusal;  // null: taken
  } cases[] = {
      {temp + L"\\info.json", nullptr},
      {temp + L"\\sub\\..\\info.json", nullptr},
      {root_ + L"\\temp-outside.txt", safefiles::kRefusedOutsideTemp},
      {temp + L"\\..\\temp-outside.txt", safefiles::kRefusedOutsideTemp},  // its text leaves the folder
      {temp + L"\\hard.txt", safefiles::kRefusedHardLinks},
  };
  ASSERT_TRUE(testfiles::WriteAll(root_ + L"\\temp-outside.txt", "x"));
  for (const auto& c : cases) {
    const safefiles::SourceFile source = safefiles::OpenCrashFile(c.path, verified, true);
    const std::string name = testfiles::Narrow(c.path);
    if (c.refusal == nullptr) {
      EXPECT_NE(source.handle, INVALID_HANDLE_VALUE) << name;
      EXPECT_EQ(source.refusal, nullptr) << name;
    } else {
      EXPECT_STREQ(source.refusal, c.refusal) << name;
    }
    if (source.handle != INVALID_HANDLE_VALUE) CloseHandle(source.handle);
  }
  if (links) {
    for (const std::wstring& path : {temp + L"\\file_link.txt", temp + L"\\folder_link\\secret.txt"}) {
      const safefiles::SourceFile source = safefiles::OpenCrashFile(path, verified, true);
      EXPECT_EQ(source.handle, INVALID_HANDLE_VALUE) << testfiles::Narrow(path);
      EXPECT_NE(source.refusal, nullptr) << testfiles::Narrow(path);
    }
  }
  // A folder does not even open as a crash file.
  const safefiles::SourceFile folder = safefiles::OpenCrashFile(temp, verified, false);
  EXPECT_EQ(folder.handle, INVALID_HANDLE_VALUE);
  safefiles::Folder unverified;
  const safefiles::SourceFile source = safefiles::OpenCrashFile(temp + L"\\info.json", unverified, false);
  EXPECT_STREQ(source.refusal, safefiles::kRefusedTempUnverified);
  EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\secret.txt"), "secret");
}

TEST_F(SafeFilesTest, TreesAreRemovedByHandleAndLinksNeverFollowed) {
  const std::wstring tree = root_ + L"\\tree";
  ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((tree + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(tree + L"\\sub\\a.txt", "a"));
  ASSERT_TRUE(testfiles::WriteAll(tree + L"\\b.txt", "b"));
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  safefiles::Folder parent;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_, false, &parent));
  std::vector<safefiles::Entry> entries;
  ASSERT_TRUE(safefiles::ListFolder(parent, &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"tree");
  EXPECT_NE(entries[0].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_TRUE(safefiles::RemoveTree(parent, L"tree"));
  EXPECT_FALSE(testfiles::Exists(tree));

  if (!testfiles::MakeUnixLink(outside_, root_ + L"\\link")) GTEST_SKIP() << "no Unix links here";
  safefiles::RemoveTree(parent, L"link");
  EXPECT_EQ(testfiles::ReadAll(outside_ + L"\\secret.txt"), "secret");
}

// `levels` one-letter folders, each inside the one before, below `top` (made new), far beyond any
// path a Windows program may name: made by the host, as a same-user process can, in a moment.
bool MakeNestedTree(const std::wstring& top, int levels) {
  const std::string unix_top = testfiles::UnixPath(top);
  return !unix_top.empty() &&
         testfiles::RunUnixShell("python3 -c \"import os; os.mkdir('" + unix_top + "'); os.chdir('" + unix_top +
                                 "')\n[(os.mkdir('a'), os.chdir('a')) for _ in range(" + std::to_string(levels) + ")]\"");
}

// Wine's and the C++ library's removals recurse as deep as the tree: the host's rm does not.
void RemoveWithTheHostShell(const std::wstring& folder) {
  const std::string unix_folder = testfiles::UnixPath(folder);
  if (!unix_folder.empty()) testfiles::RunUnixShell("rm -rf '" + unix_folder + "'");
}

// An old report holding 16,000 nested folders: removing it neither exhausts the stack nor takes
// long, and it is left whole (false). So is a tree one level past the depth the removal goes to,
// whose every folder the system could still name: the bound, not a path too long, stops it. A tree
// at that very depth, and a shallower one, are removed.
TEST_F(SafeFilesTest, ADeeplyNestedTreeNeitherExhaustsTheStackNorStopsTheRemoval) {
  const int kLevelsBelowTheTop = static_cast<int>(safefiles::kMaxRemovedDepth) - 1;  // the top is one
  const struct {
    const wchar_t* name;
    int levels;  // below the tree's own top folder
    bool removed;
  } trees[] = {
      {L"deep", 16000, false},
      {L"past", kLevelsBelowTheTop + 1, false},
      {L"within", kLevelsBelowTheTop, true},
      {L"shallow", 20, true},
  };
  safefiles::Folder parent;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(root_, false, &parent));
  for (const auto& tree : trees) {
    SCOPED_TRACE(testfiles::Narrow(tree.name));
    const std::wstring top = root_ + L"\\" + tree.name;
    RemoveWithTheHostShell(top);
    ASSERT_TRUE(MakeNestedTree(top, tree.levels));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(safefiles::RemoveTree(parent, tree.name), tree.removed) << GetLastError();
    if (!tree.removed) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    }
    EXPECT_EQ(testfiles::Exists(top), !tree.removed);
  }
  parent.Close();
  for (const auto& tree : trees) RemoveWithTheHostShell(root_ + L"\\" + tree.name);
}

}  // namespace
