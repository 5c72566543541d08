// The user32.dll functions the crash dialog uses. user32 is a KnownDLL, but loading it starts the
// window system's font machinery in the process (about 30 ms under Wine); the dialog does not make
// every reporter pay for that, so it is loaded at the dialog, never imported (winhttp.dll, and on
// Windows 7 shell32.dll, still bring it in where they are loaded).
#pragma once

#include <windows.h>

struct UserFunctions {
  decltype(&::DialogBoxParamW) DialogBoxParamW = nullptr;
  decltype(&::EndDialog) EndDialog = nullptr;
  decltype(&::GetDlgItem) GetDlgItem = nullptr;
  decltype(&::SetDlgItemTextW) SetDlgItemTextW = nullptr;
  decltype(&::SetWindowTextW) SetWindowTextW = nullptr;
  decltype(&::GetWindowTextW) GetWindowTextW = nullptr;
  decltype(&::GetWindowTextLengthW) GetWindowTextLengthW = nullptr;
  decltype(&::SendMessageW) SendMessageW = nullptr;
  decltype(&::ShowWindow) ShowWindow = nullptr;
  decltype(&::SetTimer) SetTimer = nullptr;
  decltype(&::KillTimer) KillTimer = nullptr;
  decltype(&::SetForegroundWindow) SetForegroundWindow = nullptr;
  decltype(&::OpenClipboard) OpenClipboard = nullptr;
  decltype(&::EmptyClipboard) EmptyClipboard = nullptr;
  decltype(&::SetClipboardData) SetClipboardData = nullptr;
  decltype(&::CloseClipboard) CloseClipboard = nullptr;
  decltype(&::SetProcessDPIAware) SetProcessDPIAware = nullptr;
};

// The functions, loaded at the first call and kept for the process. Null when user32.dll or one of
// them cannot be had, with the last error of that first load.
const UserFunctions* User32();
