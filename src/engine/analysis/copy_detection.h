#pragma once

#include "json/json_form.h"
#include "project/project.h"
#include "records/request_options.h"

#include <QByteArray>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Copy detection: the analysis model reads the master and proposes its text
// blocks as editable regions. Nothing it returns is trusted as final; the
// window stores the regions unapproved for the user to review.
namespace tovra::analysis {

/// One detected text block (`DetectedText`), as the model reports it.
struct DetectedText {
  std::string text;
  core::Box box;
  std::string role;
  std::string malay;
  std::string simplified_chinese;
  std::string traditional_chinese;
  std::string color = "#FFFFFF";
  std::string background_color = "#12171D";
  bool bold = false;
};

/// The model's whole answer (`Analysis`): the blocks in reading order.
struct Analysis {
  std::vector<DetectedText> regions;
};

/// `Analysis` as a response schema in the protocol's form (upper-case
/// types, `required`, `propertyOrdering`, the descriptions of "box" and
/// "role").
json::Json analysis_schema();

/// Reads an answer's text against `Analysis`: a missing required member or a
/// value of the wrong type fails (nothing is converted), an absent optional
/// member takes its default, and members the schema does not name are
/// ignored. Boxes are not checked here. Throws `tovra::Error`.
Analysis parse_analysis(const std::optional<std::string>& text);

/// The nine-line prompt sent with the master (no final line feed).
const std::string& copy_detection_prompt();

/// The master as it is sent.
struct MasterImage {
  QByteArray bytes;
  std::string mime;
};

/// By the file name's extension, in lower case: ".png", ".jpg"/".jpeg" and
/// ".webp" travel as the file's bytes unchanged; anything else is decoded,
/// turned upright, converted to RGB and sent as PNG. Throws `tovra::Error`
/// for an unreadable or undecodable file.
MasterImage master_image(const std::filesystem::path& master);

/// The editable region for one block: translations "ms", "zh-CN", "zh-TW",
/// `translate` only for "headline" and "copy", fonts, italic and alignment
/// at their defaults.
core::TextRegion to_region(const DetectedText& detected);

/// Detects the copy printed on the master and returns it as regions in the
/// order the model gave. Only the key travels in the request options, so
/// transient errors get the default number of tries and nothing can stop
/// them. One box that fails `validate_box` fails the whole detection with
/// that box's message. Throws `tovra::Error`. Runs on the worker thread.
std::vector<core::TextRegion> analyse(const std::filesystem::path& master, const std::string& api_key);
/// The same for a master already read with `master_image`: everything that
/// fails here fails once the request is under way.
std::vector<core::TextRegion> analyse(const MasterImage& image, const std::string& api_key);
/// The same with the key and the model access of `access`; nothing else of
/// it travels.
std::vector<core::TextRegion> analyse(const std::filesystem::path& master, const records::RequestOptions& access);
std::vector<core::TextRegion> analyse(const MasterImage& image, const records::RequestOptions& access);

}  // namespace tovra::analysis
