#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::model::gemini {

/// One HTTP exchange's answer. Header names are lower case.
struct HttpAnswer {
  long status = 0;
  std::string reason;
  std::string body;
  std::map<std::string, std::string> headers;

  /// The value of a header by its lower-case name, or empty.
  std::string header(const std::string& name) const;
};

/// Bounds on every request, so that a stalled network never hangs a batch
/// and no answer fills the memory. Tests shorten them.
struct HttpLimits {
  /// Until the connection (TLS included) is up.
  std::chrono::seconds connect{30};
  /// A request whose answer arrives slower than `low_speed_bytes` a second
  /// for this long fails as timed out. Generous: the service may send
  /// nothing for minutes while it makes a 4K image.
  std::chrono::seconds low_speed_time{600};
  long low_speed_bytes = 1;
  /// TCP keepalive probes on an idle connection, so that a quiet wait for
  /// an answer is neither dropped by a router nor kept up after the peer
  /// has gone.
  std::chrono::seconds keepalive{60};
  /// The largest answer body, counted after decompression: far above a 4K
  /// image answer (some 70 MB of base64).
  std::size_t max_body_bytes = std::size_t{256} << 20;
  std::size_t max_header_bytes = std::size_t{1} << 20;
  /// The largest body `download` writes to disk: a day's batch of 4K
  /// images fits many times over.
  std::uint64_t max_download_bytes = std::uint64_t{64} << 30;
};

/// True for a plain http URL to any host but this computer (127.0.0.0/8,
/// ::1 or localhost): a secret sent there would cross the network readable.
bool is_plain_http_elsewhere(const std::string& url);

/// A libcurl easy handle for one client: requests made through it reuse its
/// connection. TLS peers are verified, redirects are never followed, only
/// http and https are spoken, and nothing is logged. Every request is
/// bounded by the limits (a stall fails with a text holding "timed out",
/// which the retry policy treats as transient; an answer over its size
/// fails with one sentence); a request in flight is never interrupted
/// otherwise. Not thread-safe: one client, one thread.
class Http {
public:
  explicit Http(HttpLimits limits = {});
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  /// Sends one request. `headers` are "Name: value" lines; `body` is sent as
  /// it stands (it is not copied and must live through the call). Throws
  /// `ConnectionError` when no answer arrives, `tovra::Error` for an answer
  /// over the limits; any status is returned.
  HttpAnswer perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     std::string_view body = {});

  /// Sends one GET whose answer body is written to `file` (created or
  /// truncated) as it arrives, never held in memory, up to
  /// `max_download_bytes`. For a status other than 2xx the answer's body
  /// holds the file's first megabyte, for its error. Throws as `perform`,
  /// and `tovra::Error` when the file cannot be written.
  HttpAnswer download(const std::string& url, const std::vector<std::string>& headers,
                      const std::filesystem::path& file);

private:
  HttpAnswer run(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                 std::string_view body, std::FILE* sink);

  void* handle_;
  HttpLimits limits_;
};

}  // namespace tovra::model::gemini
