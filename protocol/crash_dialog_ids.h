// Control ids of the crash dialog, shared by its template (reporter/dialog/crash_dialog.rc) and its
// code, and by the demo's stand-in tester and the tests, which find and click its controls by them.
#pragma once

#define IDD_CRASH_DIALOG 100
#define IDC_HEADLINE 1001
#define IDC_DETAILS 1002
#define IDC_FOLDER 1003
#define IDC_OPEN_FOLDER 1004
#define IDC_COPY_PATH 1005
#define IDC_COMMENT_LABEL 1006
#define IDC_COMMENT 1007
#define IDC_COUNTDOWN 1008
