#include "json_writer.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "enum_names.h"
#include "json_escape.h"
#include "library_state.h"
#include "no_follow_file.h"

namespace {

char escape_buffer[kJsonTextBufferSize];
char conversion_buffer[kJsonTextBufferSize];

constexpr size_t kEscapeLetterLimit = 4093;  // a backslash stored at a later index gets no letter
constexpr size_t kMaxJsonTextLength = kJsonTextBufferSize - 1;
constexpr size_t kErrnoTextCapacity = 256;

// Write and read, created or emptied, text mode (line feeds reach the file as CR LF),
// commit-on-flush ("c", a Microsoft runtime mode letter: a flush forces the data to the disk).
constexpr wchar_t kOpenMode[] = L"w+tc";

// UTF-8 length of the code point starting at text[0]; `units` receives 1 or 2 (a surrogate pair).
size_t Utf8Length(const wchar_t* text, size_t* units) {
  const unsigned value = static_cast<unsigned>(text[0]);
  *units = 1;
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value >= 0xD800 && value <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    *units = 2;
    return 4;
  }
  return 3;  // a lone surrogate is converted to U+FFFD, also three bytes
}

}  // namespace

namespace {

// The C runtime's number for the Windows error of a failed open, so that its text is logged as a
// failed fopen would log it.
int ErrnoOfOpenError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case nofollow::kLinkRefusedError:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EINVAL;
  }
}

// The stream of `file`, opened for reading and writing and emptied as fopen's "w+" does; null with
// errno set when there is no file.
FILE* StreamOf(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) {
    errno = ErrnoOfOpenError(GetLastError());
    return nullptr;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_TEXT);
  if (descriptor == -1) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _wfdopen(descriptor, kOpenMode);
  if (stream == nullptr) _close(descriptor);
  return stream;
}

}  // namespace

void ReportErrno(const char* text) {
  char message[kErrnoTextCapacity] = {};
  strerror_s(message, sizeof message, errno);
  errno = 0;
  LogError("%hs: Errno error: %hs\n", text, message);
}

const char* EscapeJsonText(const char* text) {
  size_t index = 0;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text);
       *byte != 0 && index < kJsonTextBufferSize; ++byte) {
    const char letter = JsonEscapeLetter(*byte);
    if (letter != 0) {
      escape_buffer[index++] = '\\';
      if (index > kEscapeLetterLimit) break;
      escape_buffer[index++] = letter;
    } else if (*byte >= 0x20) {
      escape_buffer[index++] = static_cast<char>(*byte);
    }
    // other control characters are dropped
  }
  if (index > kMaxJsonTextLength) index = kMaxJsonTextLength;
  escape_buffer[index] = '\0';

  // An odd run of closing backslashes means the last one lost its escape letter to the cut.
  size_t backslashes = 0;
  while (backslashes < index && escape_buffer[index - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) escape_buffer[index - 1] = '\0';
  return escape_buffer;
}

const char* ConvertToUtf8(const wchar_t* text) {
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, conversion_buffer, static_cast<int>(kJsonTextBufferSize),
                          nullptr, nullptr) > 0) {
    return conversion_buffer;
  }
  // Too long: keep the longest run of whole characters that fits in 4095 bytes.
  size_t units = 0;
  size_t bytes = 0;
  while (text[units] != L'\0') {
    size_t step = 0;
    const size_t length = Utf8Length(text + units, &step);
    if (bytes + length > kMaxJsonTextLength) break;
    bytes += length;
    units += step;
  }
  const int written = units == 0 ? 0
                                 : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), conversion_buffer,
                                                       static_cast<int>(kMaxJsonTextLength), nullptr, nullptr);
  conversion_buffer[written > 0 ? written : 0] = '\0';
  return conversion_buffer;
}

JsonWriter::JsonWriter(HANDLE opened) : file(nullptr), levelHasElement{}, depth(0) {
  file = StreamOf(opened);
  if (file == nullptr) ReportErrno("JsonWriter::JsonWriter");
  levelHasElement[0] = false;
}

JsonWriter::~JsonWriter() { Close(); }

bool JsonWriter::IsOpen() const { return file != nullptr; }

void JsonWriter::Close() {
  if (file == nullptr) return;
  if (depth != 0) {
    LogWarning(
        "Closing the file with a depth actual to %u instead of 0. It means that an array or an object is "
        "ill-formatted and will break the json parsing.\n",
        static_cast<unsigned>(depth));
  }
  fflush(file);
  fclose(file);
  file = nullptr;
}

bool JsonWriter::CanWrite() const { return file != nullptr && depth < kJsonDepthLimit; }

void JsonWriter::WriteSeparator() {
  fputs(levelHasElement[depth] ? ",\n" : "\n", file);
  levelHasElement[depth] = true;
}

void JsonWriter::WriteKey(const char* key) {
  if (key != nullptr) fprintf(file, "\"%s\": ", key);
}

void JsonWriter::EnterLevel() {
  if (depth + 1 >= kJsonDepthLimit) {
    LogError(
        "Json: Limit of %u depth levels has been reached. Following values won't be written as long as the "
        "depth will be too high.\n",
        static_cast<unsigned>(kJsonDepthLimit));
    return;
  }
  ++depth;
  levelHasElement[depth] = false;
}

void JsonWriter::LeaveLevel() {
  if (depth == 0) {
    LogError("Json: Impossible to decrement the depth level as it is already at 0.\n");
    return;
  }
  --depth;
}

void JsonWriter::WriteRootBegin() {
  if (CanWrite()) fputs("{", file);
}

void JsonWriter::WriteRootEnd() {
  if (CanWrite()) fputs("\n}\n", file);
}

void JsonWriter::BeginArray(const char* key) {
  if (!CanWrite()) return;
  WriteSeparator();
  fprintf(file, "\"%s\": [", key);
  EnterLevel();
}

void JsonWriter::EndArray() {
  if (!CanWrite()) return;
  fputs("]", file);
  LeaveLevel();
}

void JsonWriter::BeginObject() {
  if (!CanWrite()) return;
  WriteSeparator();
  fputs("{", file);
  EnterLevel();
}

void JsonWriter::EndObject() {
  if (!CanWrite()) return;
  fputs("}", file);
  LeaveLevel();
}

void JsonWriter::WriteBool(const char* key, bool value) {
  if (!CanWrite()) return;
  WriteSeparator();
  WriteKey(key);
  fputs(value ? "true" : "false", file);
}

void JsonWriter::WriteInt32(const char* key, int32_t value) {
  if (!CanWrite()) return;
  WriteSeparator();
  WriteKey(key);
  fprintf(file, "%i", static_cast<int>(value));
}

void JsonWriter::WriteInt64(const char* key, int64_t value) {
  if (!CanWrite()) return;
  WriteSeparator();
  WriteKey(key);
  fprintf(file, "%lli", static_cast<long long>(value));
}

void JsonWriter::WriteUInt32(const char* key, uint32_t value) {
  if (!CanWrite()) return;
  WriteSeparator();
  WriteKey(key);
  fprintf(file, "%u", static_cast<unsigned>(value));
}

void JsonWriter::WriteUInt64(const char* key, uint64_t value) {
  if (!CanWrite()) return;
  WriteSeparator();
  WriteKey(key);
  fprintf(file, "%llu", static_cast<unsigned long long>(value));
}

void JsonWriter::WriteFloat(const char* key, float value) {
  if (!CanWrite()) return;
  WriteSeparator();
  WriteKey(key);
  fprintf(file, "%f", static_cast<double>(value));
}

void JsonWriter::WriteString(const char* key, const char* text) {
  if (!CanWrite()) return;
  const char* escaped = EscapeJsonText(text != nullptr ? text : "");
  WriteSeparator();
  WriteKey(key);
  fprintf(file, "\"%s\"", escaped);
}

void JsonWriter::WriteWString(const char* key, const wchar_t* text) {
  if (!CanWrite()) return;
  WriteString(key, ConvertToUtf8(text != nullptr ? text : L""));
}

void JsonWriter::WriteArchiveTarget(const char* key, CrashHandlerArchiveTarget value) {
  WriteString(key, GetArchiveTargetName(value));
}

void JsonWriter::WritePriority(const char* key, CrashHandlerPriority value) {
  WriteString(key, GetPriorityName(value));
}
