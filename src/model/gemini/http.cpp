#include "gemini/http.h"

#include "errors.h"
#include "files/files.h"
#include "gemini/api_error.h"
#include "text/text.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

namespace tovra::model::gemini {

std::string HttpAnswer::header(const std::string& name) const {
  auto found = headers.find(name);
  return found != headers.end() ? found->second : std::string();
}

namespace {

// libcurl and the thirty libraries behind it are mapped when the first
// client is made, not before `main`: the window would otherwise start some
// 30 ms later for a library it needs only once a request is sent. The
// soname is the one the program was built against, found where the system
// finds any library.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

[[noreturn]] void not_loaded(const std::string& why) {
  throw Error("Requests cannot be sent because the network library could not be loaded (" + why + ").");
}

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) not_loaded(std::string(TOVRA_CURL_LIBRARY) + " has no " + name);
}

Curl load_curl() {
  void* library = dlopen(TOVRA_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) not_loaded(dlerror());
  Curl loaded{};
  resolve(library, "curl_global_init", loaded.global_init);
  resolve(library, "curl_easy_init", loaded.easy_init);
  resolve(library, "curl_easy_cleanup", loaded.easy_cleanup);
  resolve(library, "curl_easy_reset", loaded.easy_reset);
  resolve(library, "curl_easy_setopt", loaded.easy_setopt);
  resolve(library, "curl_easy_perform", loaded.easy_perform);
  resolve(library, "curl_easy_getinfo", loaded.easy_getinfo);
  resolve(library, "curl_easy_strerror", loaded.easy_strerror);
  resolve(library, "curl_slist_append", loaded.slist_append);
  resolve(library, "curl_slist_free_all", loaded.slist_free_all);
  if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw Error("Requests cannot be sent because the network library could not be started.");
  return loaded;
}

// Loaded and started once, by the first thread to get here; a failure is
// thrown to that caller and the next one tries again.
const Curl& curl_library() {
  static const Curl loaded = load_curl();
  return loaded;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// One exchange in the making: the answer and what it may still grow to.
struct Exchange {
  HttpAnswer answer;
  const HttpLimits& limits;
  // Where a download's body goes instead of `answer.body`.
  std::FILE* sink = nullptr;
  std::uint64_t written = 0;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool headers_too_large = false;
  bool unwritable = false;
};

// Returning less than was given ends the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
  if (exchange->sink) {
    if (exchange->written + size * count > exchange->limits.max_download_bytes) {
      exchange->too_large = true;
      return 0;
    }
    if (std::fwrite(data, 1, size * count, exchange->sink) != size * count) {
      exchange->unwritable = true;
      return 0;
    }
    exchange->written += size * count;
    return size * count;
  }
  if (exchange->answer.body.size() + size * count > exchange->limits.max_body_bytes) {
    exchange->too_large = true;
    return 0;
  }
  std::string& body = exchange->answer.body;
  if (body.empty()) {
    // A 4K image answer is tens of megabytes: room for all of it at once
    // saves copying it over and over while it grows. Compressed answers
    // grow past this as before.
    const std::string length = exchange->answer.header("content-length");
    std::size_t expected = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), expected);
    if (error == std::errc() && end == length.data() + length.size())
      body.reserve(std::min(expected, exchange->limits.max_body_bytes));
  }
  body.append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
  exchange->header_bytes += size * count;
  if (exchange->header_bytes > exchange->limits.max_header_bytes) {
    exchange->headers_too_large = true;
    return 0;
  }
  HttpAnswer* answer = &exchange->answer;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say) starts a new answer.
    answer->headers.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    answer->reason = second == std::string_view::npos ? std::string() : trimmed(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    answer->headers[lower(std::string(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  return size * count;
}

// True for a host that is this computer by its address or its reserved name.
bool is_loopback(const QString& host) {
  if (host == u"localhost" || host == u"::1") return true;
  const QStringList octets = host.split(u'.');
  if (octets.size() != 4 || octets.front() != u"127") return false;
  for (const QString& octet : octets) {
    bool number = false;
    const int value = octet.toInt(&number);
    if (!number || value < 0 || value > 255 || octet.startsWith(u'+')) return false;
  }
  return true;
}

}  // namespace

bool is_plain_http_elsewhere(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  return parsed.scheme().compare(u"http", Qt::CaseInsensitive) == 0 && !is_loopback(parsed.host());
}

Http::Http(HttpLimits limits) : limits_(limits) {
  handle_ = curl_library().easy_init();
  if (!handle_) throw ConnectionError("The network library could not be started.");
}

Http::~Http() { curl_library().easy_cleanup(static_cast<CURL*>(handle_)); }

HttpAnswer Http::perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                         std::string_view body) {
  return run(method, url, headers, body, nullptr);
}

HttpAnswer Http::download(const std::string& url, const std::vector<std::string>& headers,
                          const std::filesystem::path& file) {
  std::FILE* sink = std::fopen(file.c_str(), "wb");
  if (!sink) throw Error("The download could not be written to " + file.filename().string() + ".");
  HttpAnswer answer;
  try {
    answer = run("GET", url, headers, {}, sink);
  } catch (...) {
    std::fclose(sink);
    throw;
  }
  if (std::fclose(sink) != 0) throw Error("The download could not be written to " + file.filename().string() + ".");
  if (answer.status < 200 || answer.status >= 300) {
    // An error's own words, for the caller to report.
    std::ifstream in(file, std::ios::binary);
    answer.body.resize(std::size_t{1} << 20);
    in.read(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
    answer.body.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  }
  return answer;
}

HttpAnswer Http::run(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     std::string_view body, std::FILE* sink) {
  const Curl& library = curl_library();
  CURL* curl = static_cast<CURL*>(handle_);
  // Reset drops the previous request's options but keeps the connection.
  library.easy_reset(curl);
  Exchange exchange{{}, limits_};
  exchange.sink = sink;
  HttpAnswer& answer = exchange.answer;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  for (const std::string& header : headers) header_list = library.slist_append(header_list, header.c_str());
  // libcurl would otherwise pause a second for "100 Continue" on large bodies.
  header_list = library.slist_append(header_list, "Expect:");

  library.easy_setopt(curl, CURLOPT_URL, url.c_str());
  library.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  library.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  library.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  library.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  library.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Compressed answers are welcome: the body limit counts them decoded.
  library.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  library.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
  library.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  library.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  library.easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  library.easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits_.keepalive.count()));
  library.easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits_.keepalive.count()));
  library.easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  library.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  library.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  library.easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  library.easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  library.easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  if (method == "POST") {
    library.easy_setopt(curl, CURLOPT_POST, 1L);
    library.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    library.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    library.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = library.easy_perform(curl);
  library.slist_free_all(header_list);
  library.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (exchange.headers_too_large)
    throw Error("The Gemini answer's headers are larger than " + core::byte_count(limits_.max_header_bytes) +
                " and were not read.");
  if (exchange.unwritable) throw Error("The download could not be written to disk (is the disk full?).");
  if (exchange.too_large)
    throw Error("The Gemini answer is larger than " +
                core::byte_count(sink ? static_cast<std::size_t>(limits_.max_download_bytes) : limits_.max_body_bytes) +
                " and was not read.");
  if (code != CURLE_OK) {
    // libcurl's own words; the detail names the host at most, and the key
    // never travels in a URL. A stall says "timed out" in so many words,
    // so the retry policy takes it for the transient failure it is.
    std::string text = library.easy_strerror(code);
    const std::string detail = trimmed(error_text);
    if (!detail.empty() && detail != text) text += " (" + detail + ")";
    if (code == CURLE_OPERATION_TIMEDOUT) text = "The connection timed out: " + text;
    throw ConnectionError(core::outside_text(text + "."));
  }
  library.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace tovra::model::gemini
