/*
 * Works out how a run that stopped can go on, and hands the result to the batch code. plan_resume
 * loads the saved plan, or rebuilds one from the manifest and project copy, merges the options,
 * checks that the reference images are unchanged and then settles for each item whether its
 * earlier result is kept, its saved candidate is judged or it is made again. Items are settled in
 * plan order, because a localization depends on what was decided for the layout it waits for.
 * resume_batch then passes the finished plan to generate_batch.
 */
#include "recovery/resume.h"

#include "errors.h"
#include "files/files.h"
#include "files/hashing.h"
#include "generation/variant_generation.h"
#include "image_transport/image_transport.h"
#include "imaging/imaging.h"
#include "records/run_folder.h"
#include "recovery/batch.h"
#include "recovery/earlier_records.h"
#include "recovery/layout_reuse.h"
#include "recovery/plan_file.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

namespace tovra::recovery {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* UNRESUMABLE =
    "This run folder holds neither a plan nor a manifest and project copy, so it cannot be resumed; start a new "
    "batch from its project.";
constexpr const char* INPUTS_CHANGED =
    "The master or an artwork file has changed since this run, so it cannot be resumed; start a new batch.";

// A missing key and a value that is not text both come back empty, so callers treat a damaged
// field like an absent one.
std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// [1080, 1920] gives a size; a missing key, [1080] or [1080, 1.5] gives nothing.
std::optional<imaging::Size> size_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() ||
      !(*it)[1].is_number_integer())
    return std::nullopt;
  return imaging::Size{(*it)[0].get<int>(), (*it)[1].get<int>()};
}

// Why a complete earlier record cannot be carried over, or nothing when its
// files are intact: the result hashes to its record, decodes and has the
// recorded size, and a resized delivery decodes at the requested size.
std::optional<std::string> carry_fault(const fs::path& from, const Json& record, const generation::Target& target) {
  const std::string native = text_of(record, "native_file");
  const std::string file = text_of(record, "file");
  const std::string sha256 = text_of(record, "image_sha256");
  const std::string named = native.empty() ? std::string("its result") : native;
  const std::string remade = "The earlier result " + named + " ";
  const std::optional<imaging::Size> size = size_of(record, "native_size");
  if (native.empty() || file.empty() || sha256.empty() || !size)
    return remade + "has an incomplete record, so it was made again.";
  try {
    const std::optional<EarlierImage> image = earlier_image(from, native, sha256);
    if (!image) return remade + "no longer matches its record, so it was made again.";
    const imaging::Picture picture = imaging::Picture::from_bytes(image->bytes, native);
    picture.decode_all();
    // Either reading of the size is accepted, as stored or turned upright. A picture stored as
    // 4000 by 3000 with a quarter turn passes with a record of 4000 by 3000 or of 3000 by 4000.
    if (!(picture.size() == *size) && !(picture.upright_size() == *size))
      return remade + "no longer has its recorded size, so it was made again.";
    // Equal names mean that the image checked above is itself the delivery. A separate file is a
    // resized copy; the recorded hash belongs to the native image, so the copy is checked by
    // decoding it and comparing its size with the target.
    if (file != native) {
      const std::optional<EarlierImage> delivered = earlier_image(from, file, "");
      if (!delivered) return "The earlier result " + file + " is not inside its run folder, so it was made again.";
      const imaging::Picture resized = imaging::Picture::from_bytes(delivered->bytes, file);
      resized.decode_all();
      if (!(resized.size() == target.size))
        return "The earlier result " + file + " no longer has its requested size, so it was made again.";
    }
  } catch (const std::exception&) {
    return remade + "no longer decodes, so it was made again.";
  }
  return std::nullopt;
}

// The candidate of an unfinished variant that was saved but never judged:
// the latest attempt's image (in Details, or already delivered when the end
// came between its move and its record) with its prompt. Part-files of
// writes that never finished start with "." and never match.
std::optional<ResumedItem> saved_candidate(const fs::path& from, const std::string& prefix) {
  const std::regex name("^" + prefix + "(_attempt([2-9]))?_native\\.(png|jpg|webp|tiff)$");
  std::optional<std::pair<int, std::string>> latest;  // attempt, name relative to the run
  for (const fs::path& folder : {from / records::DETAILS_FOLDER, from}) {
    // With an error code, a folder that cannot be listed ends the loop with what was found so far
    // instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::smatch match;
      const std::string file = it->path().filename().string();
      if (!std::regex_match(file, match, name)) continue;
      // A first attempt carries no marker in its name: "_native.png" after the prefix counts as
      // attempt 1, "_attempt3_native.png" as attempt 3.
      const int attempt = match[2].matched ? std::stoi(match[2].str()) : 1;
      const std::string relative = folder == from ? file : std::string(records::DETAILS_FOLDER) + "/" + file;
      // Only a strictly later attempt replaces the one found, so when both folders hold the same
      // attempt, the file in Details wins because that folder is searched first.
      if (!latest || attempt > latest->first) latest = {attempt, relative};
    }
  }
  if (!latest) return std::nullopt;
  try {
    const std::optional<EarlierImage> image = earlier_image(from, latest->second, "");
    const std::optional<EarlierImage> prompt = earlier_image(
        from, std::string(records::DETAILS_FOLDER) + "/" + records::prompt_file_name(prefix, latest->first), "");
    // The prompt must belong to the same attempt as the image; when either cannot be had, the
    // variant is made again.
    if (!image || !prompt) return std::nullopt;
    // The pixels are not used here. Decoding proves that the file is whole, and a truncated one
    // throws and is made again.
    imaging::Picture::from_bytes(image->bytes, latest->second).decode_all();
    ResumedItem item;
    item.carry = Carry::judged;
    item.candidate = image->bytes;
    item.candidate_file = image->path;
    item.prompt = prompt->bytes.toStdString();
    return item;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or undecodable: made again
  }
}

// A stopped variant whose last candidate was saved but not reviewed.
std::optional<ResumedItem> stopped_candidate(const fs::path& from, const Json& record, const std::string& prefix) {
  // A variant that failed for any reason other than being cancelled is not taken up again from its
  // saved image.
  if (text_of(record, "failure_kind") != records::FAILURE_CANCELLED) return std::nullopt;
  const auto attempts = record.find("attempts");
  if (attempts == record.end() || !attempts->is_array() || attempts->empty()) return std::nullopt;
  const Json& last = attempts->back();
  // A review in the last attempt means that its image was already judged, and an empty file name
  // that no image was recorded for it. Neither leaves a candidate waiting for a verdict.
  if (!last.is_object() || last.contains("fidelity_review") || text_of(last, "native_file").empty())
    return std::nullopt;
  return saved_candidate(from, prefix);
}

// A run made before plans were kept: its formats, languages and options
// from its manifest and project copy, planned afresh.
SavedPlan plan_from_manifest(const fs::path& from, const records::RequestOptions& given) {
  const fs::path details = from / records::DETAILS_FOLDER;
  Json manifest;
  core::Project project;
  try {
    manifest = read_manifest(details / records::MANIFEST_FILE);
    project = core::Project::load(details / records::PROJECT_COPY_FILE);
  } catch (const std::exception&) {
    throw Error(UNRESUMABLE);
  }
  std::vector<generation::Target> targets;
  std::vector<std::string> languages;
  SavedPlan saved;
  saved.project = project;
  // The model is not read from the manifest, so the caller's choice stands in for it.
  saved.options.model = given.model;
  for (const Json& record : manifest) {
    if (!record.is_object()) throw Error(UNRESUMABLE);
    const std::optional<imaging::Size> size = size_of(record, "requested_size");
    const std::string key = text_of(record, "format");
    const std::string language = text_of(record, "language");
    if (!size || key.empty() || language.empty()) throw Error(UNRESUMABLE);
    const generation::Target target{key, *size};
    // The manifest has a record per variant, so formats and languages repeat. Two formats in three
    // languages give six records but two targets and three languages, each in order of first
    // appearance.
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    // A layout made only to be localized was not asked for as a language. In a run for "de" and
    // "fr", its "en" record must not add "en" to the deliveries.
    if (!record.value("internal_master", false) &&
        std::find(languages.begin(), languages.end(), language) == languages.end())
      languages.push_back(language);
    const std::string quality = text_of(record, "quality");
    // Records marked "original" say nothing about the quality of generated images and are passed
    // over; among the others, the last one read decides.
    if (quality != "original" && !quality.empty()) saved.options.quality = quality;
    // max_attempts includes the first try, so the corrections are one fewer, and the largest count
    // wins. Records with 1 and then 3 give 0 and then 2 corrections.
    if (record.contains("max_attempts") && record["max_attempts"].is_number_integer())
      saved.options.quality_retries =
          std::max(saved.options.quality_retries.value_or(0), record["max_attempts"].get<int>() - 1);
  }
  // A manifest that lists internal layouts alone yields formats but no language, and is refused
  // here too.
  if (targets.empty() || languages.empty()) throw Error(UNRESUMABLE);
  if (!saved.options.quality) saved.options.quality = "4K";
  saved.languages = languages;
  const bool request_needed = generation::needs_request(project, targets, languages);
  // The reference images are prepared only when something has to be requested.
  const records::Payloads payloads =
      request_needed ? image_transport::reference_payloads(project) : records::Payloads{};
  records::RequestOptions planning = given;
  planning.quality = saved.options.quality;
  // Items are numbered afresh here. plan_resume therefore uses an earlier record only when its
  // number, format and language all agree with the item.
  saved.plan = plan_batch(project, targets, languages, from.parent_path(), planning, payloads, request_needed);
  // Cleared so that a rebuilt plan has the same form as one read from a file; plan_resume looks
  // the layouts up for both.
  for (FormatPlan& format : saved.plan.formats) format.earlier.reset();
  return saved;
}

}  // namespace

int ResumePlan::count(Carry carry) const {
  return static_cast<int>(
      std::count_if(items.begin(), items.end(), [carry](const ResumedItem& item) { return item.carry == carry; }));
}

ResumePlan plan_resume(const fs::path& run, const records::RequestOptions& given) {
  std::error_code ec;
  const fs::path from = fs::canonical(run, ec);
  if (ec || !fs::is_directory(from / records::DETAILS_FOLDER, ec))
    throw Error("Choose a run folder: " + run.string() + " holds no Details folder.");
  // symlink_status looks at the entry itself, so even a dangling link counts as a plan and is then
  // refused by read_plan_file. A plan that is present but damaged stops the resume; it does not
  // fall back to the manifest.
  const bool has_plan = fs::exists(fs::symlink_status(from / records::DETAILS_FOLDER / BATCH_PLAN_FILE, ec));
  SavedPlan saved = has_plan ? read_plan_file(from) : plan_from_manifest(from, given);

  ResumePlan resume;
  resume.from = from;
  // Only the project, the languages and the plan are moved out: saved.options and saved.references
  // are still read below.
  resume.project = std::move(saved.project);
  resume.languages = std::move(saved.languages);
  resume.plan = std::move(saved.plan);
  // The earlier run's choices; the caller's key and access, and more items
  // at once or a text check when asked for.
  records::RequestOptions& options = resume.options;
  options = given;
  options.model = saved.options.model ? saved.options.model : given.model;
  options.quality = saved.options.quality;
  options.quality_retries = saved.options.quality_retries;
  options._retry_direction = saved.options._retry_direction;
  // Either side can turn the text check on, so a resume cannot drop one that the run was started
  // with.
  options.text_check = given.checks_text() || saved.options.checks_text();
  // The earlier run's tier, unless the caller chose one.
  if (!given.tier && saved.options.tier) options.tier = saved.options.tier;

  const std::vector<generation::Target> targets = plan_targets(resume.plan);
  const bool request_needed = generation::needs_request(resume.project, targets, resume.languages);
  // A run of copies alone sends nothing, and a plan rebuilt from a manifest holds no hashes to
  // compare. Otherwise roles, hashes and order must all agree, or one batch would mix variants
  // made from different inputs.
  if (request_needed && !saved.references.empty()) {
    std::vector<std::pair<std::string, std::string>> now;
    for (const records::ReferencePayload& payload : image_transport::reference_payloads(resume.project))
      now.emplace_back(payload.role, core::sha256_hex(payload.bytes));
    if (now != saved.references) throw Error(INPUTS_CHANGED);
  }
  // The brief the earlier run prepared is used again, never paid twice.
  try {
    const Json brief = json::parse(
        core::read_file(from / records::DETAILS_FOLDER / records::PRESERVATION_FILE, core::MAX_JSON_FILE_BYTES,
                        core::Links::refuse)
            .toStdString(),
        "The preservation brief");
    // A missing or malformed brief is no error: the project then keeps whatever its own copy
    // holds.
    if (brief.is_object()) resume.project.preservation = brief;
  } catch (const std::exception&) {
  }

  const std::string quality = options.quality.value_or("");
  // The plan stores a fingerprint but not the image, so a layout is searched for again, and only
  // for a format that an item reuses. Comparing addresses works because both sides refer to
  // elements of the same vector, which does not change size here.
  for (FormatPlan& format : resume.plan.formats)
    if (!format.matching && !format.fingerprint.empty() &&
        std::any_of(resume.plan.items.begin(), resume.plan.items.end(), [&](const WorkItem& item) {
          return item.kind == ItemKind::reused_layout && &resume.plan.formats[item.format] == &format;
        }))
      format.earlier = cached_layout(
          resume.output(), format.fingerprint, format.target.size,
          generation::native_size(generation::request_ratio(format.target.key, format.target.size), quality));

  const std::map<int, Json> results = read_results(from);
  for (const WorkItem& item : resume.plan.items) {
    const FormatPlan& format = resume.plan.formats[item.format];
    const std::string prefix = records::variant_prefix(format.target.key, item.language, item.number);
    ResumedItem resumed;
    const auto found = results.find(item.number);
    // The number alone does not identify a variant, since a rebuilt plan may number them
    // differently. A record of another format or language is treated as absent.
    const Json* record = found != results.end() && text_of(found->second, "format") == format.target.key &&
                                 text_of(found->second, "language") == item.language
                             ? &found->second
                             : nullptr;
    // A saved localization is judged only when made from the layout this run
    // will use: the earlier layout kept, or judged and accepted again.
    std::optional<std::string> layout_sha256 = std::string();
    // layout_sha256 has three states: empty text sets no condition, a hash names the layout that a
    // saved localization must come from, and no value means that the layout will be made again, so
    // its old localizations are of no use. The lookup by index works because an item waits only
    // for an earlier one, whose entry has already been pushed.
    if (item.after && resume.plan.items[*item.after].kind != ItemKind::original_copy) {
      const ResumedItem& layout = resume.items[*item.after];
      if (layout.carry == Carry::kept) layout_sha256 = text_of(layout.record, "image_sha256");
      else if (layout.carry == Carry::judged) layout_sha256 = core::sha256_hex(layout.candidate);
      else layout_sha256.reset();
    }
    if (record && text_of(*record, "status") == records::STATUS_COMPLETE) {
      // A complete record is kept whole or made again with the reason noted; its saved images are
      // not considered as candidates.
      if (const std::optional<std::string> fault = carry_fault(from, *record, format.target)) {
        resumed.remade_because = *fault;
      } else {
        resumed.carry = Carry::kept;
        resumed.record = *record;
      }
    } else if (layout_sha256 && item.kind != ItemKind::original_copy && item.kind != ItemKind::reused_layout) {
      // Without a record the run ended before it could note a result, so the latest saved image
      // counts. With one, the record must first show that the variant was cancelled before its
      // review.
      std::optional<ResumedItem> pending =
          record ? stopped_candidate(from, *record, prefix) : saved_candidate(from, prefix);
      // A localization recorded as made from another layout is dropped, because it would not match
      // the one this run uses.
      if (pending && record && !layout_sha256->empty() && text_of(*record, "parent_sha256") != *layout_sha256)
        pending.reset();
      if (pending) {
        pending->layout_sha256 = *layout_sha256;
        resumed = std::move(*pending);
      }
    }
    // Every item gets an entry, also one to be made again, so that positions here and in the
    // plan's items stay the same.
    resume.items.push_back(std::move(resumed));
  }
  return resume;
}

fs::path resume_batch(const ResumePlan& plan, const records::RequestOptions& options,
                      std::shared_ptr<records::CancellationEvent> event, const records::ProgressFunction& progress) {
  // The options argument is what gets sent, not plan.options, so a caller who wants the choices
  // merged by plan_resume has to pass those.
  return generate_batch(plan.project, plan_targets(plan.plan), plan.languages, plan.output(), options,
                        std::move(event), progress, &plan);
}

}  // namespace tovra::recovery
