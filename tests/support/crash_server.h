// The loopback crash server (crash_server.py, run by Debian's own python3) seen from a test under
// Wine: started per case on a free port of 127.0.0.1, scripted, and read back request by request.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "json/json_reader.h"

namespace testfiles {

// The Windows path of the prefix for a Unix path of this machine (Wine's own mapping; the other
// way is UnixPath in unix_links.h).
std::wstring WindowsPath(const std::string& unix_path);

class CrashServer {
 public:
  enum class Mode { kHttp, kSelfSignedHttps, kClosedPort };

  // Starts the server in `folder` with the answers of `script` (crash_server.py's JSON form; empty
  // for "200 with a new id") and waits for its port. `started()` tells whether it came up. With
  // `stand_in` ("sentry", "socorro", "bugsplat", "backtrace") it enforces that server's rules and
  // answers as it does (stand_in_servers.py).
  CrashServer(const std::wstring& folder, const std::string& script, Mode mode = Mode::kHttp,
              const std::string& stand_in = "");
  ~CrashServer();  // asks the server to end
  CrashServer(const CrashServer&) = delete;
  CrashServer& operator=(const CrashServer&) = delete;

  bool started() const { return port_ != 0; }
  unsigned port() const { return port_; }
  std::wstring Url(const std::wstring& path = L"/submit") const;

  // The requests received so far, in order (each request.json, read strictly).
  std::vector<JsonValue> Requests() const;
  size_t RequestCount() const;
  // The bytes of file part `field` of request `number` (from 1).
  std::string Part(size_t number, const std::string& field) const;

 private:
  std::wstring folder_;
  unsigned port_ = 0;
  bool stop_on_end_ = true;
};

}  // namespace testfiles
