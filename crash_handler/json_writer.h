// A small streaming JSON writer: one root object of keyed values, keyed arrays and (inside arrays)
// unkeyed objects, one element per line, no indentation. Misuse is logged, never fatal.
//
// The escape and conversion buffers are shared by every writer of the process: only one writer
// may write at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "crash_handler.h"

constexpr uint64_t kJsonDepthLimit = 10;      // nesting levels 0 to 9
constexpr size_t kJsonTextBufferSize = 4096;  // the escape and the conversion buffer

class JsonWriter {
 public:
  // Writes the file opened already (read and write access, emptied), which the writer then owns, in
  // text mode with commit-on-flush. INVALID_HANDLE_VALUE, with the open's error as the last error,
  // logs that error's errno text at level 3 and leaves it closed; every write is then a no-op.
  explicit JsonWriter(HANDLE opened);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  bool IsOpen() const;
  // Flushes and closes; logs at level 2 when containers are still open. Harmless when closed.
  void Close();

  void WriteRootBegin();
  void WriteRootEnd();
  void BeginArray(const char* key);
  void EndArray();
  void BeginObject();
  void EndObject();

  // A null key writes the bare value (an array element).
  void WriteBool(const char* key, bool value);
  void WriteInt32(const char* key, int32_t value);
  void WriteInt64(const char* key, int64_t value);
  void WriteUInt32(const char* key, uint32_t value);
  void WriteUInt64(const char* key, uint64_t value);
  void WriteFloat(const char* key, float value);
  void WriteString(const char* key, const char* text);  // escaped, at most 4095 bytes
  void WriteWString(const char* key, const wchar_t* text);  // as UTF-8, then as WriteString
  void WriteArchiveTarget(const char* key, CrashHandlerArchiveTarget value);
  void WritePriority(const char* key, CrashHandlerPriority value);

 private:
  bool CanWrite() const;
  void WriteSeparator();
  void WriteKey(const char* key);
  void EnterLevel();
  void LeaveLevel();

  FILE* file;
  bool levelHasElement[kJsonDepthLimit];
  uint64_t depth;
};

// Logs at level 3 "<text>: Errno error: <message of errno>" and resets errno to 0.
void ReportErrno(const char* text);

// The escaped form of `text` as the writer stores it (in the shared escape buffer).
const char* EscapeJsonText(const char* text);

// `text` as UTF-8 in the shared conversion buffer; a text whose UTF-8 form does not fit is cut
// at a character boundary within 4095 bytes.
const char* ConvertToUtf8(const wchar_t* text);
