#include "gemini/content.h"

#include "errors.h"

namespace tovra::model::gemini {

Part Part::of_text(std::string text) {
  Part part;
  part.text = std::move(text);
  return part;
}

Part Part::of_inline(QByteArray bytes, std::string mime) {
  Part part;
  part.kind = Kind::inline_image;
  part.bytes = std::move(bytes);
  part.mime = std::move(mime);
  return part;
}

Part Part::of_file(std::string uri, std::string mime) {
  Part part;
  part.kind = Kind::file_reference;
  part.uri = std::move(uri);
  part.mime = std::move(mime);
  return part;
}

json::Json contents_json(const Content& content) {
  json::Json parts = json::Json::array();
  for (const Part& part : content) {
    switch (part.kind) {
      case Part::Kind::text: parts.push_back({{"text", part.text}}); break;
      case Part::Kind::inline_image:
        parts.push_back({{"inlineData", {{"mimeType", part.mime}, {"data", part.bytes.toBase64().toStdString()}}}});
        break;
      case Part::Kind::file_reference:
        parts.push_back({{"fileData", {{"mimeType", part.mime}, {"fileUri", part.uri}}}});
        break;
    }
  }
  return json::Json::array({{{"role", "user"}, {"parts", parts}}});
}

namespace {

const json::Json& empty_array() {
  static const json::Json empty = json::Json::array();
  return empty;
}

// Missing or mistyped members count as none, as the service's own clients do.
const json::Json& array_at(const json::Json& object, const char* key) {
  if (!object.is_object()) return empty_array();
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : empty_array();
}

const json::Json& parts_of(const json::Json& candidate) {
  if (!candidate.is_object()) return empty_array();
  auto content = candidate.find("content");
  return content != candidate.end() ? array_at(*content, "parts") : empty_array();
}

bool is_thought(const json::Json& part) {
  auto found = part.find("thought");
  return found != part.end() && found->is_boolean() && found->get<bool>();
}

QByteArray decode_base64(const std::string& data) {
  // Answers may use either alphabet; the URL-safe one maps onto the standard.
  QByteArray text = QByteArray::fromStdString(data);
  text.replace('-', '+').replace('_', '/');
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw Error("The Gemini answer held image data that is not valid base64.");
  return *decoded;
}

std::string text_at(const json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<QByteArray> GenerateAnswer::image() const {
  for (const json::Json& candidate : array_at(body, "candidates")) {
    for (const json::Json& part : parts_of(candidate)) {
      if (!part.is_object() || is_thought(part)) continue;
      auto inline_data = part.find("inlineData");
      if (inline_data == part.end()) continue;
      const std::string data = text_at(*inline_data, "data");
      if (data.empty()) continue;
      QByteArray bytes = decode_base64(data);
      if (!bytes.isEmpty()) return bytes;
    }
  }
  return std::nullopt;
}

std::optional<std::string> GenerateAnswer::text() const {
  const json::Json& candidates = array_at(body, "candidates");
  if (candidates.empty()) return std::nullopt;
  std::optional<std::string> joined;
  for (const json::Json& part : parts_of(candidates.front())) {
    if (!part.is_object() || is_thought(part)) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    joined = joined.value_or("") + text->get<std::string>();
  }
  return joined;
}

std::string GenerateAnswer::finish_reason() const {
  const json::Json& candidates = array_at(body, "candidates");
  return candidates.empty() ? std::string() : text_at(candidates.front(), "finishReason");
}

std::string GenerateAnswer::block_reason() const {
  if (!body.is_object()) return {};
  auto feedback = body.find("promptFeedback");
  return feedback != body.end() ? text_at(*feedback, "blockReason") : std::string();
}

}  // namespace tovra::model::gemini
