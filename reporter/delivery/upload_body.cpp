#include "delivery/upload_body.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "delivery/gzip_body.h"

namespace {

constexpr DWORD kReadPiece = 256 * 1024;
constexpr int kBoundaryTries = 8;

std::string PartHeader(const std::string& boundary, const std::string& name, const std::string* filename) {
  std::string header = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuotedParameter(name) + "\"";
  if (filename != nullptr) {
    header += "; filename=\"" + QuotedParameter(*filename) + "\"\r\nContent-Type: application/octet-stream";
  }
  return header + "\r\n\r\n";
}

std::string Closing(const std::string& boundary) { return "--" + boundary + "--\r\n"; }

// Where the body's plain bytes go: to `write` as they are, or compressed in pieces first.
class Sink {
 public:
  Sink(bool gzip, BodySource::Writer write, void* context) : write_(write), context_(context) {
    if (gzip) gzip_.reset(new GzipWriter(&compressed_));
  }
  bool Add(const char* data, size_t size) {
    if (!gzip_) return size == 0 || write_(context_, data, size);
    return gzip_->Add(data, size) && Flush();
  }
  bool Add(const std::string& text) { return Add(text.data(), text.size()); }
  bool Finish() { return !gzip_ || (gzip_->Finish() && Flush()); }

 private:
  bool Flush() {
    if (compressed_.empty()) return true;
    const bool ok = write_(context_, compressed_.data(), compressed_.size());
    compressed_.clear();
    return ok;
  }
  BodySource::Writer write_;
  void* context_;
  std::string compressed_;
  std::unique_ptr<GzipWriter> gzip_;
};

enum class Pass { kDone, kBoundaryMet, kFailed };

// Guards the files of a form that an attempt cut at its time limit may let go while a Produce
// still runs: each read is made under it, shared, and only while the files are kept.
struct FileGuard {
  SRWLOCK lock = SRWLOCK_INIT;
  bool abandoned = false;
};

// Makes the body of `form` with `boundary` into `sink`, its files read from the start (under
// `guard`, when given).
Pass Write(ReportForm* form, const std::string& boundary, Sink* sink, std::string* reason, FileGuard* guard = nullptr) {
  // One read of the file at its position, or false when the files were let go (ERROR_CANCELLED).
  auto read = [guard](HANDLE file, char* into, DWORD want, DWORD* got) {
    if (guard != nullptr) AcquireSRWLockShared(&guard->lock);
    const bool abandoned = guard != nullptr && guard->abandoned;
    const bool done = !abandoned && ReadFile(file, into, want, got, nullptr);
    if (guard != nullptr) ReleaseSRWLockShared(&guard->lock);
    if (abandoned) SetLastError(ERROR_CANCELLED);
    return done;
  };
  const char* const kStopped = "the body could not be made (compression failed or the transfer stopped)";
  for (const FormPart& field : form->fields) {
    if (field.data.find(boundary) != std::string::npos) return Pass::kBoundaryMet;
    if (!sink->Add(PartHeader(boundary, field.name, nullptr)) || !sink->Add(field.data) || !sink->Add("\r\n")) {
      *reason = kStopped;
      return Pass::kFailed;
    }
  }
  // A file is read in pieces; the end of the piece before is kept to find a boundary across pieces.
  std::vector<char> buffer(boundary.size() + kReadPiece);
  for (FilePart& file : form->files) {
    if (!sink->Add(PartHeader(boundary, file.name, &file.filename))) {
      *reason = kStopped;
      return Pass::kFailed;
    }
    LARGE_INTEGER start = {};
    if (guard != nullptr) AcquireSRWLockShared(&guard->lock);
    const bool rewound = (guard == nullptr || !guard->abandoned) && SetFilePointerEx(file.file.get(), start, nullptr, FILE_BEGIN);
    if (guard != nullptr) ReleaseSRWLockShared(&guard->lock);
    if (!rewound) {
      *reason = "the report's file " + file.filename + " could not be read (" + std::to_string(GetLastError()) + ")";
      return Pass::kFailed;
    }
    uint64_t left = file.size;
    size_t kept = 0;
    while (left > 0) {
      const DWORD want = left < kReadPiece ? static_cast<DWORD>(left) : kReadPiece;
      DWORD got = 0;
      if (!read(file.file.get(), buffer.data() + kept, want, &got) || got == 0) {
        // A file cut short while the body is made would leave the body shorter than declared.
        *reason = "the report's file " + file.filename + " could not be read whole (" +
                  std::to_string(got == 0 ? ERROR_HANDLE_EOF : GetLastError()) + ")";
        return Pass::kFailed;
      }
      const std::string_view seen(buffer.data(), kept + got);
      if (seen.find(boundary) != std::string_view::npos) return Pass::kBoundaryMet;
      if (!sink->Add(buffer.data() + kept, got)) {
        *reason = kStopped;
        return Pass::kFailed;
      }
      left -= got;
      const size_t keep = std::min<size_t>(boundary.size() - 1, seen.size());
      std::memmove(buffer.data(), buffer.data() + seen.size() - keep, keep);
      kept = keep;
    }
    if (!sink->Add("\r\n")) {
      *reason = kStopped;
      return Pass::kFailed;
    }
  }
  if (!sink->Add(Closing(boundary)) || !sink->Finish()) {
    *reason = kStopped;
    return Pass::kFailed;
  }
  return Pass::kDone;
}

// A body too large to hold: its form kept, its files open, made again for each attempt.
class FormSource : public BodySource {
 public:
  FormSource(ReportForm form, std::string boundary, bool gzip, uint64_t size)
      : form_(std::move(form)), boundary_(std::move(boundary)), gzip_(gzip), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Produce(Writer write, void* context) override {
    AcquireSRWLockExclusive(&lock_);
    bool made = false;
    try {
      Sink sink(gzip_, write, context);
      std::string reason;
      made = Write(&form_, boundary_, &sink, &reason, &files_) == Pass::kDone;
    } catch (const std::bad_alloc&) {
      made = false;
    }
    ReleaseSRWLockExclusive(&lock_);
    return made;
  }
  void Abandon() override {
    // Waits for a read under way at most, never for a Produce blocked in its writer.
    AcquireSRWLockExclusive(&files_.lock);
    files_.abandoned = true;
    for (FilePart& file : form_.files) file.file.reset();
    ReleaseSRWLockExclusive(&files_.lock);
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  FileGuard files_;
  ReportForm form_;
  const std::string boundary_;
  const bool gzip_;
  const uint64_t size_;
};

// The first making: counts the body as sent and holds it while it stays within kHeldBodyLimit.
struct Measure {
  uint64_t size = 0;
  std::string held;
  bool holding = true;
};

bool Measured(void* context, const char* data, size_t size) {
  auto* measure = static_cast<Measure*>(context);
  measure->size += size;
  if (measure->holding && measure->size > kHeldBodyLimit) {
    measure->holding = false;
    std::string().swap(measure->held);
  }
  if (measure->holding) measure->held.append(data, size);
  return true;
}

}  // namespace

uint64_t PlainBodySize(const ReportForm& form, size_t boundary_length) {
  const std::string boundary(boundary_length, '-');
  uint64_t size = 0;
  for (const FormPart& field : form.fields) size += PartHeader(boundary, field.name, nullptr).size() + field.data.size() + 2;
  for (const FilePart& file : form.files) size += PartHeader(boundary, file.name, &file.filename).size() + file.size + 2;
  return size + Closing(boundary).size();
}

BodyBuild BuildUploadBody(ReportForm form, bool gzip, uint64_t max_plain, const std::string& random_hex,
                          UploadBody* body) {
  BodyBuild build;
  try {
    std::string boundary = "------------------------" + random_hex;
    for (int attempt = 0;; ++attempt) {
      build.plain_size = PlainBodySize(form, boundary.size());
      if (build.plain_size > max_plain) {
        build.outcome = BodyOutcome::kTooLarge;
        return build;
      }
      Measure measure;
      measure.held.reserve(static_cast<size_t>(std::min(build.plain_size, kHeldBodyLimit)));
      Sink sink(gzip, Measured, &measure);
      const Pass pass = Write(&form, boundary, &sink, &build.reason);
      if (pass == Pass::kFailed) return build;
      if (pass == Pass::kBoundaryMet) {
        if (attempt + 1 >= kBoundaryTries) {
          build.reason = "no boundary was found that occurs in no part";
          return build;
        }
        boundary += static_cast<char>('a' + attempt);
        continue;
      }
      // Compressed, a body of incompressible data grows a little: it too must fit a DWORD length.
      if (measure.size > 0xFFFFFFFFull) {
        build.outcome = BodyOutcome::kTooLarge;
        return build;
      }
      body->plain_size = build.plain_size;
      body->size = measure.size;
      body->headers = L"Content-Type: multipart/form-data; boundary=" + std::wstring(boundary.begin(), boundary.end()) + L"\r\n";
      if (gzip) body->headers += L"Content-Encoding: gzip\r\n";
      if (measure.holding) {
        body->bytes = std::make_shared<const std::string>(std::move(measure.held));
      } else {
        body->source = std::make_shared<FormSource>(std::move(form), boundary, gzip, measure.size);
      }
      build.outcome = BodyOutcome::kBuilt;
      return build;
    }
  } catch (const std::bad_alloc&) {
    build.outcome = BodyOutcome::kFailed;
    build.reason = "memory ran out while the body of " + std::to_string(build.plain_size) + " bytes was made";
    return build;
  }
}
