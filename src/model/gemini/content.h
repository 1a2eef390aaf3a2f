#pragma once

#include "json/json_form.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::model::gemini {

/// One item of a request's content list: a text, image bytes sent inline, or
/// a reference to a file uploaded through the Files API.
struct Part {
  enum class Kind { text, inline_image, file_reference };
  Kind kind = Kind::text;
  std::string text;  // the text of a text part
  QByteArray bytes;  // the bytes of an inline image
  std::string mime;  // the MIME type of an image part
  std::string uri;   // the file URI of a file reference

  static Part of_text(std::string text);
  static Part of_inline(QByteArray bytes, std::string mime);
  static Part of_file(std::string uri, std::string mime);
};

/// The ordered content list of one request (one user turn).
using Content = std::vector<Part>;

/// The image configuration of an image request: a ratio key such as "4:5"
/// and "1K", "2K" or "4K".
struct ImageConfig {
  std::string aspect_ratio;
  std::string image_size;
};

/// A file held by the Files API.
struct UploadedFile {
  std::string name;  // "files/abc123"
  std::string uri;
  std::string mime_type;
  std::string state;  // "ACTIVE", "PROCESSING" or "FAILED"
};

/// A generate answer, kept whole for the callers' audits.
struct GenerateAnswer {
  GenerateAnswer() = default;
  explicit GenerateAnswer(json::Json value, std::shared_ptr<const std::string> text = nullptr)
      : body(std::move(value)), received(std::move(text)) {}

  json::Json body;
  /// The answer's text as received, when `read_answer` left its long
  /// inline data out of `body`: each such "data" member of `body` then
  /// holds a stand-in (a NUL, then "{offset}:{length}" in this text), which
  /// `image()` reads through. Empty for a value parsed whole.
  std::shared_ptr<const std::string> received;

  /// The bytes of the first part, over the candidates and their parts in
  /// order, that is not a thought and carries non-empty inline data; nothing
  /// when there is none. The label's MIME type is not trusted: callers decode
  /// the bytes. Throws `tovra::Error` when that data is not base64.
  std::optional<QByteArray> image() const;
  /// The first candidate's non-thought text parts joined; nothing when there
  /// are none.
  std::optional<std::string> text() const;
  /// The first candidate's `finishReason`, or empty.
  std::string finish_reason() const;
  /// `promptFeedback.blockReason`, or empty.
  std::string block_reason() const;
};

/// A generate answer's text read as `json::parse` reads it, with the same
/// errors ("The Gemini answer …"); an empty text is an empty object. A
/// "data" member holding more than a few kilobytes of plain base64 is not
/// copied into the value: `image()` decodes it from the text itself.
GenerateAnswer read_answer(std::string text);

/// The text of a generate request: `{"contents": [one user turn with
/// camelCase parts, inline bytes in standard base64], "generationConfig":
/// generation_config}`, exactly as nlohmann's compact dump writes that
/// value, but with each image's base64 written once, straight into it.
/// Throws nlohmann's `type_error` for text that is not UTF-8, as the dump
/// does.
std::string request_body(const Content& content, const json::Json& generation_config);

}  // namespace tovra::model::gemini
