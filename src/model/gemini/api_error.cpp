#include "gemini/api_error.h"

#include "errors.h"
#include "json/json_form.h"
#include "text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovra::model::gemini {

namespace {

// Reason phrases for answers that carry none (HTTP/2 has no status text).
std::string standard_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP error";
  }
}

const json::Json* error_object(const json::Json& body) {
  const json::Json* holder = &body;
  if (holder->is_array() && holder->size() == 1) holder = &(*holder)[0];
  if (!holder->is_object()) return nullptr;
  auto found = holder->find("error");
  if (found == holder->end() || !found->is_object()) return nullptr;
  return &*found;
}

std::string text_of(const json::Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The length of the duration at the start of `text` ("41s", "0.5s",
// "41.2s", "520ms", "1m5s", "12 s", "2 minutes") and its seconds; a length
// of 0 when it does not start with one. Units are matched whole, so "5 more"
// is not five minutes.
std::pair<std::size_t, double> leading_duration(std::string_view text) {
  static constexpr std::pair<std::string_view, double> UNITS[] = {
      {"hours", 3600}, {"hour", 3600},  {"minutes", 60}, {"minute", 60}, {"min", 60}, {"ms", 0.001},
      {"seconds", 1},  {"second", 1},   {"sec", 1},      {"h", 3600},    {"m", 60},   {"s", 1}};
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  std::size_t used = 0;
  double seconds = 0;
  for (std::size_t at = 0;;) {
    while (used > 0 && at < text.size() && text[at] == ' ') ++at;
    const std::size_t number_start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == number_start) break;
    if (at + 1 < text.size() && text[at] == '.' && is_digit(text[at + 1])) {
      ++at;
      while (at < text.size() && is_digit(text[at])) ++at;
    }
    // from_chars, not strtod: the programs run in the user's locale, where
    // the decimal mark may be a comma.
    double number = 0;
    if (std::from_chars(text.data() + number_start, text.data() + at, number).ec != std::errc()) break;
    while (at < text.size() && text[at] == ' ') ++at;
    const auto unit = std::find_if(std::begin(UNITS), std::end(UNITS), [&](const auto& candidate) {
      const std::string_view rest = text.substr(at);
      if (rest.size() < candidate.first.size()) return false;
      for (std::size_t i = 0; i < candidate.first.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(rest[i])) != candidate.first[i]) return false;
      return rest.size() == candidate.first.size() || !is_letter(rest[candidate.first.size()]);
    });
    if (unit == std::end(UNITS)) break;
    at += unit->first.size();
    seconds += number * unit->second;
    used = at;
  }
  return {used, seconds};
}

// The delay of a `google.rpc.RetryInfo` detail: a protobuf Duration string.
std::optional<double> retry_info_delay(const json::Json& error) {
  auto details = error.find("details");
  if (details == error.end() || !details->is_array()) return std::nullopt;
  for (const json::Json& detail : *details) {
    if (!detail.is_object() || text_of(detail, "@type") != "type.googleapis.com/google.rpc.RetryInfo") continue;
    const std::string delay = text_of(detail, "retryDelay");
    const auto [used, seconds] = leading_duration(delay);
    if (used > 0 && used == delay.size()) return seconds;
  }
  return std::nullopt;
}

// The delay of a message's "Please retry in 41.2s.".
std::optional<double> message_delay(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view PHRASE = "retry in ";
  for (std::size_t at = lower.find(PHRASE); at != std::string::npos; at = lower.find(PHRASE, at + 1)) {
    const auto [used, seconds] = leading_duration(std::string_view(text).substr(at + PHRASE.size()));
    if (used > 0) return seconds;
  }
  return std::nullopt;
}

}  // namespace

ApiError ApiError::from_answer(int status, const std::string& reason_phrase, const std::string& body) {
  // Everything below comes from outside: a proxy's page may be Latin-1, and
  // the text goes on to records, cards and terminals.
  const std::string reason = core::valid_utf8(reason_phrase);
  json::Json parsed;
  try {
    parsed = json::parse(body, "The error answer");
  } catch (const Error&) {
    parsed = nullptr;
  }
  if (const json::Json* error = error_object(parsed)) {
    int code = status;
    if (auto found = error->find("code"); found != error->end() && found->is_number_integer())
      code = found->get<int>();
    std::string word = text_of(*error, "status");
    if (word.empty()) word = reason.empty() ? standard_reason(status) : reason;
    std::string text = std::to_string(code);
    text.append(" ").append(word).append(".");
    if (const std::string message = text_of(*error, "message"); !message.empty()) text.append(" ").append(message);
    text = core::outside_text(text);
    std::optional<double> delay = retry_info_delay(*error);
    if (!delay) delay = message_delay(text);
    return ApiError(status, text, delay);
  }
  std::string text = std::to_string(status);
  text.append(" ").append(reason.empty() ? standard_reason(status) : reason).append(".");
  if (!body.empty()) {
    // The page's first 500 characters, cut on a character boundary.
    const std::string page = core::valid_utf8(body);
    std::size_t end = 0;
    for (int count = 0; end < page.size() && count < 500; ++count) {
      ++end;
      while (end < page.size() && (static_cast<unsigned char>(page[end]) & 0xC0) == 0x80) ++end;
    }
    text.append(" ").append(page, 0, end);
  }
  text = core::outside_text(text);
  return ApiError(status, text, message_delay(text));
}

}  // namespace tovra::model::gemini
