#include "gemini/api_error.h"

#include "errors.h"
#include "json/json_form.h"
#include "text/text.h"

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
    return ApiError(status, core::outside_text(text));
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
  return ApiError(status, core::outside_text(text));
}

}  // namespace tovra::model::gemini
