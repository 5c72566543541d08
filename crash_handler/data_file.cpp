#include "data_file.h"

#include <cwchar>

#include "folders.h"
#include "json_writer.h"
#include "library_state.h"

namespace {

using DataType = CrashHandlerDataType;

bool IsKeyOfType(CrashHandlerDataKey key, DataType type) {
  const auto id = static_cast<uint16_t>(key);
  if (id >= kCrashDataKeyCount) {
    LogError("The crash data key id %u doesn't exist.\n", static_cast<unsigned>(id));
    return false;
  }
  if (kCrashDataKeys[id].type != type) {
    LogError("The type of [%hs] doesn't correspond to its definition\n", kCrashDataKeys[id].name);
    return false;
  }
  return true;
}

void WriteKey(JsonWriter& writer, const CrashDataKeyDef& row, const CrashDataSlot& slot) {
  switch (slot.tag) {
    case DataType::Bool: writer.WriteBool(row.name, slot.value.bool_value); break;
    case DataType::Int32: writer.WriteInt32(row.name, slot.value.int32_value); break;
    case DataType::Int64: writer.WriteInt64(row.name, slot.value.int64_value); break;
    case DataType::UInt32: writer.WriteUInt32(row.name, slot.value.uint32_value); break;
    case DataType::UInt64: writer.WriteUInt64(row.name, slot.value.uint64_value); break;
    case DataType::Float: writer.WriteFloat(row.name, slot.value.float_value); break;
    case DataType::String: writer.WriteString(row.name, slot.value.text); break;
    case DataType::WString: writer.WriteWString(row.name, slot.value.wide_text); break;
    case DataType::ArchiveTarget:
      writer.WriteArchiveTarget(row.name, static_cast<CrashHandlerArchiveTarget>(slot.value.enum_value));
      break;
    case DataType::Priority:
      writer.WritePriority(row.name, static_cast<CrashHandlerPriority>(slot.value.enum_value));
      break;
    default: break;
  }
}

}  // namespace

const CrashDataKeyDef kCrashDataKeys[kCrashDataKeyCount] = {
    {0, "build_machine", DataType::String},
    {1, "error_message", DataType::WString},
    {2, "vo_title_id", DataType::UInt32},
    {3, "vo_env_name", DataType::String},
    {4, "vo_upload_url", DataType::String},
    {5, "user_id", DataType::UInt64},
    {6, "pax_id", DataType::UInt64},
    {7, "telem_throttle", DataType::Float},
    {8, "procstats_gen", DataType::Bool},
    {9, "screen_capture", DataType::Bool},
    {10, "window", DataType::UInt64},
    {11, "popup_exception_message", DataType::WString},
    {12, "scan_repair_button", DataType::Bool},
    {13, "old_crashes_reupload", DataType::Bool},
    {14, "session_id", DataType::UInt64},
    {15, "exec_run", DataType::Bool},
    {16, "session_start", DataType::Bool},
    {17, "runtime", DataType::UInt64},
    {18, "crash_signature", DataType::String},
    {19, "gamemode", DataType::String},
    {20, "sys_error", DataType::UInt32},
    {21, "exception_code", DataType::UInt64},
    {22, "dcontext_project", DataType::String},
    {23, "dcontext_gamemode", DataType::String},
    {24, "dcontext_producer", DataType::String},
};

CrashDataSlot crash_data_slots[kCrashDataKeyCount];
CrashHandlerCrashFile crash_files[kCrashFileCapacity];
uint64_t crash_file_count = 0;

bool CrashHandler_AddCrashFile(const CrashHandlerCrashFile* crashFile) {
  if (crashFile == nullptr) {
    LogError("The given crashFile parameter can't be equal to nullptr.\n");
    return false;
  }
  if (crash_file_count >= kCrashFileCapacity) {
    // The zip name is read within its 64-byte field even when the caller left it unterminated.
    LogError("Archive file: Maximum number of files reached (%u). Can't add '%.64hs' to the crash files\n",
             static_cast<unsigned>(kCrashFileCapacity), crashFile->zipname);
    return false;
  }
  CrashHandlerCrashFile& stored = crash_files[crash_file_count++];
  stored = *crashFile;
  // Terminate the texts inside their fields, so that writing them never reads past the record.
  stored.zipname[sizeof stored.zipname - 1] = '\0';
  stored.fullpath[sizeof stored.fullpath / sizeof stored.fullpath[0] - 1] = L'\0';
  return true;
}

bool WriteDataFile() {
  // Made through the run folder's held handle; the path is what the reporter is told.
  JsonWriter writer(OpenTempFile(kDataFileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
  if (!writer.IsOpen()) {
    LogWarning("Failed to create the file [%ls].\n", GetDataFilePath());
    return false;
  }
  writer.WriteRootBegin();
  for (size_t id = 0; id < kCrashDataKeyCount; ++id) {
    const CrashDataKeyDef& row = kCrashDataKeys[id];
    const CrashDataSlot& slot = crash_data_slots[id];
    if (slot.tag != DataType::None && slot.tag != row.type) {
      LogError("The type of [%hs] doesn't correspond to its definition\n", row.name);
    } else if (slot.tag == DataType::None) {
      LogInfo("The key [%hs] hasn't been initialized by the engine.\n", row.name);
    } else {
      WriteKey(writer, row, slot);
    }
  }
  writer.BeginArray("crashfiles");
  for (uint64_t i = 0; i < crash_file_count; ++i) {
    const CrashHandlerCrashFile& file = crash_files[i];
    writer.BeginObject();
    writer.WriteString("zipname", file.zipname);
    writer.WriteWString("fullpath", file.fullpath);
    writer.WriteBool("mark_delete", file.mark_delete);
    writer.WriteArchiveTarget("archive_target", file.archive_target);
    writer.WritePriority("priority", file.priority);
    writer.EndObject();
  }
  writer.EndArray();
  writer.WriteRootEnd();
  writer.Close();
  return true;
}

bool CrashHandler_SetDataBool(CrashHandlerDataKey key, bool value) {
  if (!IsKeyOfType(key, DataType::Bool)) return false;
  CrashDataSlot& slot = crash_data_slots[static_cast<uint16_t>(key)];
  slot.value.bool_value = value;
  slot.tag = DataType::Bool;
  return true;
}

bool CrashHandler_SetDataUInt32(CrashHandlerDataKey key, uint32_t value) {
  if (!IsKeyOfType(key, DataType::UInt32)) return false;
  CrashDataSlot& slot = crash_data_slots[static_cast<uint16_t>(key)];
  slot.value.uint32_value = value;
  slot.tag = DataType::UInt32;
  return true;
}

bool CrashHandler_SetDataUInt64(CrashHandlerDataKey key, uint64_t value) {
  if (!IsKeyOfType(key, DataType::UInt64)) return false;
  CrashDataSlot& slot = crash_data_slots[static_cast<uint16_t>(key)];
  slot.value.uint64_value = value;
  slot.tag = DataType::UInt64;
  return true;
}

bool CrashHandler_SetDataFloat(CrashHandlerDataKey key, float value) {
  if (!IsKeyOfType(key, DataType::Float)) return false;
  CrashDataSlot& slot = crash_data_slots[static_cast<uint16_t>(key)];
  slot.value.float_value = value;
  slot.tag = DataType::Float;
  return true;
}

bool CrashHandler_SetDataString(CrashHandlerDataKey key, const char* text) {
  if (!IsKeyOfType(key, DataType::String)) return false;
  CrashDataSlot& slot = crash_data_slots[static_cast<uint16_t>(key)];
  const char* source = text != nullptr ? text : "";
  size_t length = 0;
  for (; source[length] != '\0' && length + 1 < sizeof slot.value.text; ++length) slot.value.text[length] = source[length];
  slot.value.text[length] = '\0';
  slot.tag = DataType::String;
  return true;
}

bool CrashHandler_SetDataWString(CrashHandlerDataKey key, const wchar_t* text) {
  if (!IsKeyOfType(key, DataType::WString)) return false;
  CrashDataSlot& slot = crash_data_slots[static_cast<uint16_t>(key)];
  const wchar_t* source = text != nullptr ? text : L"";
  constexpr size_t capacity = sizeof slot.value.wide_text / sizeof slot.value.wide_text[0];
  size_t length = 0;
  for (; source[length] != L'\0' && length + 1 < capacity; ++length) slot.value.wide_text[length] = source[length];
  slot.value.wide_text[length] = L'\0';
  slot.tag = DataType::WString;
  return true;
}
