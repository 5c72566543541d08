// Shared by the commands of bootstrapdata.exe: exit codes, UTF-8 output, the texts and names of
// the record's fields, and the loader's log lines caught in place of "bootstrapper.log".
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bootstrap_record.h"
#include "enumeration_names.h"

// Exit codes of create and show; verify exits with the launcher's failure codes instead.
constexpr int kExitAccepted = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// Output is UTF-8 with "\n" line ends on both streams; call once before any output.
void SetUpOutput();
void Print(const char* format, ...);       // to stdout
void PrintError(const char* format, ...);  // to stderr, after "bootstrapdata: "

std::string Utf8(const std::wstring& text);
// The full path of `path`, or `path` itself when the system gives none.
std::wstring FullPath(const std::wstring& path);

// Writes `bytes` to a temporary file in the destination's folder, flushes it, lets `check` (when
// given) read the temporary file, and moves it over the destination in one step. On any failure
// the temporary is removed, the destination is as it was, and the reason is printed after
// "`command`: ". Prints "wrote: <path>" when written.
bool WriteWhole(const char* command, const std::wstring& destination, const std::string& bytes,
                const std::function<bool(const std::wstring& temporary)>& check = nullptr);

std::string HexDigest(const uint8_t* digest);  // 32 upper-case hexadecimal digits
bool IsHexDigits(const std::wstring& text);    // non-empty and hexadecimal digits only
// Reads 32 hexadecimal digits, either case, into 16 bytes. False for any other text.
bool ParseHexDigest(const std::wstring& text, uint8_t* digest_out);

// The two enumerations the record carries, by the crash handler library's names
// (EngineBuildName, FirstPartyName): a name of the table or a decimal number from 0 to 255.
// False for anything else.
bool ParseEngineBuild(const std::wstring& text, uint8_t& value_out);
bool ParseFirstParty(const std::wstring& text, int32_t& value_out);

// A text field as the launcher reads it: up to its first NUL, or the whole width without one.
std::string FieldText(const char* field, size_t width);
bool FieldEnds(const char* field, size_t width);  // a NUL within the width
std::string QuotedText(const std::string& bytes);  // "..." with \" \\ and \xNN for other bytes
std::string JsonText(const std::string& bytes);    // a JSON string; other bytes as \u00NN

// Catches the lines that launcher_core logs while it lives (the loader's, HashFile's) in a pipe
// of its own, large enough for the few lines of one command. Without a pipe nothing is caught.
class LoaderLines {
 public:
  LoaderLines();
  ~LoaderLines();
  LoaderLines(const LoaderLines&) = delete;
  LoaderLines& operator=(const LoaderLines&) = delete;

  // Ends the catch and returns the messages, each without the log's "[pid] date time: " prefix
  // and without its line feed, joined by "\n".
  std::string Take();

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};
