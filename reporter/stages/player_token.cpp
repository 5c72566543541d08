#include "stages/player_token.h"

#include "log/reporter_log.h"

bool RunsElevated() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.address())) {
    ReporterLog(L"OpenProcessToken failed for the elevation query (%lu); taken as elevated.\n", GetLastError());
    return true;
  }
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    ReporterLog(L"GetTokenInformation(TokenElevation) failed (%lu); taken as elevated.\n", GetLastError());
    return true;
  }
  return elevation.TokenIsElevated != 0;
}

UniqueHandle MakePlayerToken() {
  UniqueHandle own;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, own.address())) {
    ReporterLog(L"OpenProcessToken failed for the player's token (%lu).\n", GetLastError());
    return UniqueHandle();
  }
  BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  DWORD administrators_size = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administrators_size)) {
    ReporterLog(L"CreateWellKnownSid failed for the Administrators group (%lu).\n", GetLastError());
    return UniqueHandle();
  }
  SID_AND_ATTRIBUTES deny_only = {administrators, 0};
  UniqueHandle restricted;
  if (!CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0, nullptr, 0, nullptr,
                             restricted.address())) {
    ReporterLog(L"CreateRestrictedToken failed (%lu).\n", GetLastError());
    return UniqueHandle();
  }
  BYTE medium[SECURITY_MAX_SID_SIZE] = {};
  DWORD medium_size = sizeof medium;
  if (!CreateWellKnownSid(WinMediumLabelSid, nullptr, medium, &medium_size)) {
    ReporterLog(L"CreateWellKnownSid failed for the medium integrity level (%lu).\n", GetLastError());
    return UniqueHandle();
  }
  TOKEN_MANDATORY_LABEL label = {};
  label.Label.Sid = medium;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!SetTokenInformation(restricted.get(), TokenIntegrityLevel, &label,
                           static_cast<DWORD>(sizeof label + GetLengthSid(medium)))) {
    ReporterLog(L"SetTokenInformation(TokenIntegrityLevel) failed (%lu).\n", GetLastError());
    return UniqueHandle();
  }
  return restricted;
}
