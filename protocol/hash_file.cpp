#include "hash_file.h"

#include <bcrypt.h>

#include "bcrypt_functions.h"
#include "failure_codes.h"
#include "heap_block.h"
#include "last_error.h"
#include "log_message.h"
#include "unique_handle.h"

namespace {

constexpr wchar_t kHashAlgorithm[] = L"MD5";
constexpr wchar_t kObjectLengthProperty[] = L"ObjectLength";
constexpr wchar_t kDigestLengthProperty[] = L"HashDigestLength";

// CNG handles, closed through the functions of the system folder's bcrypt.dll (see
// bcrypt_functions.h); a handle exists only once those were loaded.
struct BCryptAlgorithmTraits {
  using Handle = BCRYPT_ALG_HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle handle) { Bcrypt()->BCryptCloseAlgorithmProvider(handle, 0); }
};
struct BCryptHashTraits {
  using Handle = BCRYPT_HASH_HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle handle) { Bcrypt()->BCryptDestroyHash(handle); }
};
using UniqueAlgorithm = UniqueResource<BCryptAlgorithmTraits>;  // BCryptOpenAlgorithmProvider
using UniqueHash = UniqueResource<BCryptHashTraits>;            // BCryptCreateHash

bool ReadProperty(const BcryptFunctions& cng, BCRYPT_ALG_HANDLE provider, const wchar_t* name, DWORD& value) {
  ULONG written = 0;
  return BCRYPT_SUCCESS(cng.BCryptGetProperty(provider, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0));
}

// The file's data, read ahead by a thread of its own: while the caller hashes one block, the next is
// being read into the other. Reads go on from the handle's current position, one at a time and in
// order, so the data is the same as from reads in the caller's own thread. Where the thread cannot
// be started, each read runs in the caller's thread instead. Memory: two blocks, whatever the file.
class BlockReader {
 public:
  BlockReader(HANDLE file, UCHAR* blocks) : file_(file), blocks_(blocks) {
    thread_ = CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr);
    Request(0);
  }
  ~BlockReader() {
    LastErrorKeeper kept;
    if (thread_ == nullptr) return;
    WaitUntilDone();  // the read in flight still writes into a block
    AcquireSRWLockExclusive(&lock_);
    stopping_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block and its size, with the read after it already asked for; 0 bytes at the end of
  // the data, or after a failed read, whose error error() then gives.
  const UCHAR* Next(DWORD& bytes) {
    if (thread_ != nullptr) WaitUntilDone();
    bytes = read_bytes_;
    const UCHAR* block = blocks_ + static_cast<size_t>(current_) * kHashReadBytes;
    if (bytes != 0) Request(1 - current_);
    return block;
  }
  // The failed read's error, or ERROR_SUCCESS; read by the caller only once Next gave 0 bytes.
  DWORD error() const { return read_error_; }

 private:
  void Request(int block) {
    current_ = block;
    read_bytes_ = 0;
    if (ended_) return;
    if (thread_ == nullptr) {
      ReadBlock();
      return;
    }
    AcquireSRWLockExclusive(&lock_);
    requested_ = true;
    pending_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
  }

  void WaitUntilDone() {
    AcquireSRWLockExclusive(&lock_);
    while (pending_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock_);
  }

  // A failing read ends the data with its error kept, and no read follows it: what came before is
  // not the file, and its digest must not pass for the file's.
  void ReadBlock() {
    DWORD read = 0;
    if (!ReadFile(file_, blocks_ + static_cast<size_t>(current_) * kHashReadBytes, kHashReadBytes, &read, nullptr)) {
      read_error_ = GetLastError();
      if (read_error_ == ERROR_SUCCESS) read_error_ = ERROR_READ_FAULT;
      read = 0;
    }
    read_bytes_ = read;
    if (read == 0) ended_ = true;
  }

  static DWORD WINAPI ThreadMain(void* context) {
    BlockReader* reader = static_cast<BlockReader*>(context);
    for (;;) {
      AcquireSRWLockExclusive(&reader->lock_);
      while (!reader->requested_ && !reader->stopping_) {
        SleepConditionVariableSRW(&reader->changed_, &reader->lock_, INFINITE, 0);
      }
      const bool stopping = reader->stopping_;
      reader->requested_ = false;
      ReleaseSRWLockExclusive(&reader->lock_);
      if (stopping) return 0;
      reader->ReadBlock();
      AcquireSRWLockExclusive(&reader->lock_);
      reader->pending_ = false;
      ReleaseSRWLockExclusive(&reader->lock_);
      WakeAllConditionVariable(&reader->changed_);
    }
  }

  HANDLE file_;
  UCHAR* blocks_;  // two blocks of kHashReadBytes
  HANDLE thread_ = nullptr;
  // In-process waits, which need no round trip to the system per block.
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool requested_ = false;  // under lock_: a read is asked for and not yet begun
  bool pending_ = false;    // under lock_: a read is asked for and not yet done
  bool stopping_ = false;   // under lock_
  // Written by the reading thread only while a read is pending, read by the caller only when none
  // is: the lock orders every access.
  int current_ = 0;
  DWORD read_bytes_ = 0;
  DWORD read_error_ = ERROR_SUCCESS;
  bool ended_ = false;
};

}  // namespace

HANDLE OpenForHashing(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LogMessage("Failed to open %ls (%u).\n", path, error);
    SetLastError(error);
  }
  return file;
}

uint32_t HashOpenFile(HANDLE file, const wchar_t* path, uint8_t (&digest_out)[kDigestSize]) {
  // bcrypt.dll missing from the system folder fails as the provider's opening does.
  const BcryptFunctions* cng = Bcrypt();
  UniqueAlgorithm provider;
  if (cng == nullptr || !BCRYPT_SUCCESS(cng->BCryptOpenAlgorithmProvider(provider.address(), kHashAlgorithm, nullptr, 0))) {
    *provider.address() = nullptr;
    LogLastError("BCryptOpenAlgorithmProvider ERROR (%u).\n");
    return kFailureDigest;
  }
  DWORD object_length = 0;
  if (!ReadProperty(*cng, provider.get(), kObjectLengthProperty, object_length)) {
    LogLastError("BCryptGetProperty ERROR (%u).\n");
    return kFailureDigest;
  }
  HeapBlock object(object_length);
  if (!object) return kFailureNoMemory;
  DWORD digest_length = 0;
  if (!ReadProperty(*cng, provider.get(), kDigestLengthProperty, digest_length)) {
    LogLastError("BCryptGetProperty ERROR (%u).\n");
    return kFailureDigest;
  }
  if (digest_length != kDigestSize) return kFailureDigest;

  // Declared after the object's memory, so the hash is destroyed before its memory is released.
  UniqueHash hash;
  if (!BCRYPT_SUCCESS(cng->BCryptCreateHash(provider.get(), hash.address(), object.as<UCHAR>(), object_length, nullptr, 0, 0))) {
    *hash.address() = nullptr;
    LogLastError("BCryptCreateHash ERROR (%u).\n");
    return kFailureDigest;
  }
  HeapBlock blocks(2 * static_cast<SIZE_T>(kHashReadBytes));
  if (!blocks) return kFailureNoMemory;
  {
    BlockReader reader(file, blocks.as<UCHAR>());
    for (;;) {
      DWORD read = 0;
      const UCHAR* block = reader.Next(read);
      if (read == 0) break;
      if (!BCRYPT_SUCCESS(cng->BCryptHashData(hash.get(), const_cast<UCHAR*>(block), read, 0))) {
        LogLastError("BCryptHashData ERROR (%u).\n");
        return kFailureDigest;
      }
    }
    if (const DWORD error = reader.error()) {
      LogMessage("Failed to read %ls (%u).\n", path, static_cast<unsigned>(error));
      SetLastError(error);
      return kFailureDigest;
    }
  }
  if (!BCRYPT_SUCCESS(cng->BCryptFinishHash(hash.get(), digest_out, kDigestSize, 0))) {
    LogLastError("BCryptFinishHash ERROR (%u).\n");
    return kFailureDigest;
  }
  return kStepDone;
}

uint32_t HashFile(const wchar_t* path, uint8_t (&digest_out)[kDigestSize]) {
  UniqueFile file(OpenForHashing(path));
  if (!file) return kFailureDigest;
  return HashOpenFile(file.get(), path, digest_out);
}
