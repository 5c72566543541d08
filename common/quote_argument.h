// One command-line argument written so that CommandLineToArgvW gives it back unchanged: a plain
// word stays as it is; otherwise the argument goes in double quotes, an embedded quote is escaped,
// and backslashes are doubled where a quote follows them. Shared by the helper programs and tests.
#pragma once

#include <string>

inline std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L'"';
}
