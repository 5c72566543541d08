// The crash dialog of a debug build, on a virtual display of its own (tests/with_display.sh): the
// real launcher fails as a second instance, hands the crash over and ends at once, while its
// reporter shows the dialog. The case finds the dialog by its title, reads it, types a comment,
// answers, and checks what the crash server received and what the manifest records.
#include <windows.h>

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "crash_dialog_ids.h"
#include "crash_server.h"
#include "harness.h"
#include "poll_until.h"
#include "report_json.h"
#include "second_stage_facts.h"
#include "test_files.h"

namespace {

using systest::Sandbox;
using testfiles::CrashServer;
using testfiles::Text;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kGuardMs = 120000;

// The launcher names its project to the reporter.
constexpr wchar_t kTitle[] = L"Crash report: bootstrapper";
const std::wstring kComment = L"Jumped off the bridge \u2014 \u00ABélan\u00BB";

// What the player may write, in UTF-16 units, as the dialog says ("at most 2,000 characters").
constexpr size_t kCommentCap = 2000;

enum class Press { kSend, kDontSend, kNothing };

// How the comment gets into its box: none, kComment set, or a text past the cap whose character at
// the cap is a surrogate pair, set from outside (WM_SETTEXT passes the box's limit) or typed.
enum class Comment { kNone, kShort, kSetPastTheCap, kTypedPastTheCap };

// The text past the cap that a case writes: one unit short of the cap, then U+1F600 (a surrogate
// pair across the cap), then `after` units more.
std::wstring PastTheCap(wchar_t filler, size_t after) {
  return std::wstring(kCommentCap - 1, filler) + L"\U0001F600" + std::wstring(after, L'z');
}

// What the report carries of it: the text up to the cap, cut before the pair that does not fit.
std::wstring CommentCarried(Comment comment) {
  switch (comment) {
    case Comment::kNone: return L"";
    case Comment::kShort: return kComment;
    case Comment::kSetPastTheCap: return std::wstring(kCommentCap - 1, L'a');
    case Comment::kTypedPastTheCap: return std::wstring(kCommentCap - 1, L'b');
  }
  return L"";
}

// A comment as a failure shows it: its size and its last bytes, not two thousand letters.
std::string Described(const std::string& text) {
  std::string tail;
  char hex[4];
  for (size_t i = text.size() > 6 ? text.size() - 6 : 0; i < text.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(text[i]));
    tail += hex;
  }
  return std::to_string(text.size()) + " bytes ending " + tail;
}

struct DialogCase {
  const char* name;
  Press press;
  Comment comment;
  const char* player_answer;  // in the manifest
  const char* decision;
  bool delivered;             // the server received the report
  bool open_folder;           // "Open the folder" is pressed first
};

void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }

std::wstring ItemText(HWND dialog, int id) {
  wchar_t text[2048] = {};
  GetDlgItemTextW(dialog, id, text, 2048);
  return text;
}

// The visible dialog titled kTitle that process `pid` shows, or null.
HWND DialogOf(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search = {pid, nullptr};
  EnumWindows(
      [](HWND window, LPARAM argument) {
        auto* search = reinterpret_cast<Search*>(argument);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        if (owner != search->pid || !IsWindowVisible(window) || std::wcscmp(title, kTitle) != 0) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The processes of the programs named `exe` whose parent is `parent`.
std::vector<DWORD> ChildrenNamed(DWORD parent, const wchar_t* exe) {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, exe) == 0) found.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

// The titles of the top-level windows, for a case that finds no dialog.
std::string WindowTitles() {
  std::string titles;
  EnumWindows(
      [](HWND window, LPARAM out) {
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        if (IsWindowVisible(window)) *reinterpret_cast<std::string*>(out) += "[" + testfiles::Narrow(title) + "] ";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&titles));
  return titles;
}

const JsonValue& Member(const JsonValue& object, const char* key) {
  static const JsonValue kNone;
  const JsonValue* value = object.Find(key);
  return value == nullptr ? kNone : *value;
}

// A debug build's launcher and reporter in the case's install folder, sending to `server`, the
// dialog closing on its own after `timeout_s`.
void InstallDebugBuild(const Sandbox& sandbox, const CrashServer& server, int timeout_s) {
  ASSERT_TRUE(sandbox.Install(L"bootstrappercrashhandler.exe"));
  BootstrapData record = systest::MakeBootstrapData(sandbox.service_name());
  record.engine_build = 0;  // debug
  sandbox.WriteConfig(record);
  const std::string settings = "[upload]\r\nurl=" + testfiles::Narrow(server.Url()) +
                               "\r\ntimeout_s=20\r\ndeadline_s=30\r\n[dialog]\r\ntimeout_s=" +
                               std::to_string(timeout_s) + "\r\n";
  ASSERT_TRUE(testfiles::WriteAll(sandbox.install_dir() + L"\\bootstrappercrashhandler.ini", settings));
}

// The report folder of the case's one run, found by its time code.
std::wstring ReportOfTheRun(const Sandbox& sandbox, const wchar_t* under = L"") {
  const std::vector<std::wstring> runs = systest::RunTempFolders(sandbox.tmp_dir());
  if (runs.size() != 1) return {};
  const std::wstring time_code = runs[0].substr(runs[0].find_last_of(L'\\') + 1);
  return systest::CrashReportsFolder() + under + L"\\" + time_code;
}

// Reads the dialog of the case's reporter, types the comment, answers as the case says, and waits
// for the reporter to end.
void AnswerTheDialog(const Sandbox& sandbox, const DialogCase& c, const std::wstring& report, unsigned port) {
  // Cases run side by side in one Wine session: this case's dialog is the one its reporter's second
  // stage shows, a child of the reporter the launcher started.
  const DWORD reporter = systest::FindReporterIn(sandbox.install_dir());
  ASSERT_NE(reporter, 0u) << "no reporter of this case runs";
  HWND dialog = nullptr;
  DWORD shown_by = 0;
  testfiles::PollUntil(kGuardMs, [&] {
    for (const DWORD child : ChildrenNamed(reporter, L"bootstrappercrashhandler.exe")) {
      if ((dialog = DialogOf(child)) != nullptr) shown_by = child;
    }
    if (dialog == nullptr && (dialog = DialogOf(reporter)) != nullptr) shown_by = reporter;
    return dialog != nullptr;
  });
  ASSERT_NE(dialog, nullptr) << "no dialog titled \"" << testfiles::Narrow(kTitle) << "\"; the windows: "
                             << WindowTitles();
  // Shown with the player's token, not the launcher's.
  const stagefacts::TokenFacts token = stagefacts::TokenOf(shown_by);
  ASSERT_TRUE(token.read) << token.problem;
  EXPECT_TRUE(token.administrators_deny_only) << "the dialog's process " << shown_by << " (the reporter " << reporter
                                              << ") has Administrators 0x" << std::hex << token.administrators_attributes;

  const std::string headline = testfiles::Narrow(ItemText(dialog, IDC_HEADLINE));
  EXPECT_EQ(headline, "bootstrapper.exe of bootstrapper failed: failure 0xFFFFFFFF: the configuration, the "
                      "arguments, a previous game or a second launcher");
  const std::string details = testfiles::Narrow(ItemText(dialog, IDC_DETAILS));
  EXPECT_NE(details.find("to be sent to http://127.0.0.1:" + std::to_string(port)), std::string::npos) << details;
  EXPECT_EQ(details.find("/submit"), std::string::npos) << "scheme and host only: " << details;
  EXPECT_EQ(ItemText(dialog, IDC_FOLDER), report);

  if (c.open_folder) {
    // Explorer starts from the dialog's process, and so with its token. (Wine's desktop, an
    // "explorer.exe /desktop" of the dialog's process too, was there before.)
    const std::vector<DWORD> before = ChildrenNamed(shown_by, L"explorer.exe");
    SendMessageW(GetDlgItem(dialog, IDC_OPEN_FOLDER), BM_CLICK, 0, 0);
    std::vector<DWORD> started;
    testfiles::PollUntil(kGuardMs, [&] {
      started.clear();
      for (const DWORD pid : ChildrenNamed(shown_by, L"explorer.exe")) {
        if (std::find(before.begin(), before.end(), pid) == before.end()) started.push_back(pid);
      }
      return !started.empty();
    });
    ASSERT_EQ(started.size(), 1u) << "no explorer.exe started from the dialog's process";
    const stagefacts::TokenFacts explorer = stagefacts::TokenOf(started[0]);
    // Ended before anything else: it holds the case's output open.
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, started[0]);
    if (process != nullptr) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, kGuardMs);
      CloseHandle(process);
    }
    ASSERT_TRUE(explorer.read) << explorer.problem;
    EXPECT_TRUE(explorer.administrators_deny_only)
        << "explorer.exe has Administrators 0x" << std::hex << explorer.administrators_attributes;
  }
  HWND box = GetDlgItem(dialog, IDC_COMMENT);
  if (c.comment == Comment::kShort) SetDlgItemTextW(dialog, IDC_COMMENT, kComment.c_str());
  if (c.comment == Comment::kSetPastTheCap) SetDlgItemTextW(dialog, IDC_COMMENT, PastTheCap(L'a', 500).c_str());
  if (c.comment == Comment::kTypedPastTheCap) {
    // The box filled to near its cap, then the rest typed, one posted WM_CHAR a UTF-16 unit as a
    // keyboard's arrive: the box takes the pair's first half at the cap and refuses the rest.
    constexpr size_t kTyped = 10;
    const std::wstring text = PastTheCap(L'b', 20);
    SetDlgItemTextW(dialog, IDC_COMMENT, text.substr(0, kCommentCap - kTyped).c_str());
    SendMessageW(box, EM_SETSEL, kCommentCap - kTyped, kCommentCap - kTyped);  // the caret at the end
    for (const wchar_t unit : text.substr(kCommentCap - kTyped)) PostMessageW(box, WM_CHAR, unit, 1);
    auto length = [box] { return static_cast<size_t>(SendMessageW(box, WM_GETTEXTLENGTH, 0, 0)); };
    testfiles::PollUntil(kGuardMs, [&] { return length() >= kCommentCap; });
    EXPECT_EQ(length(), kCommentCap);
  }
  if (c.press == Press::kSend) SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  if (c.press == Press::kDontSend) SendMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
  for (const DWORD pid : {shown_by, reporter}) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
      EXPECT_EQ(WaitForSingleObject(process, kGuardMs), WAIT_OBJECT_0) << "the reporter " << pid << " did not end";
      CloseHandle(process);
    }
  }
  EXPECT_EQ(DialogOf(shown_by), nullptr) << "the dialog is still up";
}

class CrashDialogTest : public testing::TestWithParam<DialogCase> {};

TEST_P(CrashDialogTest, TellsTheCrashAndSendsAsThePlayerAnswers) {
  const DialogCase& c = GetParam();
  Sandbox sandbox;
  CrashServer server(sandbox.root() + L"\\server", "");
  ASSERT_TRUE(server.started());
  InstallDebugBuild(sandbox, server, c.press == Press::kNothing ? 3 : 30);
  // This case holds the service-named mutex, as a running launcher does: the launcher fails as a
  // second instance.
  HANDLE first_instance = CreateMutexA(nullptr, TRUE, sandbox.service_name().c_str());
  ASSERT_NE(first_instance, nullptr);

  // Under Wine a desktop's windows go to the display of the process that first used it: the
  // session's own desktop may have been made without one. The case's programs run on a desktop of
  // their own, made on the case's display, where this thread finds and answers the dialog.
  const std::wstring desktop_name = L"crash-dialog-" + testfiles::Widen(sandbox.service_name());
  HDESK own_desktop = GetThreadDesktop(GetCurrentThreadId());
  HDESK desktop = CreateDesktopW(desktop_name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(desktop, nullptr) << GetLastError();
  ASSERT_TRUE(SetThreadDesktop(desktop)) << GetLastError();
  struct BackToOwnDesktop {
    HDESK own, made;
    ~BackToOwnDesktop() {
      SetThreadDesktop(own);
      CloseDesktop(made);
    }
  } back_to_own_desktop{own_desktop, desktop};
  systest::RunOptions options = sandbox.Options();
  options.desktop = L"WinSta0\\" + desktop_name;
  systest::RunningProgram launcher(sandbox.launcher(), sandbox.LauncherCommandLine(L"game.exe"), options);
  ASSERT_TRUE(launcher.started());
  // The launcher never waits for the dialog: it ends with its code while the dialog is still up.
  const systest::RunResult result = launcher.Wait(kGuardMs);
  CloseHandle(first_instance);
  EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);
  const std::wstring report = ReportOfTheRun(sandbox);
  AnswerTheDialog(sandbox, c, report, server.port());

  const std::wstring where = c.delivered ? ReportOfTheRun(sandbox, L"\\uploaded") : report;
  const JsonValue manifest = testfiles::ReadStrictJson(where + L"\\manifest.json");
  const JsonValue& upload = Member(manifest, "upload");
  EXPECT_EQ(Text(upload, "decision"), c.decision);
  EXPECT_EQ(Text(upload, "player_answer"), c.player_answer);
  EXPECT_EQ(Member(upload, "dialog_shown").kind, JsonValue::Kind::kBool);
  EXPECT_TRUE(Member(upload, "dialog_shown").boolean);
  const std::string carried = testfiles::Narrow(CommentCarried(c.comment));
  EXPECT_TRUE(Text(upload, "player_comment") == carried) << Described(Text(upload, "player_comment"));

  const std::vector<JsonValue> requests = server.Requests();
  ASSERT_EQ(requests.size(), c.delivered ? 1u : 0u);
  if (c.delivered) {
    EXPECT_EQ(Text(upload, "outcome"), "delivered");
    const JsonValue& fields = Member(requests[0], "fields");
    if (c.comment != Comment::kNone) {
      EXPECT_TRUE(Text(fields, "user_comment") == carried) << Described(Text(fields, "user_comment"));
    } else {
      EXPECT_EQ(Member(fields, "user_comment").kind, JsonValue::Kind::kNull);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CrashDialogTest, testing::Values(
    DialogCase{"SendWithAComment", Press::kSend, Comment::kShort, "send", "send", true, false},
    DialogCase{"DontSendAfterOpeningTheFolder", Press::kDontSend, Comment::kShort, "dont_send", "player_declined", false,
               true},
    DialogCase{"NoAnswerSendsAsTheSwitchesSay", Press::kNothing, Comment::kNone, "no_answer", "send", true, false},
    DialogCase{"ACommentSetPastTheCapGoesCutAtAWholeCharacter", Press::kSend, Comment::kSetPastTheCap, "send", "send",
               true, false},
    DialogCase{"ACommentTypedPastTheCapGoesCutAtAWholeCharacter", Press::kSend, Comment::kTypedPastTheCap, "send",
               "send", true, false}),
    [](const testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

}  // namespace
