#include "image_transport/image_transport.h"

#include "errors.h"
#include "gemini/api_error.h"
#include "imaging/imaging.h"

#include <QCryptographicHash>
#include <QFile>

#include <array>
#include <utility>

namespace tovra::image_transport {

namespace {

struct RoleField {
  const char* role;
  std::string core::Project::*path;
};

constexpr std::array<RoleField, 5> ROLES{{
    {MASTER_ROLE, &core::Project::source},
    {"PRODUCT DETAIL REFERENCE", &core::Project::product},
    {"LOGO DETAIL REFERENCE", &core::Project::logo},
    {"ICON DETAIL REFERENCE", &core::Project::icons},
    {"BACKGROUND REFERENCE", &core::Project::background},
}};

QByteArray read_whole(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  const std::string name = path.filename().string();
  if (!file.open(QIODevice::ReadOnly)) throw Error(name + " could not be read: " + file.errorString().toStdString() + ".");
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw Error(name + " could not be read: " + file.errorString().toStdString() + ".");
  return bytes;
}

std::string sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

json::Json size_json(imaging::Size size) { return json::Json::array({size.width, size.height}); }

}  // namespace

records::Payloads reference_payloads(const core::Project& project) {
  records::Payloads payloads;
  for (const RoleField& field : ROLES) {
    const std::string& path = project.*field.path;
    if (path.empty()) continue;
    const std::filesystem::path file(path);
    QByteArray bytes = read_whole(file);
    const imaging::Picture picture = imaging::Picture::from_bytes(bytes, file.filename().string());
    picture.decode_all();
    switch (picture.format()) {
      case imaging::Format::jpeg:
      case imaging::Format::png:
      case imaging::Format::webp:
        payloads.push_back({field.role, std::move(bytes), imaging::mime_type(picture.format())});
        break;
      default:
        // Converted with a fixed encoder setting and no metadata, so the
        // same file always gives the same bytes (and the same hashes).
        payloads.push_back({field.role, picture.upright().rgba8().png(), "image/png"});
        break;
    }
  }
  if (payloads.empty() || payloads.front().role != MASTER_ROLE)
    throw Error("A valid master image is required; text-only generation is not allowed.");
  return payloads;
}

std::int64_t total_bytes(const records::Payloads& payloads) {
  std::int64_t total = 0;
  for (const auto& payload : payloads) total += payload.bytes.size();
  return total;
}

bool uses_files_api(const records::Payloads& payloads) { return total_bytes(payloads) > TRANSPORT_LIMIT; }

gemini::Content reference_parts(const records::Payloads& payloads, gemini::UploadedFiles& uploads) {
  const bool files = uses_files_api(payloads);
  gemini::Content parts;
  for (const auto& payload : payloads) {
    parts.push_back(gemini::Part::of_text(payload.role));
    if (files) {
      const gemini::UploadedFile& file = uploads.upload(payload.bytes, payload.mime);
      parts.push_back(gemini::Part::of_file(file.uri, payload.mime));
    } else {
      parts.push_back(gemini::Part::of_inline(payload.bytes, payload.mime));
    }
  }
  return parts;
}

InlineReferences inline_references(const records::Payloads& payloads) {
  const std::int64_t budget = INLINE_BUDGET / std::max<std::int64_t>(1, static_cast<std::int64_t>(payloads.size()));
  InlineReferences result;
  for (const auto& payload : payloads) {
    const imaging::Picture upright = imaging::Picture::from_bytes(payload.bytes, payload.role).upright();
    const imaging::Size source_size = upright.size();
    // libvips turns a tRNS colour or palette entry into an alpha band.
    const bool alpha = upright.has_alpha();
    imaging::Picture picture = upright;
    if (upright.has_icc_profile()) {
      try {
        picture = upright.to_srgb();
        picture = (alpha ? picture.rgba8() : picture.rgb8()).materialized();
      } catch (const Error&) {
        throw Error("Unable to convert the reference colour profile safely.");
      }
    } else {
      picture = alpha ? picture.rgba8() : picture.rgb8();
    }
    // Held in memory: every round of the loop below starts from it.
    picture = picture.fitted_within({FALLBACK_EDGE, FALLBACK_EDGE}).materialized();

    QByteArray encoded;
    for (;;) {
      encoded = alpha ? picture.png() : picture.jpeg(95, true);
      if (encoded.size() <= budget) break;
      const imaging::Size current = picture.size();
      if (std::min(current.width, current.height) < SMALLEST_SIDE)
        throw Error("Reference is too large for the bounded inline fallback.");
      picture = picture
                    .fitted_within({std::max(1, static_cast<int>(current.width * 0.8)),
                                    std::max(1, static_cast<int>(current.height * 0.8))})
                    .materialized();
    }

    const std::string mime = alpha ? "image/png" : "image/jpeg";
    json::Json entry = json::Json::object();
    entry["role"] = payload.role;
    entry["source_sha256"] = sha256(payload.bytes);
    entry["source_size"] = size_json(source_size);
    entry["source_bytes"] = payload.bytes.size();
    entry["sha256"] = sha256(encoded);
    entry["size"] = size_json(picture.size());
    entry["bytes"] = encoded.size();
    entry["mime"] = mime;
    entry["transport"] = "inline";
    entry["preparation"] = "sRGB compatibility copy, maximum edge 4096";
    result.payloads.push_back({payload.role, std::move(encoded), mime});
    result.audit.push_back(std::move(entry));
  }
  return result;
}

bool is_invalid_argument(const std::exception& error) {
  const std::string text = error.what();
  if (text.find("INVALID_ARGUMENT") == std::string::npos) return false;
  if (text.find("400") != std::string::npos) return true;
  const auto* api = dynamic_cast<const model::gemini::ApiError*>(&error);
  return api && api->status() == 400;
}

}  // namespace tovra::image_transport
