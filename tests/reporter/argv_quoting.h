// Quoting of one command-line argument by the rules CommandLineToArgvW reads: the argument in double
// quotes, an embedded double quote after a backslash, and backslashes doubled where a quote follows.
// Unlike QuoteArgument (common/quote_argument.h) it quotes every argument, a plain word too.
#pragma once

#include <string>

inline std::wstring QuoteArgumentAlways(const std::wstring& text) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}
