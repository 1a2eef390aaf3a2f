#include "gemini/api_error.h"

#include "json/json_form.h"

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

ApiError ApiError::from_answer(int status, const std::string& reason, const std::string& body) {
  json::Json parsed;
  try {
    parsed = json::Json::parse(body);
  } catch (const json::Json::exception&) {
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
    return ApiError(status, text);
  }
  std::string text = std::to_string(status);
  text.append(" ").append(reason.empty() ? standard_reason(status) : reason).append(".");
  if (!body.empty()) {
    // Cut on a UTF-8 character boundary so the sentence stays valid text.
    std::size_t end = 0;
    for (int count = 0; end < body.size() && count < 500; ++count) {
      ++end;
      while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
    text.append(" ").append(body, 0, end);
  }
  return ApiError(status, text);
}

}  // namespace tovra::model::gemini
