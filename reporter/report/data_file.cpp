#include "report/data_file.h"

#include <windows.h>

#include "no_follow_file.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "unique_handle.h"

namespace {

// The host's file is a few kilobytes; anything beyond this is not its file and is not read whole.
constexpr DWORD kMaxDataFileBytes = 16 * 1024 * 1024;

const char kCrashFilesKey[] = "crashfiles";

std::string TextOf(const JsonValue* value) { return value != nullptr && value->IsString() ? value->text : std::string(); }

}  // namespace

DataFile ParseDataFile(const std::string& bytes) {
  DataFile data;
  JsonValue root;
  const JsonReadResult result = ReadJson(bytes, &root);
  data.complete = result.complete;
  data.irregularities = result.irregularities;
  if (!result.complete) {
    data.notes.push_back("datafile.json is not whole JSON (" + result.problem + " at byte " +
                         std::to_string(result.stop_offset) + "); what came before is used");
  }
  if (result.irregularities != 0) {
    data.notes.push_back("datafile.json has " + std::to_string(result.irregularities) + " irregularities, taken in");
  }
  if (root.kind != JsonValue::Kind::kObject) {
    data.notes.push_back("datafile.json holds no object");
    return data;
  }

  bool listed = false;
  for (const auto& member : root.members) {
    if (member.first != kCrashFilesKey) {
      data.keys.push_back(member);
      continue;
    }
    listed = true;
    if (member.second.kind != JsonValue::Kind::kArray) {
      data.notes.push_back("\"crashfiles\" is not an array");
      continue;
    }
    for (const JsonValue& item : member.second.items) {
      if (!item.whole) {
        // Its texts may be cut anywhere: a cut path names another file, or none.
        data.notes.push_back("a \"crashfiles\" entry cut short by the end of the file was left out");
        continue;
      }
      CrashFileEntry entry;
      entry.zipname = FromUtf8(TextOf(item.Find("zipname")));
      entry.fullpath = FromUtf8(TextOf(item.Find("fullpath")));
      const JsonValue* mark = item.Find("mark_delete");
      entry.mark_delete = mark != nullptr && mark->kind == JsonValue::Kind::kBool && mark->boolean;
      entry.archive_target = TextOf(item.Find("archive_target"));
      entry.priority = TextOf(item.Find("priority"));
      if (entry.fullpath.empty()) {
        data.notes.push_back("a \"crashfiles\" entry without \"fullpath\" (zipname \"" + TextOf(item.Find("zipname")) +
                             "\") was left out");
        continue;
      }
      if (data.files.size() == kMaxListedCrashFiles) {
        data.notes.push_back("datafile.json lists more than " + std::to_string(kMaxListedCrashFiles) +
                             " files; the rest were left out");
        break;
      }
      data.files.push_back(std::move(entry));
    }
  }
  if (!listed) data.notes.push_back("datafile.json has no \"crashfiles\" list");
  return data;
}

DataFile ReadDataFile(const std::wstring& path, const safefiles::Folder* temp) {
  // Read only as itself: a link or a second hard link at its name counts as the open failing. In
  // the held temp folder it is looked up through the folder's handle.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const bool in_temp = temp != nullptr && temp->valid() &&
                       (pathtext::EqualIgnoringCase(pathtext::Parent(path), temp->path()) ||
                        pathtext::EqualIgnoringCase(pathtext::Parent(path), temp->final_path()));
  UniqueFile file(in_temp ? nofollow::OpenFileIn(temp->handle(), pathtext::FileName(path).c_str(), GENERIC_READ, kShare,
                                                 nofollow::Disposition::kOpenExisting)
                          : nofollow::OpenFileNoFollow(path.c_str(), GENERIC_READ, kShare,
                                                       nofollow::Disposition::kOpenExisting));
  if (!file) {
    const DWORD error = GetLastError();
    ReporterLog(L"CreateFileW failed for the data file [%ls] (%lu).\n", path.c_str(), error);
    DataFile data;
    data.notes.push_back("datafile.json could not be opened (error " + std::to_string(error) + ")");
    return data;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxDataFileBytes) {
    DataFile data;
    data.notes.push_back("datafile.json is unreadable or larger than " + std::to_string(kMaxDataFileBytes) + " bytes");
    return data;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!bytes.empty() && !ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr)) {
    const DWORD error = GetLastError();
    ReporterLog(L"ReadFile failed for the data file [%ls] (%lu).\n", path.c_str(), error);
    got = 0;
  }
  bytes.resize(got);
  DataFile data = ParseDataFile(bytes);
  data.read = true;
  return data;
}
