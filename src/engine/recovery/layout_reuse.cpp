#include "recovery/layout_reuse.h"

#include "files/files.h"
#include "files/hashing.h"
#include "generation/formats.h"
#include "records/run_folder.h"
#include "recovery/earlier_records.h"

#include <algorithm>
#include <iterator>
#include <exception>
#include <vector>

namespace tovra::recovery {

using json::Json;
namespace fs = std::filesystem;

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Run folders directly inside `output` that hold a manifest, that is runs
// that ended. Newest first is not knowable from the names; the order is
// simply descending by path.
std::vector<fs::path> manifests_in(const fs::path& output) {
  std::vector<fs::path> manifests;
  std::error_code ec;
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(records::RUN_FOLDER_PREFIX)) continue;
    fs::path manifest = it->path() / records::DETAILS_FOLDER / records::MANIFEST_FILE;
    if (fs::is_regular_file(manifest, ec)) manifests.push_back(std::move(manifest));
  }
  std::sort(manifests.begin(), manifests.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  return manifests;
}

// Why the rest of a manifest is not searched.
struct Abandon {};

bool text_equals(const Json& record, const char* key, const std::string& expected) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<CachedLayout> search_manifest(const fs::path& manifest_path, const std::string& fingerprint,
                                            imaging::Size requested, imaging::Size native) {
  const Json manifest = read_manifest(manifest_path);
  // The run folder's own links resolved; inside it, none is followed, so a
  // link cannot carry a file in from anywhere.
  const fs::path run_folder = fs::canonical(manifest_path.parent_path().parent_path());

  for (auto it = manifest.rbegin(); it != manifest.rend(); ++it) {
    const Json& record = *it;
    if (!record.is_object()) throw Abandon{};
    if (!text_equals(record, "status", std::string(records::STATUS_COMPLETE)) || !text_equals(record, "language", "en") ||
        !text_equals(record, "layout_key", fingerprint))
      continue;

    const auto native_file = record.find("native_file");
    if (native_file == record.end() || !native_file->is_string()) throw Abandon{};
    const auto sha256 = record.find("image_sha256");
    if (sha256 == record.end() || !sha256->is_string() || sha256->get_ref<const std::string&>().empty()) continue;
    const std::optional<EarlierImage> image =
        earlier_image(run_folder, native_file->get<std::string>(), sha256->get_ref<const std::string&>());
    if (!image) continue;
    const QByteArray& bytes = image->bytes;
    const fs::path& path = image->path;

    // The tests of a new candidate, from the header, before any decoding.
    const imaging::Picture picture =
        imaging::Picture::from_bytes(bytes, path.filename().string(), imaging::Access::once);
    if (generation::far_beyond(picture.decoded_bytes(), native) ||
        !generation::aspect_matches(picture.size(), requested) ||
        !generation::resolution_suffices(picture.size(), native))
      continue;
    picture.decode_all();
    return CachedLayout{bytes, imaging::mime_type(picture.format()), path, record};
  }
  return std::nullopt;
}

}  // namespace

std::string layout_key(const core::Project& project, const std::string& format_key, imaging::Size size,
                       const records::RequestOptions& options, const records::Payloads& payloads) {
  Json references = Json::array();
  for (const records::ReferencePayload& payload : payloads)
    references.push_back(Json::array({payload.role, core::sha256_hex(payload.bytes)}));
  // Translations are left out on purpose: correcting one must not throw away
  // a layout that was accepted for the source copy.
  Json copy = Json::array();
  for (const core::TextRegion& region : project.regions) {
    Json fields = core::to_json(region);
    fields.erase("translations");
    copy.push_back(std::move(fields));
  }

  Json inputs = Json::object();
  inputs["schema"] = 1;
  inputs["format"] = format_key;
  inputs["size"] = Json::array({size.width, size.height});
  inputs["model"] = optional_text(options.model);
  inputs["quality"] = optional_text(options.quality);
  inputs["mode"] = project.adaptation_mode;
  inputs["brief"] = project.campaign_brief;
  inputs["notes"] = project.preservation_notes;
  inputs["references"] = std::move(references);
  inputs["copy"] = std::move(copy);
  const std::string text = json::dump_sorted(inputs);
  return core::sha256_hex(QByteArray::fromStdString(text));
}

std::optional<CachedLayout> cached_layout(const fs::path& output, const std::string& fingerprint,
                                          imaging::Size requested, imaging::Size native) {
  std::vector<fs::path> manifests;
  try {
    manifests = manifests_in(output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const fs::path& manifest : manifests) {
    // A damaged or foreign manifest costs only its own layouts, never the
    // batch: reuse is an optimisation.
    try {
      if (auto found = search_manifest(manifest, fingerprint, requested, native)) return found;
    } catch (const Abandon&) {
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace tovra::recovery
