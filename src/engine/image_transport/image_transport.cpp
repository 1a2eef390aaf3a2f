/*
 * Turns a project's image paths into byte payloads, chooses how they travel, and makes smaller
 * copies for a request that was refused. Reading and shrinking both run through one parallel
 * helper in which every item writes to its own slot, so results keep the input order whichever
 * thread ends first. The master stays at the front throughout, and callers may rely on that. The
 * two error tests at the end classify a refusal and change nothing.
 */
#include "image_transport/image_transport.h"

#include "errors.h"
#include "files/files.h"
#include "files/hashing.h"
#include "gemini/api_error.h"
#include "imaging/imaging.h"


#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace tovra::image_transport {

namespace {

struct RoleField {
  const char* role;
  std::string core::Project::*path;
};

// The order here is the order of the payloads. The master must stay first: reference_payloads
// looks for it at the front, and generate_variant keeps the first payload alone when it drops the
// detail references.
constexpr std::array<RoleField, 5> ROLES{{
    {MASTER_ROLE, &core::Project::source},
    {"PRODUCT DETAIL REFERENCE", &core::Project::product},
    {"LOGO DETAIL REFERENCE", &core::Project::logo},
    {"ICON DETAIL REFERENCE", &core::Project::icons},
    {"BACKGROUND REFERENCE", &core::Project::background},
}};

json::Json size_json(imaging::Size size) { return json::Json::array({size.width, size.height}); }

// Runs work(i) for i in [0, count) on up to one thread per core. The images
// are independent and their decoders and encoders are single-threaded, so
// this is where the time goes down. The failure of the lowest index is
// rethrown, as if the items had run in order.
template <typename Work>
void for_each_index(size_t count, Work&& work) {
  // One slot per index, so threads never write to the same element and no lock is needed.
  std::vector<std::exception_ptr> failures(count);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Each thread claims the next free index until they run out. A failed item does not stop the
    // others; all of them are tried before an error is raised.
    for (size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  // hardware_concurrency may return 0, hence the floor of one. Five items on eight cores use five
  // threads: four helpers and the calling one.
  const size_t threads = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  {
    // Leaving this block joins the helpers, so every slot is final before the failures are read.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(worker);
    worker();
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

records::Payloads reference_payloads(const core::Project& project) {
  std::vector<const RoleField*> present;
  for (const RoleField& field : ROLES)
    if (!(project.*field.path).empty()) present.push_back(&field);
  // Empty paths were skipped, so a project without a master has another role at the front, or
  // nothing at all.
  if (present.empty() || present.front()->role != std::string_view(MASTER_ROLE))
    throw Error("A valid master image is required; text-only generation is not allowed.");

  records::Payloads payloads(present.size());
  for_each_index(present.size(), [&](size_t i) {
    const std::filesystem::path file(project.*present[i]->path);
    QByteArray bytes = core::read_file(file);
    const std::string name = file.filename().string();
    // Decoded completely once, in strips, only to prove the file is whole.
    const imaging::Picture picture = imaging::Picture::from_bytes(bytes, name, imaging::Access::once);
    picture.decode_all();
    switch (picture.format()) {
      case imaging::Format::jpeg:
      case imaging::Format::png:
      case imaging::Format::webp:
        payloads[i] = {present[i]->role, std::move(bytes), imaging::mime_type(picture.format())};
        break;
      // The picture above was opened for a single pass, which decode_all has used up, so the
      // conversion opens the bytes afresh.
      default:
        // Converted with a fixed encoder setting and no metadata, so the
        // same file always gives the same bytes (and the same hashes).
        payloads[i] = {present[i]->role, imaging::Picture::from_bytes(bytes, name).upright().rgba8().png(),
                       "image/png"};
        break;
    }
  });
  return payloads;
}

std::int64_t total_bytes(const records::Payloads& payloads) {
  std::int64_t total = 0;
  for (const auto& payload : payloads) total += payload.bytes.size();
  return total;
}

// The sum decides, not the largest image: three payloads of 5,000,000 bytes all travel as files,
// while a total of exactly 12,000,000 stays inline.
bool uses_files_api(const records::Payloads& payloads) { return total_bytes(payloads) > TRANSPORT_LIMIT; }

gemini::Content reference_parts(const records::Payloads& payloads, gemini::UploadedFiles& uploads) {
  // Decided once for the whole list, so a small image is uploaded too when the total is over the
  // limit.
  const bool files = uses_files_api(payloads) && uploads.can_upload();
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

namespace {

struct InlineCopy {
  records::ReferencePayload payload;
  json::Json audit;
};

InlineCopy inline_copy(const records::ReferencePayload& payload, std::int64_t budget) {
  const imaging::Picture upright =
      imaging::Picture::from_bytes(payload.bytes, payload.role, imaging::Access::once).upright();
  // Measured after turning upright, so a photo stored sideways is recorded with width and height
  // as seen.
  const imaging::Size source_size = upright.size();
  // libvips turns a tRNS colour or palette entry into an alpha band.
  const bool alpha = upright.has_alpha();
  const bool profile = upright.has_icc_profile();
  imaging::Picture picture = upright;
  try {
    // The profile is applied before the reduction to 8 bits, while the pixel values still have
    // their full depth.
    if (profile) picture = picture.to_srgb();
    picture = alpha ? picture.rgba8() : picture.rgb8();
    // Held in memory: every round of the loop below starts from it.
    picture = picture.fitted_within({FALLBACK_EDGE, FALLBACK_EDGE}).materialized();
  } catch (const Error&) {
    // The payload decoded when it was made, so a failure here is the
    // profile's.
    if (profile) throw Error("Unable to convert the reference colour profile safely.");
    throw;
  }

  QByteArray encoded;
  // Encodes, measures and shrinks until the copy fits. Sides are cut to whole pixels: a limit of
  // 4096 x 3072 becomes 3276 x 2457, then 2620 x 1965. Each round scales the previous round's
  // pixels, not its encoded bytes, so JPEG losses do not add up.
  for (;;) {
    encoded = alpha ? picture.png() : picture.jpeg(95, true);
    if (encoded.size() <= budget) break;
    const imaging::Size current = picture.size();
    // Tested before shrinking, so a shorter side of 130 may still go down to about 104 and be
    // tried once more. A small picture that fits the budget never reaches this test.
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
  // Hashes of both source and copy are kept, so the entry can be matched to the original payload
  // and to the bytes sent.
  entry["source_sha256"] = core::sha256_hex(payload.bytes);
  entry["source_size"] = size_json(source_size);
  entry["source_bytes"] = payload.bytes.size();
  entry["sha256"] = core::sha256_hex(encoded);
  entry["size"] = size_json(picture.size());
  entry["bytes"] = encoded.size();
  entry["mime"] = mime;
  entry["transport"] = "inline";
  entry["preparation"] = "sRGB compatibility copy, maximum edge 4096";
  return {{payload.role, std::move(encoded), mime}, std::move(entry)};
}

}  // namespace

InlineReferences inline_references(const records::Payloads& payloads) {
  // Equal shares, rounded down, so the copies together cannot exceed the budget: three payloads
  // get 3,333,333 bytes each. Room left by a small copy is not passed on. The floor of one avoids
  // a division by zero for an empty list.
  const std::int64_t budget = INLINE_BUDGET / std::max<std::int64_t>(1, static_cast<std::int64_t>(payloads.size()));
  std::vector<InlineCopy> copies(payloads.size());
  for_each_index(payloads.size(), [&](size_t i) { copies[i] = inline_copy(payloads[i], budget); });
  InlineReferences result;
  for (auto& copy : copies) {
    result.payloads.push_back(std::move(copy.payload));
    result.audit.push_back(std::move(copy.audit));
  }
  return result;
}

bool is_payload_too_large(const std::exception& error) {
  const auto* api = dynamic_cast<const model::gemini::ApiError*>(&error);
  // An ApiError is judged by its status alone; for other exceptions the message must begin with
  // the code and a space.
  return api ? api->status() == 413 : std::string(error.what()).starts_with("413 ");
}

bool is_invalid_argument(const std::exception& error) {
  const std::string text = error.what();
  // The words are required even when the status is 400, so an ApiError with that status but
  // another message gives false.
  if (text.find("INVALID_ARGUMENT") == std::string::npos) return false;
  if (text.find("400") != std::string::npos) return true;
  const auto* api = dynamic_cast<const model::gemini::ApiError*>(&error);
  return api && api->status() == 400;
}

}  // namespace tovra::image_transport
