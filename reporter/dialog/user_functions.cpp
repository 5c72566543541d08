#include "dialog/user_functions.h"

#include "system_library.h"

namespace {

bool Resolve(HMODULE module, UserFunctions* f) {
  return ResolveSystemFunctions(module,
                                "DialogBoxParamW", &f->DialogBoxParamW,
                                "EndDialog", &f->EndDialog,
                                "GetDlgItem", &f->GetDlgItem,
                                "SetDlgItemTextW", &f->SetDlgItemTextW,
                                "SetWindowTextW", &f->SetWindowTextW,
                                "GetWindowTextW", &f->GetWindowTextW,
                                "GetWindowTextLengthW", &f->GetWindowTextLengthW,
                                "SendMessageW", &f->SendMessageW,
                                "ShowWindow", &f->ShowWindow,
                                "SetTimer", &f->SetTimer,
                                "KillTimer", &f->KillTimer,
                                "SetForegroundWindow", &f->SetForegroundWindow,
                                "OpenClipboard", &f->OpenClipboard,
                                "EmptyClipboard", &f->EmptyClipboard,
                                "SetClipboardData", &f->SetClipboardData,
                                "CloseClipboard", &f->CloseClipboard,
                                "SetProcessDPIAware", &f->SetProcessDPIAware);
}

}  // namespace

const UserFunctions* User32() { return LoadSystemFunctions<UserFunctions, Resolve>(L"user32.dll"); }
