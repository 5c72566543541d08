// The crash data file "datafile.json": the values of 25 typed crash data keys and the list of
// files the reporter attaches to the crash report. Slots and list live for the whole process;
// no lock guards them (the host serialises its calls).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash_handler.h"

constexpr size_t kCrashDataKeyCount = 25;
constexpr size_t kCrashFileCapacity = 25;
constexpr size_t kCrashDataValueSize = 8192;

// The type tag of a stored key value; selects the JsonWriter operation that writes it.
enum class CrashHandlerDataType : uint8_t {
  None = 0,  // not set
  Bool = 1,
  Int32 = 2,
  Int64 = 3,
  UInt32 = 4,
  UInt64 = 5,
  Float = 6,
  String = 7,
  WString = 8,
  ArchiveTarget = 9,
  Priority = 10,
};

struct CrashDataKeyDef {
  uint16_t id;  // equal to the row's position
  char name[64];
  CrashHandlerDataType type;
};

struct CrashDataSlot {
  CrashHandlerDataType tag;  // None until the key is set
  union {
    bool bool_value;
    int32_t int32_value;
    int64_t int64_value;
    uint32_t uint32_value;
    uint64_t uint64_value;
    float float_value;
    uint8_t enum_value;
    char text[kCrashDataValueSize];
    wchar_t wide_text[kCrashDataValueSize / sizeof(wchar_t)];
  } value;
};

extern const CrashDataKeyDef kCrashDataKeys[kCrashDataKeyCount];
extern CrashDataSlot crash_data_slots[kCrashDataKeyCount];

extern CrashHandlerCrashFile crash_files[kCrashFileCapacity];
extern uint64_t crash_file_count;

// Writes the keys that are set and the "crashfiles" array to the data file path, replacing the
// file. False (logged at level 2 after the writer's own line) when the file cannot be created.
bool WriteDataFile();
