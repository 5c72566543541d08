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

// Where the body's plain bytes go: kept as they are, or compressed.
class Sink {
 public:
  Sink(std::string* out, bool gzip) : out_(out) {
    if (gzip) gzip_.reset(new GzipWriter(out));
  }
  bool Add(const char* data, size_t size) {
    if (gzip_) return gzip_->Add(data, size);
    out_->append(data, size);
    return true;
  }
  bool Add(const std::string& text) { return Add(text.data(), text.size()); }
  bool Finish() { return !gzip_ || gzip_->Finish(); }

 private:
  std::string* out_;
  std::unique_ptr<GzipWriter> gzip_;
};

enum class Pass { kDone, kBoundaryMet, kFailed };

Pass Write(ReportForm* form, const std::string& boundary, Sink* sink, std::string* reason) {
  for (const FormPart& field : form->fields) {
    if (field.data.find(boundary) != std::string::npos) return Pass::kBoundaryMet;
    if (!sink->Add(PartHeader(boundary, field.name, nullptr)) || !sink->Add(field.data) || !sink->Add("\r\n")) {
      *reason = "the body could not be compressed";
      return Pass::kFailed;
    }
  }
  // A file is read in pieces; the end of the piece before is kept to find a boundary across pieces.
  std::vector<char> buffer(boundary.size() + kReadPiece);
  for (FilePart& file : form->files) {
    if (!sink->Add(PartHeader(boundary, file.name, &file.filename))) {
      *reason = "the body could not be compressed";
      return Pass::kFailed;
    }
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file.file.get(), start, nullptr, FILE_BEGIN)) {
      *reason = "the report's file " + file.filename + " could not be read (" + std::to_string(GetLastError()) + ")";
      return Pass::kFailed;
    }
    uint64_t left = file.size;
    size_t kept = 0;
    while (left > 0) {
      const DWORD want = left < kReadPiece ? static_cast<DWORD>(left) : kReadPiece;
      DWORD got = 0;
      if (!ReadFile(file.file.get(), buffer.data() + kept, want, &got, nullptr) || got == 0) {
        // A file cut short while the body is made would leave the body shorter than declared.
        *reason = "the report's file " + file.filename + " could not be read whole (" +
                  std::to_string(got == 0 ? ERROR_HANDLE_EOF : GetLastError()) + ")";
        return Pass::kFailed;
      }
      const std::string_view seen(buffer.data(), kept + got);
      if (seen.find(boundary) != std::string_view::npos) return Pass::kBoundaryMet;
      if (!sink->Add(buffer.data() + kept, got)) {
        *reason = "the body could not be compressed";
        return Pass::kFailed;
      }
      left -= got;
      const size_t keep = std::min<size_t>(boundary.size() - 1, seen.size());
      std::memmove(buffer.data(), buffer.data() + seen.size() - keep, keep);
      kept = keep;
    }
    if (!sink->Add("\r\n")) {
      *reason = "the body could not be compressed";
      return Pass::kFailed;
    }
  }
  if (!sink->Add(Closing(boundary)) || !sink->Finish()) {
    *reason = "the body could not be compressed";
    return Pass::kFailed;
  }
  return Pass::kDone;
}

}  // namespace

uint64_t PlainBodySize(const ReportForm& form, size_t boundary_length) {
  const std::string boundary(boundary_length, '-');
  uint64_t size = 0;
  for (const FormPart& field : form.fields) size += PartHeader(boundary, field.name, nullptr).size() + field.data.size() + 2;
  for (const FilePart& file : form.files) size += PartHeader(boundary, file.name, &file.filename).size() + file.size + 2;
  return size + Closing(boundary).size();
}

BodyBuild BuildUploadBody(ReportForm* form, bool gzip, uint64_t max_plain, const std::string& random_hex,
                          UploadBody* body) {
  BodyBuild build;
  try {
    std::string boundary = "------------------------" + random_hex;
    for (int attempt = 0;; ++attempt) {
      build.plain_size = PlainBodySize(*form, boundary.size());
      if (build.plain_size > max_plain) {
        build.outcome = BodyOutcome::kTooLarge;
        return build;
      }
      auto bytes = std::make_shared<std::string>();
      // The plain body whole, or room for its compressed form to grow into without copies.
      bytes->reserve(static_cast<size_t>(gzip ? build.plain_size / 2 + 64 * 1024 : build.plain_size));
      Sink sink(bytes.get(), gzip);
      const Pass pass = Write(form, boundary, &sink, &build.reason);
      if (pass == Pass::kFailed) return build;
      if (pass == Pass::kBoundaryMet) {
        if (attempt + 1 >= kBoundaryTries) {
          build.reason = "no boundary was found that occurs in no part";
          return build;
        }
        boundary += static_cast<char>('a' + attempt);
        continue;
      }
      body->plain_size = build.plain_size;
      body->headers = L"Content-Type: multipart/form-data; boundary=" + std::wstring(boundary.begin(), boundary.end()) + L"\r\n";
      if (gzip) body->headers += L"Content-Encoding: gzip\r\n";
      body->bytes = std::move(bytes);
      build.outcome = BodyOutcome::kBuilt;
      return build;
    }
  } catch (const std::bad_alloc&) {
    build.outcome = BodyOutcome::kFailed;
    build.reason = "memory ran out while the body of " + std::to_string(build.plain_size) + " bytes was made";
    return build;
  }
}
