/*
 * Decides whether a batch may start, then makes its images one variant per call. The checks come
 * first and stop at the first broken rule; the request step takes model and quality as given, so
 * it relies on the checks having run. Each request goes from prompt and reference payloads to a
 * content list, then straight to the client or through the batch tier, and some refusals lead to
 * one more try with smaller inline copies. The caller's audit mapping is shared state, written
 * before and between the steps, so after an exception it still tells how far the request came.
 */
#include "generation/variant_generation.h"

#include "errors.h"
#include "files/hashing.h"
#include "files/paths.h"
#include "gemini/api_error.h"
#include "generation/prompts.h"
#include "batch_tier/image_batches.h"
#include "image_transport/image_transport.h"
#include "project/languages.h"
#include "model_config.h"
#include "processor.h"
#include "usage.h"
#include "text/text.h"

#include <algorithm>
#include <array>

namespace tovra::generation {

using json::Json;
using model::gemini::Part;

namespace {

bool is_supported_language(const std::string& code) { return core::find_language(code) != nullptr; }

}  // namespace

// An empty list on either side gives false. A batch of "en" alone, in sizes that all keep the
// master's ratio, also gives false, and validate_generation then asks for neither credentials nor
// reference assets.
bool needs_request(const core::Project& project, const std::vector<Target>& targets,
                   const std::vector<std::string>& languages) {
  for (const Target& target : targets)
    for (const std::string& language : languages)
      if (language != "en" || !same_source_ratio(project, target.key, target.size)) return true;
  return false;
}

void validate_generation(const core::Project& project, const std::vector<Target>& targets,
                         const std::vector<std::string>& languages, const records::RequestOptions& options) {
  if (!core::names_regular_file(project.source)) throw Error("Choose an existing master visual.");
  if (needs_request(project, targets, languages)) {
    // An empty path means the asset was not chosen and passes; a path that is set must name a
    // regular file.
    for (const std::string* asset : {&project.product, &project.logo, &project.background, &project.icons})
      if (!asset->empty() && !core::names_regular_file(*asset)) throw Error("Reference asset is missing: " + *asset);
    if (!model::has_credentials(options))
      throw Error("Save your Gemini API key in Studio before generating adaptations.");
  }
  // A tier that is not set passes here.
  if (options.tier && *options.tier != "now" && *options.tier != "batch")
    throw Error("Choose the delivery speed now or batch.");
  if (options.batch_tier() && options.model_access && options.model_access->provider() == "vertex")
    throw Error(model::gemini::NO_VERTEX_BATCHES);
  // A model or quality left unset becomes an empty string, which matches none of the accepted
  // values and is refused below.
  const std::string model_id = options.model.value_or("");
  const std::string quality = options.quality.value_or("");
  if ((model_id != model::PRO_IMAGE_MODEL && model_id != model::FLASH_IMAGE_MODEL) ||
      (quality != "1K" && quality != "2K" && quality != "4K"))
    throw Error("Choose a supported image model and quality.");
  if (targets.empty() || languages.empty()) throw Error("Select at least one size and language.");
  for (const Target& target : targets) {
    const auto [width, height] = target.size;
    // Both side limits are inclusive, and so is the area limit: 12288 x 6510 is 79,994,880 pixels
    // and passes, 12288 x 6511 is 80,007,168 and is refused.
    if (std::min(width, height) < MIN_TARGET_SIDE || std::max(width, height) > MAX_TARGET_SIDE ||
        static_cast<long long>(width) * height > MAX_TARGET_PIXELS)
      throw Error("Invalid output dimensions.");
    // The ratio is not kept. generate_variant makes the same call, so a target for which it throws
    // ends the batch here instead of midway.
    request_ratio(target.key, target.size);
  }
  const bool translating = std::any_of(languages.begin(), languages.end(), [](const auto& l) { return l != "en"; });
  // Approval matters once any language other than "en" is asked for; a batch of "en" alone runs
  // with unapproved translations.
  if (translating) {
    if (!project.translations_approved) throw Error("Review and approve translations before generation.");
    if (std::none_of(project.regions.begin(), project.regions.end(), is_translated))
      throw Error("Choose at least one marketing text block to translate.");
  }
  for (const std::string& language : languages) {
    if (!is_supported_language(language)) throw Error("Unsupported language.");
    if (language == "en") continue;
    for (const core::TextRegion& region : project.regions) {
      if (!is_translated(region)) continue;
      const std::string* approved = region.translations.find(language);
      // A translation made of white space counts as missing, since it would leave the region blank
      // in the image. The message names the first gap, by language and then by region order.
      if (!approved || core::trimmed(*approved).empty())
        throw Error("Missing " + language_name(language) + " translation for \u2018" + region.source + "\u2019.");
    }
  }
}

namespace {

// Describes a payload by hash and length, so the audit identifies the exact bytes without holding
// the image itself.
Json reference_audit(const records::ReferencePayload& payload, bool use_files) {
  Json entry = Json::object();
  entry["role"] = payload.role;
  entry["sha256"] = core::sha256_hex(payload.bytes);
  entry["bytes"] = static_cast<std::int64_t>(payload.bytes.size());
  entry["mime"] = payload.mime;
  entry["transport"] = use_files ? "files" : "inline";
  return entry;
}

// The fallback's own record: inside the audit when there is one, so the
// caller sees every step, else a scratch mapping.
class FallbackRecord {
public:
  explicit FallbackRecord(const std::shared_ptr<Json>& audit) : audit_(audit) {}
  // Looks the entry up on every call, creating it on first use, so no reference into the audit is
  // held while other keys are added to it.
  Json& get() { return audit_ ? (*audit_)["compatibility_fallback"] : scratch_; }

private:
  std::shared_ptr<Json> audit_;
  Json scratch_ = Json::object();
};

}  // namespace

GeneratedVariant generate_variant(const core::Project& project, const std::string& key, Size size,
                                  const std::string& language, const records::RequestOptions& options) {
  const std::string ratio = request_ratio(key, size);
  const std::string model_id = options.model.value_or("");
  const std::string quality = options.quality.value_or("");
  const std::string prompt = assemble_prompt(project, key, size, language, options);

  model::gemini::Client client = model::_client(options);
  // Declared after the client: every upload is deleted before the client
  // closes, whatever ends the request; deletion errors are ignored there.
  model::gemini::UploadedFiles uploads(client);

  // This is a copy, so the trimming below leaves the caller's shared payloads whole for its other
  // variants. When they are supplied, the reference files are not read again.
  records::Payloads payloads = options._reference_payloads && !options._reference_payloads->empty()
                                   ? *options._reference_payloads
                                   : image_transport::reference_payloads(project);
  // The master is the first payload, so cutting the list to one keeps it and drops the detail
  // references. This comes before the transport is chosen: a 5,000,000 byte master with an
  // 8,000,000 byte product image would exceed the 12,000,000 limit, while the master alone goes
  // inline.
  if (project.adaptation_mode != "reference_led" &&
      (options._layout_master.value_or(false) || same_source_ratio(project, key, size)))
    payloads.resize(1);
  // Vertex AI has no Files API: references always go inline there.
  const bool use_files = image_transport::uses_files_api(payloads) && client.has_files_api();

  const std::shared_ptr<Json>& audit = options._request_audit;
  if (audit) {
    if (options.model_access) (*audit)["provider"] = options.model_access->provider();
    (*audit)["model"] = model_id;
    (*audit)["ratio"] = ratio;
    (*audit)["quality"] = quality;
    Json references = Json::array();
    // Recorded before anything is sent, so a failed request still shows which references it was to
    // carry.
    for (const auto& payload : payloads) references.push_back(reference_audit(payload, use_files));
    (*audit)["references"] = std::move(references);
  }
  const auto set_stage = [&](const char* stage) {
    if (audit) (*audit)["stage"] = stage;
  };
  const model::gemini::ImageConfig config{ratio, quality};
  // The batch tier sends the very same request with the next round, keyed
  // by its record and attempt; everything around it stays as it is.
  const auto send = [&](const model::gemini::Content& content, const records::RequestOptions& with) {
    if (!options._image_batches)
      return model::_gemini_request([&] { return client.generate_image(model_id, content, config); }, with);
    const std::string body = model::gemini::request_body(content, model::gemini::image_generation_config(config));
    // Without a key from the caller, target key and language tell the variants of one round apart.
    const std::string batch_key = options._batch_key.value_or(key + "-" + language);
    try {
      return model::_gemini_request([&] { return options._image_batches->generate(model_id, batch_key, body); },
                                    with);
    } catch (const model::gemini::ApiError&) {
      throw;  // the request's own answer: its job has ended
    } catch (...) {
      // Stopped or kept while its job may still be at Google: the job reads
      // the uploaded references whenever it runs, so they stay.
      uploads.release();
      throw;
    }
  };

  model::gemini::GenerateAnswer answer;
  try {
    // The prompt leads, and each role label stands directly before its image, which is what ties
    // the label to the picture.
    model::gemini::Content content{Part::of_text(prompt)};
    for (const auto& payload : payloads) {
      content.push_back(Part::of_text(payload.role));
      if (use_files) {
        // Set again for each upload, so a failure in this loop is told apart from one in the
        // generation call.
        set_stage("uploading_reference");
        content.push_back(Part::of_file(uploads.upload(payload.bytes, payload.mime).uri, payload.mime));
      } else {
        content.push_back(Part::of_inline(payload.bytes, payload.mime));
      }
    }
    set_stage("generating_image");
    answer = send(content, options);
  } catch (const std::exception& rejected) {
    // Two refusals can be answered with smaller copies: an invalid argument after uploading, or a
    // too large request from a client without a Files API. Anything else, or either of them with
    // recovery switched off, leaves as the exception that came in.
    const bool refused_files = use_files && image_transport::is_invalid_argument(rejected);
    const bool refused_inline = !client.has_files_api() && image_transport::is_payload_too_large(rejected);
    if (!options._recovery.value_or(false) || !(refused_files || refused_inline)) throw;
    // Tested before the copies are made, so a Stop does not wait for decoding and encoding. The
    // refusal travels along as the cause.
    if (options.cancelled())
      throw model::RequestCancelled("Request cancelled before compatibility fallback.", std::current_exception());

    // The service refused the uploaded references, or inline ones as too
    // large: send reduced inline copies once, in a request of its own.
    FallbackRecord fallback(audit);
    // Starts from an empty object, so nothing from an earlier fallback in the same audit remains.
    fallback.get() = Json::object();
    fallback.get()["reason"] = records::error_text(rejected.what(), options);
    // Holds the stage reached by the refused request, or null without an audit. The fallback keeps
    // its own "status" and leaves "stage" as it was.
    fallback.get()["failed_stage"] = audit ? audit->value("stage", Json()) : Json();
    fallback.get()["status"] = "preparing";
    // If this throws, the status stays "preparing", which shows that no second request was sent.
    const image_transport::InlineReferences copies = image_transport::inline_references(payloads);
    fallback.get()["references"] = Json(copies.audit);

    model::gemini::Content content{Part::of_text(prompt)};
    for (const auto& copy : copies.payloads) {
      content.push_back(Part::of_text(copy.role));
      content.push_back(Part::of_inline(copy.bytes, copy.mime));
    }
    fallback.get()["status"] = "requesting";
    // The retry setting is changed on a copy; the caller's options keep theirs.
    records::RequestOptions once = options;
    once.api_retries = 1;
    try {
      answer = send(content, once);
    } catch (const std::exception& failed) {
      fallback.get()["status"] = "error";
      fallback.get()["error"] = records::error_text(failed.what(), options);
      // The second error is the one the caller gets; the first stays readable under "reason".
      throw;
    }
    fallback.get()["status"] = "response_received";
  }
  // Recorded before the image is looked for, so an answer without one still counts towards usage.
  model::record_usage(options, model::OPERATION_GENERATION, model_id, answer, options._image_batches != nullptr);

  std::optional<QByteArray> image = answer.image();
  if (!image) throw Error("Gemini returned no image for this adaptation.");
  return {std::move(*image), model_id, prompt};
}

}  // namespace tovra::generation
