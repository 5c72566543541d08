// "bootstrap.data.bin": the launcher's fixed-layout, 159-byte configuration record.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr uint64_t kBootstrapDataSize = 159;
constexpr size_t kDigestSize = 16;       // an MD5 digest
constexpr size_t kDigestSlots = 2;       // accepted digests of each kind
constexpr size_t kServiceNameField = 31; // at most 30 characters and a NUL
constexpr size_t kTextField = 16;        // project texts: at most 15 characters and a NUL

#pragma pack(push, 1)
struct BootstrapData {
  uint64_t size;                                   // must be 159
  char service_name[kServiceNameField];            // driver service and single-instance mutex
  uint64_t game_digest_count;                      // accepted game digests, counted from slot 0
  uint8_t game_digests[kDigestSlots][kDigestSize];
  uint64_t driver_digest_count;                    // accepted driver digests, counted from slot 0
  uint8_t driver_digests[kDigestSlots][kDigestSize];
  char project[kTextField];                        // "project" of info.json
  char first_party_project[kTextField];            // handed to the crash handler library
  int32_t first_party_platform;                    // 1 "kiva", 2 "steam"
  uint8_t engine_build;                            // 0 "debug" ... 4 "public_ship"
  uint8_t reserved[3];
};
#pragma pack(pop)

static_assert(sizeof(BootstrapData) == kBootstrapDataSize, "the record is exactly 159 bytes");
static_assert(offsetof(BootstrapData, service_name) == 8, "layout");
static_assert(offsetof(BootstrapData, game_digest_count) == 39, "layout");
static_assert(offsetof(BootstrapData, game_digests) == 47, "layout");
static_assert(offsetof(BootstrapData, driver_digest_count) == 79, "layout");
static_assert(offsetof(BootstrapData, driver_digests) == 87, "layout");
static_assert(offsetof(BootstrapData, project) == 119, "layout");
static_assert(offsetof(BootstrapData, first_party_project) == 135, "layout");
static_assert(offsetof(BootstrapData, first_party_platform) == 151, "layout");
static_assert(offsetof(BootstrapData, engine_build) == 155, "layout");
static_assert(offsetof(BootstrapData, reserved) == 156, "layout");

// Windows error recorded when a record is refused: the size field or the service name is wrong.
constexpr DWORD kInvalidConfigurationError = 1610;  // ERROR_BAD_CONFIGURATION
// Windows error recorded when the file holds fewer than 159 bytes.
constexpr DWORD kShortConfigurationError = 24;      // ERROR_BAD_LENGTH

// True when the loader accepts the record: its size field is 159 and the service name ends
// within its field. The configuration tool makes the same check through this function.
bool IsAcceptedBootstrapData(const BootstrapData& record);

// Why the loader's check refuses `record`, a constant text, or nullptr when it accepts the record.
const char* BootstrapDataRefusal(const BootstrapData& record);

// A text field as every reader of the record takes it: its bytes up to its NUL, or all of its
// kTextField bytes when it has none (cut at its length, never read past), terminated. The record
// is accepted either way; only the service name must end within its field.
struct FieldText {
  char text[kTextField + 1];
};
FieldText TextWithinField(const char (&field)[kTextField]);

// Windows error recorded when the opened file is not the one the caller takes: the launcher takes
// only the file in its own folder ("The file cannot be accessed by the system.").
constexpr DWORD kForeignConfigurationError = 1920;  // ERROR_CANT_ACCESS_FILE

// Reads the file `path` into `record` and checks it, logging the loader's lines (LogMessage). Returns true
// when the record is accepted; otherwise `error` holds the Windows error that the loader records.
// With `is_taken`, the opened file is first handed to it; when it says no, the open counts as
// failed with kForeignConfigurationError and nothing is read.
bool ReadBootstrapData(const wchar_t* path, BootstrapData& record, DWORD& error,
                       bool (*is_taken)(HANDLE file) = nullptr);
