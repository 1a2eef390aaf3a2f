#pragma once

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

/// A libcurl easy handle for one client: requests made through it reuse its
/// connection. TLS peers are verified, redirects are never followed, only
/// http and https are spoken, and nothing is logged. Not thread-safe: one
/// client, one thread.
class Http {
public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  /// Sends one request. `headers` are "Name: value" lines; `body` is sent as
  /// it stands (it is not copied and must live through the call). Throws
  /// `ConnectionError` when no answer arrives; any status is returned.
  HttpAnswer perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     std::string_view body = {});

private:
  void* handle_;
};

}  // namespace tovra::model::gemini
