// System DLLs from the system folder only: a DLL that lies in the program's folder alone is never
// found by name, neither by LoadSystemLibrary nor, once the search is restricted, by LoadLibraryW.
// build/bin holds planted_library.dll beside this test program; the system folder has none.
#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include "system_library.h"

namespace {

constexpr wchar_t kBesideTheProgram[] = L"planted_library.dll";

TEST(SystemLibraryTest, LoadsAFileOfTheSystemFolder) {
  EXPECT_NE(LoadSystemLibrary(L"bcrypt.dll"), nullptr) << GetLastError();
}

TEST(SystemLibraryTest, NeverTakesAFileFromTheProgramsFolder) {
  SetLastError(0);
  EXPECT_EQ(LoadSystemLibrary(kBesideTheProgram), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// The two cases below run in processes of their own (one ctest case each): the restriction is
// process-wide and cannot be undone.
TEST(DllSearchRestrictionTest, WithoutItThePlainSearchFindsTheProgramsFolder) {
  HMODULE module = LoadLibraryW(kBesideTheProgram);
  EXPECT_NE(module, nullptr) << GetLastError();
  if (module != nullptr) FreeLibrary(module);
}

TEST(DllSearchRestrictionTest, WithItThePlainSearchLeavesTheProgramsFolderOut) {
  ASSERT_TRUE(RestrictDllSearchToSystemFolder()) << GetLastError();
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(kBesideTheProgram), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // The system folder still serves a plain load.
  EXPECT_NE(LoadLibraryW(L"dbghelp.dll"), nullptr) << GetLastError();
}

struct CompleteTable {
  decltype(&::BCryptHashData) BCryptHashData = nullptr;
};
bool ResolveComplete(HMODULE module, CompleteTable* table) {
  return ResolveSystemFunctions(module, "BCryptHashData", &table->BCryptHashData);
}

struct IncompleteTable {
  decltype(&::BCryptHashData) BCryptHashData = nullptr;
  decltype(&::BCryptHashData) Missing = nullptr;
};
bool ResolveIncomplete(HMODULE module, IncompleteTable* table) {
  return ResolveSystemFunctions(module, "BCryptHashData", &table->BCryptHashData, "NoSuchExportHere", &table->Missing);
}

TEST(SystemFunctionsTest, ResolvesTheTableOnceAndKeepsIt) {
  const CompleteTable* first = LoadSystemFunctions<CompleteTable, ResolveComplete>(L"bcrypt.dll");
  ASSERT_NE(first, nullptr) << GetLastError();
  EXPECT_NE(first->BCryptHashData, nullptr);
  EXPECT_EQ((LoadSystemFunctions<CompleteTable, ResolveComplete>(L"bcrypt.dll")), first);
}

TEST(SystemFunctionsTest, AMissingFunctionFailsEveryCallWithItsError) {
  for (int call = 0; call < 2; ++call) {
    SetLastError(0);
    EXPECT_EQ((LoadSystemFunctions<IncompleteTable, ResolveIncomplete>(L"bcrypt.dll")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << "call " << call;
  }
}

}  // namespace
