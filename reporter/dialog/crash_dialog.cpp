#include "dialog/crash_dialog.h"

#include <cstdio>
#include <cstring>

#include "crash_dialog_ids.h"
#include "dialog/user_functions.h"
#include "failure_codes.h"
#include "quote_argument.h"

namespace {

constexpr UINT_PTR kCountdownTimer = 1;

// The one dialog of the process while it is shown.
struct DialogState {
  const UserFunctions* user = nullptr;
  const CrashDialogFacts* facts = nullptr;
  uint32_t seconds_left = 0;
  CrashDialogResult result;
} dialog;

const wchar_t* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return L"access violation";
    case EXCEPTION_STACK_OVERFLOW: return L"stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return L"illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return L"integer division by zero";
    case EXCEPTION_BREAKPOINT: return L"breakpoint";
    case EXCEPTION_IN_PAGE_ERROR: return L"in-page error";
    case 0xC0000374: return L"heap corruption";
    case 0xC0000409: return L"stack buffer overrun";
    default: return nullptr;
  }
}

std::wstring Hex(uint64_t value, int digits) {
  wchar_t text[24];
  std::swprintf(text, 24, L"0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::wstring Countdown() {
  wchar_t text[160];
  const unsigned minutes = dialog.seconds_left / 60, seconds = dialog.seconds_left % 60;
  std::swprintf(text, 160,
                dialog.facts->to_be_sent ? L"Without an answer this closes in %u:%02u and the report is sent."
                                         : L"This closes on its own in %u:%02u.",
                minutes, seconds);
  return text;
}

std::wstring ItemText(HWND window, int id) {
  HWND item = dialog.user->GetDlgItem(window, id);
  const int length = item == nullptr ? 0 : dialog.user->GetWindowTextLengthW(item);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(dialog.user->GetWindowTextW(item, &text[0], length + 1)));
  return text;
}

// The box's limit holds only for what is typed or pasted: text set from outside (WM_SETTEXT, which
// any process on the desktop can send) passes it, so the cap is applied to what is read.
void Finish(HWND window, DialogAnswer answer) {
  dialog.user->KillTimer(window, kCountdownTimer);
  dialog.result.answer = answer;
  dialog.result.comment = CommentWithinTheCap(ItemText(window, IDC_COMMENT));
  dialog.user->EndDialog(window, 1);
}

// Explorer from the Windows folder, shown the report folder; it opens in the player's own shell.
void OpenFolder() {
  wchar_t windows[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const std::wstring explorer = std::wstring(windows) + L"\\explorer.exe";
  std::wstring line = L"explorer.exe " + QuoteArgument(dialog.facts->report_folder);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(explorer.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

void CopyPath(HWND window) {
  const std::wstring& path = dialog.facts->report_folder;
  const size_t bytes = (path.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (block == nullptr) return;
  void* at = GlobalLock(block);
  if (at != nullptr) std::memcpy(at, path.c_str(), bytes);
  GlobalUnlock(block);
  if (at == nullptr || !dialog.user->OpenClipboard(window)) {
    GlobalFree(block);
    return;
  }
  dialog.user->EmptyClipboard();
  // The clipboard owns the block once it took it.
  if (dialog.user->SetClipboardData(CF_UNICODETEXT, block) == nullptr) GlobalFree(block);
  dialog.user->CloseClipboard();
}

void FillIn(HWND window) {
  const UserFunctions& user = *dialog.user;
  const CrashDialogFacts& facts = *dialog.facts;
  user.SetWindowTextW(window, (L"Crash report: " + facts.project).c_str());
  const std::wstring headline = facts.program + L" of " + facts.project + L" failed: " + facts.failure;
  user.SetDlgItemTextW(window, IDC_HEADLINE, headline.c_str());
  const std::wstring sending = facts.to_be_sent ? L"The report is to be sent to " + facts.destination + L"."
                                                : L"The report stays on this computer: " + facts.not_sent_reason + L".";
  const std::wstring details = L"At " + facts.time + L". " + sending + L"\r\nThe report's folder:";
  user.SetDlgItemTextW(window, IDC_DETAILS, details.c_str());
  user.SetDlgItemTextW(window, IDC_FOLDER, facts.report_folder.c_str());
  user.SendMessageW(user.GetDlgItem(window, IDC_COMMENT), EM_LIMITTEXT, kCommentMaxChars, 0);
  if (!facts.to_be_sent) {
    user.SetDlgItemTextW(window, IDOK, L"&Close");
    user.ShowWindow(user.GetDlgItem(window, IDCANCEL), SW_HIDE);
  }
  user.SetDlgItemTextW(window, IDC_COUNTDOWN, Countdown().c_str());
  user.SetTimer(window, kCountdownTimer, 1000, nullptr);
  user.SetForegroundWindow(window);
  // The comment box has the focus: a player types, then presses Enter to answer.
  user.SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(user.GetDlgItem(window, IDC_COMMENT)), TRUE);
}

INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      FillIn(window);
      return FALSE;  // the focus is set
    case WM_TIMER:
      if (wparam != kCountdownTimer) return FALSE;
      if (dialog.seconds_left > 0) --dialog.seconds_left;
      if (dialog.seconds_left == 0) {
        Finish(window, DialogAnswer::kNoAnswer);
      } else {
        dialog.user->SetDlgItemTextW(window, IDC_COUNTDOWN, Countdown().c_str());
      }
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
          Finish(window, dialog.facts->to_be_sent ? DialogAnswer::kSend : DialogAnswer::kClosed);
          return TRUE;
        case IDCANCEL:
          Finish(window, dialog.facts->to_be_sent ? DialogAnswer::kDontSend : DialogAnswer::kClosed);
          return TRUE;
        case IDC_OPEN_FOLDER:
          OpenFolder();
          return TRUE;
        case IDC_COPY_PATH:
          CopyPath(window);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

}  // namespace

const char* DialogAnswerName(DialogAnswer answer) {
  switch (answer) {
    case DialogAnswer::kSend: return "send";
    case DialogAnswer::kDontSend: return "dont_send";
    case DialogAnswer::kClosed: return "closed";
    case DialogAnswer::kNoAnswer: return "no_answer";
    case DialogAnswer::kNotShown: break;
  }
  return "not_shown";
}

std::wstring CommentWithinTheCap(const std::wstring& text) {
  size_t length = text.size() < kCommentMaxChars ? text.size() : kCommentMaxChars;
  // Never half of a surrogate pair: a character that does not fit whole (the box's limit, too,
  // takes the first half of a pair typed at the cap) is left out.
  if (length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
  return text.substr(0, length);
}

std::wstring FailureInWords(const CrashReport& report) {
  if (!report.handed_over) {
    return L"it ended with code " + Hex(report.host_exit_code, 8) + L" without handing the crash over";
  }
  const HostException& exception = report.exception;
  if (!exception.record_read) return L"a crash whose exception could not be read";
  if (const wchar_t* words = LauncherFailureInWords(exception.code)) {
    const std::wstring number = exception.code > 0xFFFF ? Hex(exception.code, 8) : std::to_wstring(exception.code);
    return L"failure " + number + L": " + words;
  }
  std::wstring text = L"exception " + Hex(exception.code, 8);
  if (const wchar_t* name = ExceptionName(exception.code)) text += L" (" + std::wstring(name) + L")";
  return text + L" at " + Hex(exception.address, 16);
}

std::wstring TimeCodeInWords(const std::wstring& code) {
  if (code.size() != 18 || code[8] != L'-') return code;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i != 8 && (code[i] < L'0' || code[i] > L'9')) return code;
  }
  return code.substr(0, 4) + L"-" + code.substr(4, 2) + L"-" + code.substr(6, 2) + L" " + code.substr(9, 2) + L":" +
         code.substr(11, 2) + L":" + code.substr(13, 2);
}

CrashDialogResult ShowCrashDialog(const CrashDialogFacts& facts, uint32_t timeout_s) {
  CrashDialogResult not_shown;
  const UserFunctions* user = User32();
  if (user == nullptr) {
    not_shown.error = GetLastError();
    return not_shown;
  }
  // Sized for the system's DPI: the dialog's units follow its font, which follows the DPI once the
  // process says it draws for it.
  user->SetProcessDPIAware();
  dialog = DialogState();
  dialog.user = user;
  dialog.facts = &facts;
  dialog.seconds_left = timeout_s == 0 ? 1 : timeout_s;
  const INT_PTR shown = user->DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_CRASH_DIALOG), nullptr,
                                              DialogProcedure, 0);
  if (shown <= 0) {
    // No window system to show it on (no display under Wine gives -1 at once), or no template.
    not_shown.error = GetLastError();
    return not_shown;
  }
  return dialog.result;
}
