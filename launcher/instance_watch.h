// The two waits of the start-up: for a previous game named by "--gamepid", and the game instance
// watch, which holds the launcher while a process under its folder carries the launch token.
#pragma once

#include <windows.h>

#include <cstddef>

// Waits up to 300000 ms for the process that `process_id_text` names, then 2000 ms more, and
// returns kStepDone. When that process does not open, logs "Failed to open game process (%u)\n"
// and returns -1 with the open's error.
struct StepResult;
StepResult WaitForPreviousGame(const wchar_t* process_id_text);

// True when the first characters of `path` are `folder`, ASCII letters compared without case.
// No backslash is needed after the folder: "C:\Games2\x.exe" lies in "C:\Games".
bool StartsWithFolder(const wchar_t* path, const wchar_t* folder);

// True when the executable of `process` (opened with at least limited query rights) lies in the
// launcher's folder. False when either path cannot be read. Main thread only (shares the watch's buffers).
bool IsInLauncherFolder(HANDLE process);

// The folder test's results of one watch pass, kept for the next, keyed by process id and creation
// time so that a process id reused by a new process never finds an old result. Fixed capacity: each
// pass keeps only the processes of its own list, and beyond the capacity a process is not kept.
class FolderResults {
 public:
  static constexpr size_t kCapacity = 4096;  // far more processes than a desktop runs

  // Starts a pass: what the last pass kept is what Find answers from; nothing is kept yet.
  void BeginPass();
  // Forgets everything, for when the launcher's folder is not the one the results were taken against.
  void Clear();
  // True, with `inside` set, when the last pass kept a result for this process.
  bool Find(DWORD process_id, LONGLONG create_time, bool& inside) const;
  // Keeps a result for the next pass. False, keeping nothing, when full or `create_time` is 0
  // (a process whose start the system does not tell cannot be told from a successor with its id).
  bool Keep(DWORD process_id, LONGLONG create_time, bool inside);
  size_t kept() const { return count_[current_]; }

 private:
  struct Result {
    DWORD process_id;
    bool inside;
    LONGLONG create_time;
  };
  Result results_[2][kCapacity] = {};
  size_t count_[2] = {};
  int current_ = 0;  // the table being kept into; the other is the last pass's, sorted
};

// True when the counted text (`length` characters, not necessarily terminated) holds the launch token.
bool HasLaunchToken(const wchar_t* text, size_t length);

// The command line of another process, read into a heap block that it releases.
class ProcessCommandLine {
 public:
  ProcessCommandLine() = default;
  ~ProcessCommandLine() { Release(); }
  ProcessCommandLine(const ProcessCommandLine&) = delete;
  ProcessCommandLine& operator=(const ProcessCommandLine&) = delete;

  // Reads the command line of `process` (limited query rights), whose id is `process_id`. Where the
  // system has no command-line query it is read from the process's parameters instead, through a
  // second handle with read rights. False, with nothing held, when it cannot be read.
  bool Read(HANDLE process, DWORD process_id);
  const wchar_t* text() const { return text_; }
  size_t length() const { return length_; }  // in characters

 private:
  void Release();
  bool ReadThroughQuery(HANDLE process, bool& unsupported);
  bool ReadFromParameters(DWORD process_id);

  void* block_ = nullptr;
  const wchar_t* text_ = nullptr;
  size_t length_ = 0;
};

// One pass over a snapshot of all processes: true at the first process other than the launcher's
// own that lies in the launcher's folder and carries the launch token. False when none does or the
// snapshot cannot be taken or read.
// The process that ended the last pass is tested alone first; the list is read only when it no
// longer runs, lies elsewhere or lacks the token. Main thread only: it keeps the folder test's
// results and that process's identity for the next pass in a process-wide record.
bool RunWatchPass();

// A process known by its id and its creation time (100 ns units since 1601, as the system's process
// list and GetProcessTimes give it), so that a new process with a reused id is never taken for it.
// A creation time of 0 means none.
struct MarkedProcess {
  DWORD process_id = 0;
  LONGLONG create_time = 0;
};

// The process that ended the last pass, or none when that pass found no marked process.
MarkedProcess LastMarkedProcess();
// Replaces it, as if the last pass had ended at `process` (for the tests of the first check).
void SetLastMarkedProcess(const MarkedProcess& process);
// True when the last pass read the whole process list, false when its first check answered.
bool LastWatchPassWalkedTheList();

// Runs passes over all processes, 2000 ms apart, until a pass finds no process that lies in the
// launcher's folder and carries the launch token. Never fails: what cannot be read does not count,
// and a snapshot that cannot be taken ends the watch.
void WatchGameInstances();
