#include "delivery/winhttp_client.h"

#include <winhttp.h>
#include <winsock2.h>

#include <memory>

#include "log/reporter_log.h"
#include "system_library.h"

namespace {

// How long a cut attempt's worker gets to notice its closed handles before it is left to end alone.
constexpr DWORD kCancelGraceMs = 3000;
constexpr size_t kAnswerBodyLimit = 64 * 1024;
constexpr wchar_t kUserAgent[] = L"bootstrappercrashhandler/1";
// WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, which older SDKs lack.
constexpr DWORD kSecureProtocolTls13 = 0x00002000;

// WinHTTP from the system folder's winhttp.dll (no KnownDLL, so never imported: see
// system_library.h).
struct WinHttpFunctions {
  decltype(&WinHttpOpen) Open = nullptr;
  decltype(&WinHttpConnect) Connect = nullptr;
  decltype(&WinHttpOpenRequest) OpenRequest = nullptr;
  decltype(&WinHttpSetOption) SetOption = nullptr;
  decltype(&WinHttpSetTimeouts) SetTimeouts = nullptr;
  decltype(&WinHttpSendRequest) SendRequest = nullptr;
  decltype(&WinHttpReceiveResponse) ReceiveResponse = nullptr;
  decltype(&WinHttpQueryHeaders) QueryHeaders = nullptr;
  decltype(&WinHttpQueryDataAvailable) QueryDataAvailable = nullptr;
  decltype(&WinHttpReadData) ReadData = nullptr;
  decltype(&WinHttpWriteData) WriteData = nullptr;
  decltype(&WinHttpCloseHandle) CloseHandle = nullptr;
  decltype(&WinHttpTimeToSystemTime) TimeToSystemTime = nullptr;
};

bool ResolveWinHttp(HMODULE module, WinHttpFunctions* f) {
  return ResolveSystemFunctions(module,
                                "WinHttpOpen", &f->Open,
                                "WinHttpConnect", &f->Connect,
                                "WinHttpOpenRequest", &f->OpenRequest,
                                "WinHttpSetOption", &f->SetOption,
                                "WinHttpSetTimeouts", &f->SetTimeouts,
                                "WinHttpSendRequest", &f->SendRequest,
                                "WinHttpReceiveResponse", &f->ReceiveResponse,
                                "WinHttpQueryHeaders", &f->QueryHeaders,
                                "WinHttpQueryDataAvailable", &f->QueryDataAvailable,
                                "WinHttpReadData", &f->ReadData,
                                "WinHttpWriteData", &f->WriteData,
                                "WinHttpCloseHandle", &f->CloseHandle,
                                "WinHttpTimeToSystemTime", &f->TimeToSystemTime);
}

struct WinHttp : WinHttpFunctions {
  bool loaded = false;
  DWORD load_error = 0;  // why winhttp.dll or one of its functions could not be had
};

const WinHttp& Api() {
  static const WinHttp api = [] {
    WinHttp attempt;
    const WinHttpFunctions* functions = LoadSystemFunctions<WinHttpFunctions, ResolveWinHttp>(L"winhttp.dll");
    if (functions == nullptr) {
      attempt.load_error = GetLastError();
      return attempt;
    }
    static_cast<WinHttpFunctions&>(attempt) = *functions;
    attempt.loaded = true;
    return attempt;
  }();
  return api;
}

// A scoped hold of a slim reader/writer lock, taken exclusively.
class Hold {
 public:
  explicit Hold(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
  ~Hold() { ReleaseSRWLockExclusive(lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  SRWLOCK* lock_;
};

// One attempt, shared by the caller and the worker that runs it: the caller may close the handles
// to cut a request that outlives its time, and then returns without waiting for the worker.
struct Attempt {
  HttpPost post;  // its body held until the worker is done, though the caller has gone
  SRWLOCK lock = SRWLOCK_INIT;
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  bool cut = false;
  HttpAnswer answer;
  // Set once `answer` is final. Closing WinHTTP's handles takes a few milliseconds more (under Wine
  // its connection teardown), which the caller does not wait for.
  HANDLE answered = nullptr;

  ~Attempt() {
    if (answered != nullptr) ::CloseHandle(answered);
  }

  void CloseAll() {
    const WinHttp& api = Api();
    if (request != nullptr) api.CloseHandle(request);
    if (connection != nullptr) api.CloseHandle(connection);
    if (session != nullptr) api.CloseHandle(session);
    request = connection = session = nullptr;
  }
};

// Keeps a handle in the shared attempt unless the attempt was cut meanwhile.
bool Keep(Attempt* attempt, HINTERNET handle, HINTERNET* slot) {
  Hold guard(&attempt->lock);
  if (handle == nullptr) return false;
  if (attempt->cut) {
    Api().CloseHandle(handle);
    return false;
  }
  *slot = handle;
  return true;
}

// TLS 1.2 and 1.3 where the system has them: Windows 7's WinHTTP offers TLS 1.0 alone unless told,
// which crash servers refuse. A system that knows no TLS 1.3 refuses the flag: TLS 1.2 alone then;
// one without either keeps its default (and the server tells).
void RequestModernTls(const WinHttp& api, HINTERNET session) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kSecureProtocolTls13;
  if (api.SetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return;
  protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (api.SetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return;
  static LONG logged = 0;
  if (InterlockedExchange(&logged, 1) == 0) {
    ReporterLog(L"TLS 1.2 cannot be asked of WinHTTP here (%lu); the system's default protocols are used.\n",
                GetLastError());
  }
}

void Run(Attempt* attempt) {
  const WinHttp& api = Api();
  HttpAnswer& answer = attempt->answer;
  const HttpPost& post = attempt->post;
  auto fail = [&answer]() { answer.error = GetLastError(); };

  if (!Keep(attempt, api.Open(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0),
            &attempt->session)) {
    return fail();
  }
  RequestModernTls(api, attempt->session);
  const int timeout = static_cast<int>(post.timeout_ms);
  api.SetTimeouts(attempt->session, timeout, timeout, timeout, timeout);
  if (!Keep(attempt, api.Connect(attempt->session, post.host.c_str(), post.port, 0), &attempt->connection)) {
    return fail();
  }
  if (!Keep(attempt,
            api.OpenRequest(attempt->connection, L"POST", post.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                            WINHTTP_DEFAULT_ACCEPT_TYPES, post.https ? WINHTTP_FLAG_SECURE : 0),
            &attempt->request)) {
    return fail();
  }
  // A redirect could lead a report anywhere, plain http included: the endpoint is the one named.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  api.SetOption(attempt->request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD receive_timeout = post.timeout_ms;
  api.SetOption(attempt->request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_timeout, sizeof receive_timeout);

  // The body's length is declared: WinHTTP sends Content-Length, never chunks. A held body goes in
  // one buffer; a source's body is written piece by piece as it is made, exactly as long as declared.
  if (post.source) {
    const uint64_t total = post.source->size();
    if (total > 0xFFFFFFFFull) {
      answer.body_failed = true;
      answer.error = ERROR_ARITHMETIC_OVERFLOW;
      return;
    }
    if (!api.SendRequest(attempt->request, post.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : post.headers.c_str(),
                         post.headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                         static_cast<DWORD>(total), 0)) {
      return fail();
    }
    struct Writing {
      const WinHttp* api;
      HINTERNET request;
      uint64_t total;
      uint64_t written = 0;
      DWORD error = 0;
    } writing{&api, attempt->request, total};
    const BodySource::Writer write = [](void* context, const char* data, size_t size) {
      auto* w = static_cast<Writing*>(context);
      if (size > w->total - w->written) {
        w->error = ERROR_INVALID_DATA;
        return false;
      }
      DWORD done = 0;
      if (!w->api->WriteData(w->request, data, static_cast<DWORD>(size), &done) || done != size) {
        w->error = GetLastError();
        return false;
      }
      w->written += size;
      return true;
    };
    const bool made = post.source->Produce(write, &writing);
    if (writing.error != 0 && writing.error != ERROR_INVALID_DATA) {
      answer.error = writing.error;  // the connection's failure
      return;
    }
    if (!made || writing.written != total) {
      answer.body_failed = true;
      answer.error = ERROR_INVALID_DATA;
      return;
    }
    answer.bytes_sent = total;
  } else {
    const std::string empty;
    const std::string& body = post.body ? *post.body : empty;
    const DWORD length = static_cast<DWORD>(body.size());
    if (!api.SendRequest(attempt->request, post.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : post.headers.c_str(),
                         post.headers.empty() ? 0 : static_cast<DWORD>(-1L),
                         length == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), length, length, 0)) {
      return fail();
    }
    answer.bytes_sent = length;
  }
  if (!api.ReceiveResponse(attempt->request, nullptr)) return fail();

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!api.QueryHeaders(attempt->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail();
  }
  answer.answered = true;
  answer.status = status;
  // Each header only as far as a fixed buffer holds it: a longer one is none.
  auto header = [&](DWORD query, std::wstring* out) {
    wchar_t value[1024] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    if (api.QueryHeaders(attempt->request, query, WINHTTP_HEADER_NAME_BY_INDEX, value, &bytes, WINHTTP_NO_HEADER_INDEX)) {
      out->assign(value, bytes / sizeof(wchar_t));
    }
  };
  header(WINHTTP_QUERY_RETRY_AFTER, &answer.retry_after);
  header(WINHTTP_QUERY_LOCATION, &answer.location);
  header(WINHTTP_QUERY_CONTENT_TYPE, &answer.content_type);
  for (;;) {
    DWORD available = 0;
    if (!api.QueryDataAvailable(attempt->request, &available) || available == 0) break;
    std::string chunk(available, '\0');
    DWORD read = 0;
    if (!api.ReadData(attempt->request, &chunk[0], available, &read) || read == 0) break;
    answer.body.append(chunk, 0, read);
    if (answer.body.size() >= kAnswerBodyLimit) {
      answer.body.resize(kAnswerBodyLimit);
      break;
    }
  }
}

DWORD WINAPI Worker(void* parameter) {
  std::unique_ptr<std::shared_ptr<Attempt>> owner(static_cast<std::shared_ptr<Attempt>*>(parameter));
  Attempt* attempt = owner->get();
  Run(attempt);
  // The body's files are let go before the caller hears the answer: it moves the report's folder
  // next, which Windows refuses while a file inside is open.
  attempt->post.body.reset();
  attempt->post.source.reset();
  SetEvent(attempt->answered);
  Hold guard(&attempt->lock);
  if (!attempt->cut) attempt->CloseAll();
  return 0;
}

}  // namespace

bool LoadWinHttp() { return Api().loaded; }

HttpAnswer SendHttpPost(const HttpPost& post) {
  const WinHttp& api = Api();
  if (!api.loaded) {
    HttpAnswer answer;
    answer.error = api.load_error;
    return answer;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->post = post;
  attempt->answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (attempt->answered == nullptr) {
    HttpAnswer answer;
    answer.error = GetLastError();
    return answer;
  }
  auto* handed = new std::shared_ptr<Attempt>(attempt);
  HANDLE thread = CreateThread(nullptr, 0, Worker, handed, 0, nullptr);
  if (thread == nullptr) {
    delete handed;
    HttpAnswer answer;
    answer.error = GetLastError();
    return answer;
  }
  // WinHTTP's own time-outs do not end every wait (a server holding its answer under Wine): the
  // attempt's own limit closes the handles, which ends the worker's blocking call.
  const DWORD limit = post.timeout_ms + 1000;
  if (WaitForSingleObject(attempt->answered, limit) != WAIT_OBJECT_0) {
    {
      Hold guard(&attempt->lock);
      attempt->cut = true;
      attempt->CloseAll();
    }
    // The report's files go now, not when the worker's last blocked write ends: the report is moved
    // next, and the next attempt makes a body of its own.
    if (post.source) post.source->Abandon();
    WaitForSingleObject(thread, kCancelGraceMs);
    CloseHandle(thread);
    Hold guard(&attempt->lock);
    HttpAnswer answer;
    answer.timed_out = true;
    answer.error = ERROR_WINHTTP_TIMEOUT;
    return answer;
  }
  CloseHandle(thread);
  HttpAnswer answer = attempt->answer;
  // Wine's WinHTTP passes the socket's own time-out on (WSAETIMEDOUT) where Windows says 12002.
  if (!answer.answered && (answer.error == ERROR_WINHTTP_TIMEOUT || answer.error == WSAETIMEDOUT)) {
    answer.timed_out = true;
  }
  return answer;
}

bool RetryAfterSeconds(const std::wstring& value, const SYSTEMTIME& now_utc, uint64_t* seconds) {
  std::wstring text = value;
  while (!text.empty() && text.front() == L' ') text.erase(0, 1);
  while (!text.empty() && text.back() == L' ') text.pop_back();
  if (text.empty()) return false;
  bool digits = text.size() <= 10;
  uint64_t delay = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      digits = false;
      break;
    }
    delay = delay * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (digits) {
    *seconds = delay;
    return true;
  }
  // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT" or its older forms) has a time of day and a year.
  size_t run = 0;
  size_t longest_run = 0;
  for (const wchar_t c : text) {
    run = (c >= L'0' && c <= L'9') ? run + 1 : 0;
    longest_run = run > longest_run ? run : longest_run;
  }
  if (text.find(L':') == std::wstring::npos || longest_run < 4) return false;
  const WinHttp& api = Api();
  SYSTEMTIME when = {};
  if (!api.loaded || !api.TimeToSystemTime(text.c_str(), &when) || when.wYear < 1980) return false;
  FILETIME then_time = {};
  FILETIME now_time = {};
  if (!SystemTimeToFileTime(&when, &then_time) || !SystemTimeToFileTime(&now_utc, &now_time)) return false;
  const uint64_t then_ticks = (static_cast<uint64_t>(then_time.dwHighDateTime) << 32) | then_time.dwLowDateTime;
  const uint64_t now_ticks = (static_cast<uint64_t>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
  *seconds = then_ticks > now_ticks ? (then_ticks - now_ticks + 9999999) / 10000000 : 0;
  return true;
}
