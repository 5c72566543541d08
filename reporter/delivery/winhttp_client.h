// The reporter's only use of WinHTTP: one POST with a body of known length, and the answer.
// winhttp.dll is loaded from the system folder alone, when first needed; every WinHTTP call of the
// reporter goes through this file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

// A body made while it is sent, for one too large to hold: exactly `size()` bytes, from the start on
// each call of Produce, which hands them to `write` in pieces and stops when `write` says false. One
// Produce runs at a time (an attempt cut at its time limit may still be producing).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  using Writer = bool (*)(void* context, const char* data, size_t size);
  virtual bool Produce(Writer write, void* context) = 0;
  // Lets go of what the body is made from (the report's files) at once, whatever a Produce still
  // running is waiting on: it stops before its next read, and every later one fails. For an attempt
  // cut at its time limit, whose writes may stay blocked after it.
  virtual void Abandon() {}
};

struct HttpPost {
  bool https = false;
  std::wstring host;
  uint16_t port = 0;
  std::wstring path;               // path and query
  std::wstring headers;            // extra request headers, each ended by CR LF
  std::shared_ptr<const std::string> body;  // shared, never copied
  std::shared_ptr<BodySource> source;       // instead of `body`: sent in pieces as it is made
  uint32_t timeout_ms = 30000;     // connection to the end of the answer
};

struct HttpAnswer {
  bool answered = false;      // a status line came back
  DWORD status = 0;
  std::string body;           // the answer's body (the first 64 KiB)
  std::wstring retry_after;   // the Retry-After header, when given
  std::wstring location;      // the Location header, when given (a redirect's)
  std::wstring content_type;  // the Content-Type header, when given
  DWORD error = 0;            // when not answered: the WinHTTP or Windows error
  bool timed_out = false;     // the attempt was cut at its time limit
  uint64_t bytes_sent = 0;    // the body's length, when it was sent
  bool body_failed = false;   // the source could not make its body as declared; nothing was answered
};

// Sends `post` through WinHTTP's default proxy configuration, never following a redirect, and
// waits for the answer no longer than `post.timeout_ms`. The body's length is always declared
// (Content-Length), never chunked: a source's body goes with WinHttpWriteData after its size.
HttpAnswer SendHttpPost(const HttpPost& post);

// Loads winhttp.dll and its functions now, so that the first request does not wait for them (under
// Wine winhttp.dll brings user32 and gdi32, whose font system takes about 30 ms to start). False
// when they cannot be had; a request then fails as it would have without this.
bool LoadWinHttp();

// Seconds to wait from an HTTP Retry-After value: delay seconds, or an HTTP date (taken against
// `now_utc`). False for a value that is neither.
bool RetryAfterSeconds(const std::wstring& value, const SYSTEMTIME& now_utc, uint64_t* seconds);
