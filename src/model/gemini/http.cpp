#include "gemini/http.h"

#include "errors.h"
#include "files/files.h"
#include "gemini/api_error.h"
#include "text/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace tovra::model::gemini {

std::string HttpAnswer::header(const std::string& name) const {
  auto found = headers.find(name);
  return found != headers.end() ? found->second : std::string();
}

namespace {

void start_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool headers_too_large = false;
};

// Returning less than was given ends the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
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

}  // namespace

Http::Http(HttpLimits limits) : limits_(limits) {
  start_curl();
  handle_ = curl_easy_init();
  if (!handle_) throw ConnectionError("The network library could not be started.");
}

Http::~Http() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpAnswer Http::perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                         std::string_view body) {
  CURL* curl = static_cast<CURL*>(handle_);
  // Reset drops the previous request's options but keeps the connection.
  curl_easy_reset(curl);
  Exchange exchange{{}, limits_};
  HttpAnswer& answer = exchange.answer;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  for (const std::string& header : headers) header_list = curl_slist_append(header_list, header.c_str());
  // libcurl would otherwise pause a second for "100 Continue" on large bodies.
  header_list = curl_slist_append(header_list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Compressed answers are welcome: the body limit counts them decoded.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits_.keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits_.keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(header_list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (exchange.headers_too_large)
    throw Error("The Gemini answer's headers are larger than " + core::byte_count(limits_.max_header_bytes) +
                " and were not read.");
  if (exchange.too_large)
    throw Error("The Gemini answer is larger than " + core::byte_count(limits_.max_body_bytes) + " and was not read.");
  if (code != CURLE_OK) {
    // libcurl's own words; the detail names the host at most, and the key
    // never travels in a URL. A stall says "timed out" in so many words,
    // so the retry policy takes it for the transient failure it is.
    std::string text = curl_easy_strerror(code);
    const std::string detail = trimmed(error_text);
    if (!detail.empty() && detail != text) text += " (" + detail + ")";
    if (code == CURLE_OPERATION_TIMEDOUT) text = "The connection timed out: " + text;
    throw ConnectionError(core::outside_text(text + "."));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace tovra::model::gemini
