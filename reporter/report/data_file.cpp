#include "report/data_file.h"

#include <windows.h>

#include "no_follow_file.h"
#include "log/reporter_log.h"
#include "report/manifest.h"
#include "path_text.h"
#include "unique_handle.h"

namespace {

// The host's file is a few kilobytes; beyond what a manifest can hold it is not read at all.
constexpr DWORD kMaxDataFileBytes = static_cast<DWORD>(kMaxManifestBytes);
// Names quoted in a note are cut to this many bytes.
constexpr size_t kNotedNameBytes = 64;

const char kCrashFilesKey[] = "crashfiles";

std::string TextOf(const JsonValue* value) { return value != nullptr && value->IsString() ? value->text : std::string(); }

std::string Noted(const std::string& name) {
  return name.size() <= kNotedNameBytes ? name : name.substr(0, kNotedNameBytes) + "...";
}

// A note of the data file, also logged: what was wrong with it or left out of the report.
void Note(DataFile* data, const std::string& note) {
  ReporterLog(L"%hs.\n", note.c_str());
  data->notes.push_back(note);
}

}  // namespace

DataFile ParseDataFile(const std::string& bytes) {
  DataFile data;
  JsonValue root;
  const JsonReadResult result = ReadJson(bytes, &root, kMaxDataFileDepth);
  data.complete = result.complete;
  data.irregularities = result.irregularities;
  if (!result.complete) {
    data.notes.push_back("datafile.json is not whole JSON (" + result.problem + " at byte " +
                         std::to_string(result.stop_offset) + "); what came before is used");
  }
  if (result.irregularities != 0) {
    data.notes.push_back("datafile.json has " + std::to_string(result.irregularities) + " irregularities, taken in");
  }
  if (result.too_deep != 0) {
    Note(&data, "datafile.json nests " + std::to_string(result.too_deep) + " value(s) deeper than " +
                    std::to_string(kMaxDataFileDepth) + " levels; each was left out");
  }
  if (root.kind != JsonValue::Kind::kObject) {
    data.notes.push_back("datafile.json holds no object");
    return data;
  }

  bool listed = false;
  size_t key_bytes = 0;
  size_t keys_left_out = 0;
  std::string first_left_out;
  for (auto& member : root.members) {
    if (member.first != kCrashFilesKey) {
      // Kept while they fit the manifest's share for them, each whole or not at all.
      const size_t bytes = CrashDataBytes(member.first, member.second, kMaxCrashDataBytes - key_bytes);
      if (bytes > kMaxCrashDataBytes - key_bytes) {
        if (keys_left_out++ == 0) first_left_out = member.first;
        continue;
      }
      key_bytes += bytes;
      data.keys.emplace_back(std::move(member.first), std::move(member.second));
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
      const std::string zipname = TextOf(item.Find("zipname"));
      const std::string fullpath = TextOf(item.Find("fullpath"));
      if (zipname.size() > kMaxListedTextBytes || fullpath.size() > kMaxListedTextBytes) {
        Note(&data, "a \"crashfiles\" entry whose name or path is longer than " + std::to_string(kMaxListedTextBytes) +
                        " bytes (zipname \"" + Noted(zipname) + "\") was left out");
        continue;
      }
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
  if (keys_left_out != 0) {
    Note(&data, std::to_string(keys_left_out) + " key(s) of datafile.json, the first \"" + Noted(first_left_out) +
                    "\", were left out: the keys would pass the " + std::to_string(kMaxCrashDataBytes) +
                    " bytes they may take in the manifest");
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
    ReporterLog(L"The data file [%ls] could not be opened (%lu).\n", path.c_str(), error);
    DataFile data;
    data.notes.push_back("datafile.json could not be opened (error " + std::to_string(error) + ")");
    return data;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size)) {
    const DWORD error = GetLastError();
    ReporterLog(L"GetFileSizeEx failed for the data file [%ls] (%lu).\n", path.c_str(), error);
    DataFile data;
    data.notes.push_back("datafile.json is unreadable (error " + std::to_string(error) + ")");
    return data;
  }
  if (size.QuadPart > kMaxDataFileBytes) {
    DataFile data;
    Note(&data, "datafile.json has " + std::to_string(size.QuadPart) + " bytes, more than the " +
                    std::to_string(kMaxDataFileBytes) + " a report may hold; it was not read");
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
