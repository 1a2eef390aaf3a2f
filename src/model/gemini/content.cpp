#include "gemini/content.h"

#include "errors.h"
#include "gemini/base64.h"

#include <array>
#include <charconv>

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

std::string request_body(const Content& content, const json::Json& generation_config) {
  // Every piece but the base64 is dumped by nlohmann itself, so texts are
  // escaped (and refused) exactly as a dump of the whole value would.
  const auto quoted = [](const std::string& text) { return json::Json(text).dump(); };
  const std::string config = generation_config.dump();
  std::size_t size = config.size() + 64;
  for (const Part& part : content)
    size += (part.text.size() + part.mime.size() + part.uri.size()) * 6 + 64 +
            static_cast<std::size_t>(part.bytes.size() + 2) / 3 * 4;
  std::string body;
  body.reserve(size);
  body += R"({"contents":[{"role":"user","parts":[)";
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Part& part = content[i];
    if (i > 0) body += ',';
    switch (part.kind) {
      case Part::Kind::text: body.append(R"({"text":)").append(quoted(part.text)).append("}"); break;
      case Part::Kind::inline_image:
        body.append(R"({"inlineData":{"mimeType":)").append(quoted(part.mime)).append(R"(,"data":")");
        append_base64(body, part.bytes);
        body.append(R"("}})");
        break;
      case Part::Kind::file_reference:
        body.append(R"({"fileData":{"mimeType":)")
            .append(quoted(part.mime))
            .append(R"(,"fileUri":)")
            .append(quoted(part.uri))
            .append("}}");
        break;
    }
  }
  body.append(R"(]}],"generationConfig":)").append(config).append("}");
  return body;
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

// Inline data shorter than this is parsed like any other text.
constexpr std::size_t LONG_DATA = 4096;
constexpr std::string_view ANSWER = "The Gemini answer";

// A table: the scan runs over every character of a 4K image's base64.
constexpr std::array<bool, 256> PLAIN_BASE64 = [] {
  std::array<bool, 256> plain{};
  for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_="))
    plain[c] = true;
  return plain;
}();

std::size_t after_space(const std::string& text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// A stand-in for a string left in the received text.
std::string stand_in(std::size_t offset, std::size_t length) {
  return "\"\\u0000" + std::to_string(offset) + ":" + std::to_string(length) + "\"";
}

// The text with the value of every `"data": "…"` member that is long and
// plain base64 replaced by its stand-in; nothing when there is none. Only
// string contents change, and only to other valid string contents, so the
// skeleton is valid JSON exactly when the text is; its value differs only
// in the stand-ins. Nothing, too, when the text may hold a NUL of its own
// ("\u0000"): a stand-in must never be mistaken for real data.
std::optional<std::string> skeleton_of(const std::string& text) {
  std::string skeleton;
  std::size_t copied = 0;
  std::size_t cuts = 0;
  for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at)) {
    std::size_t close = at + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) return std::nullopt;  // the parser says where
    const bool data_key = close - at == 5 && text.compare(at + 1, 4, "data") == 0;
    at = close + 1;
    if (!data_key) continue;
    std::size_t value = after_space(text, at);
    if (value >= text.size() || text[value] != ':') continue;
    value = after_space(text, value + 1);
    if (value >= text.size() || text[value] != '"') continue;
    std::size_t end = value + 1;
    while (end < text.size() && PLAIN_BASE64[static_cast<unsigned char>(text[end])]) ++end;
    if (end >= text.size() || text[end] != '"' || end - value - 1 < LONG_DATA) continue;
    skeleton.append(text, copied, value - copied).append(stand_in(value + 1, end - value - 1));
    copied = end + 1;
    at = end + 1;
    ++cuts;
  }
  if (cuts == 0) return std::nullopt;
  skeleton.append(text, copied);
  std::size_t nuls = 0;
  for (std::size_t at = skeleton.find("\\u0000"); at != std::string::npos; at = skeleton.find("\\u0000", at + 1)) ++nuls;
  if (nuls != cuts) return std::nullopt;
  return skeleton;
}

// The text a "data" member stands for: itself, or the received text its
// stand-in names.
std::string_view held_text(const std::string& data, const std::string* received) {
  if (!received || data.empty() || data.front() != '\0') return data;
  std::size_t offset = 0;
  std::size_t length = 0;
  const char* end = data.data() + data.size();
  const auto first = std::from_chars(data.data() + 1, end, offset);
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ':') return data;
  const auto second = std::from_chars(first.ptr + 1, end, length);
  if (second.ec != std::errc() || second.ptr != end || offset > received->size() ||
      length > received->size() - offset)
    return data;
  return std::string_view(*received).substr(offset, length);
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
      if (inline_data == part.end() || !inline_data->is_object()) continue;
      auto data = inline_data->find("data");
      if (data == inline_data->end() || !data->is_string()) continue;
      const std::string_view text = held_text(data->get_ref<const std::string&>(), received.get());
      if (text.empty()) continue;
      // Answers may use either alphabet.
      std::optional<QByteArray> bytes = decode_base64(text);
      if (!bytes) throw Error("The Gemini answer held image data that is not valid base64.");
      if (!bytes->isEmpty()) return bytes;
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

GenerateAnswer read_answer(std::string text) {
  const std::string what(ANSWER);
  if (text.empty()) return GenerateAnswer(json::Json::object());
  if (const std::optional<std::string> skeleton = skeleton_of(text)) {
    try {
      json::Json body = json::parse(*skeleton, what);
      return GenerateAnswer(std::move(body), std::make_shared<const std::string>(std::move(text)));
    } catch (const Error&) {
      // Only the text itself can say where it is wrong.
    }
  }
  return GenerateAnswer(json::parse(text, what));
}

}  // namespace tovra::model::gemini
