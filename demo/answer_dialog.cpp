// Answers the crash dialog in the demo as a tester would: waits for the dialog titled TITLE, types
// COMMENT into it, saves a picture of it as a 24-bit BMP (the demo turns it into the README's PNG),
// prints what it says, and presses "Send".
//
//   answer_dialog.exe <title> <comment> <picture.bmp>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crash_dialog_ids.h"

namespace {

constexpr DWORD kWaitMs = 60000;  // the reporter shows it within a second or two

std::wstring ItemText(HWND dialog, int id) {
  wchar_t text[2048] = {};
  GetDlgItemTextW(dialog, id, text, 2048);
  return text;
}

// The window's pixels as they are on the screen, bottom row first, as a BMP file wants them.
bool SavePicture(HWND window, const wchar_t* path) {
  RECT rect = {};
  GetWindowRect(window, &rect);
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool saved = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + row * static_cast<DWORD>(height);
    HANDLE out = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      saved = WriteFile(out, &file, sizeof file, &written, nullptr) &&
              WriteFile(out, &info.bmiHeader, sizeof info.bmiHeader, &written, nullptr) &&
              WriteFile(out, bits, row * static_cast<DWORD>(height), &written, nullptr);
      CloseHandle(out);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return saved;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  if (count != 4) {
    fwprintf(stderr, L"usage: answer_dialog.exe <title> <comment> <picture.bmp>\n");
    return 2;
  }
  HWND dialog = nullptr;
  const ULONGLONG start = GetTickCount64();
  while ((dialog = FindWindowW(L"#32770", arguments[1])) == nullptr && GetTickCount64() - start < kWaitMs) Sleep(100);
  if (dialog == nullptr) {
    fwprintf(stderr, L"no dialog titled \"%ls\" appeared\n", arguments[1]);
    return 1;
  }
  SetDlgItemTextW(dialog, IDC_COMMENT, arguments[2]);
  Sleep(500);  // the typed text painted before the picture is taken
  const bool saved = SavePicture(dialog, arguments[3]);
  // The demo's output is UTF-8.
  auto print = [](const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::vector<char> utf8(static_cast<size_t>(length > 0 ? length : 1));
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), length, nullptr, nullptr);
    printf("%s\n", utf8.data());
  };
  print(L"title:    " + std::wstring(arguments[1]));
  print(L"headline: " + ItemText(dialog, IDC_HEADLINE));
  print(L"details:  " + ItemText(dialog, IDC_DETAILS));
  print(L"folder:   " + ItemText(dialog, IDC_FOLDER));
  print(L"comment:  " + ItemText(dialog, IDC_COMMENT));
  print(L"countdown: " + ItemText(dialog, IDC_COUNTDOWN));
  SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  print(L"pressed:  Send");
  return saved ? 0 : 3;
}
