#include "bootstrap_data.h"

#include <cwchar>

#include "failure.h"
#include "heap_block.h"
#include "launcher_folder.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "unique_handle.h"

BootstrapData bootstrap_data = {};

namespace {

// The record's text handed on by address: a terminated copy, since the field itself may have no NUL.
FieldText first_party_project_text = {};

constexpr wchar_t kConfigurationName[] = L"bootstrap.data.bin";
constexpr DWORD kPathCapacity = 32767;  // wide characters

// "bootstrap.data.bin" in the launcher's held folder as its final path, in `expected`
// (kPathCapacity characters); false when it cannot be told.
bool ExpectedConfigurationPath(wchar_t* expected) {
  if (!LauncherFolderFinalPath(expected, kPathCapacity)) return false;
  return pathtext::JoinInto(expected, kPathCapacity, expected, wcslen(expected), kConfigurationName,
                            wcslen(kConfigurationName));
}

// Told before the file is opened, with a buffer for the opened file's path, so that the file is
// held (without sharing) no longer than its one final-path query and its read take: other
// launchers starting at the same moment open it in turn.
const wchar_t* expected_configuration = nullptr;
wchar_t* opened_configuration = nullptr;

}  // namespace

bool IsLauncherFolderConfiguration(HANDLE file) {
  HeapBlock opened(opened_configuration == nullptr ? kPathCapacity * sizeof(wchar_t) : 1);
  HeapBlock computed(expected_configuration == nullptr ? kPathCapacity * sizeof(wchar_t) : 1);
  if (!opened || !computed) return false;
  const wchar_t* expected = expected_configuration;
  if (expected == nullptr) {
    if (!ExpectedConfigurationPath(computed.as<wchar_t>())) return false;
    expected = computed.as<wchar_t>();
  }
  wchar_t* path = opened_configuration != nullptr ? opened_configuration : opened.as<wchar_t>();
  // Where the opened file really lies, whatever the current directory or a link at its name says:
  // a link there, or a file of another folder, shows as another final path.
  return nofollow::FinalPathOf(file, path, kPathCapacity) && pathtext::EqualIgnoringCase(path, expected);
}

StepResult LoadBootstrapData() {
  DWORD error = 0;
  HeapBlock expected(kPathCapacity * sizeof(wchar_t));
  HeapBlock opened(kPathCapacity * sizeof(wchar_t));
  if (expected && opened && ExpectedConfigurationPath(expected.as<wchar_t>())) {
    expected_configuration = expected.as<wchar_t>();
    opened_configuration = opened.as<wchar_t>();
  }
  const bool loaded = ReadBootstrapData(kConfigurationName, bootstrap_data, error, IsLauncherFolderConfiguration);
  expected_configuration = nullptr;
  opened_configuration = nullptr;
  if (!loaded) return {kFailureGeneral, error};
  first_party_project_text = TextWithinField(bootstrap_data.first_party_project);
  return kStepSucceeded;
}

const char* FirstPartyProjectText() { return first_party_project_text.text; }
