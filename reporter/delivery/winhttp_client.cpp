#include "delivery/winhttp_client.h"

#include <winhttp.h>
#include <winsock2.h>

#include <memory>

#include "system_library.h"

namespace {

// How long a cut attempt's worker gets to notice its closed handles before it is left to end alone.
constexpr DWORD kCancelGraceMs = 3000;
constexpr size_t kAnswerBodyLimit = 64 * 1024;
constexpr wchar_t kUserAgent[] = L"bootstrappercrashhandler/1";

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
  HttpPost post;
  std::string body;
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

  // The whole body in one buffer with its length declared: WinHTTP sends Content-Length, never chunks.
  const DWORD length = static_cast<DWORD>(attempt->body.size());
  if (!api.SendRequest(attempt->request, post.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : post.headers.c_str(),
                       post.headers.empty() ? 0 : static_cast<DWORD>(-1L),
                       length == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(attempt->body.data()), length, length,
                       0)) {
    return fail();
  }
  answer.bytes_sent = length;
  if (!api.ReceiveResponse(attempt->request, nullptr)) return fail();

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!api.QueryHeaders(attempt->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail();
  }
  answer.answered = true;
  answer.status = status;
  wchar_t retry_after[256] = {};
  size = sizeof retry_after - sizeof(wchar_t);
  if (api.QueryHeaders(attempt->request, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, retry_after, &size,
                       WINHTTP_NO_HEADER_INDEX)) {
    answer.retry_after.assign(retry_after, size / sizeof(wchar_t));
  }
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
  attempt->post.body = nullptr;
  if (post.body != nullptr) attempt->body = *post.body;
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
