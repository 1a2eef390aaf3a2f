/*
 * Turns a batch's plan into a JSON file in the run's details folder and back into the same
 * structure. A batch condenses its inputs with saved_plan, which keeps hashes in place of
 * reference bytes, and write_plan_file stores the result. A resume calls read_plan_file, which
 * checks types, indices and numbering before it returns anything, and reports each defect it finds
 * with the same sentence. The writer and the reader must agree on key names, on which keys are
 * optional and on the schema number.
 */
#include "recovery/plan_file.h"

#include "errors.h"
#include "files/files.h"
#include "files/hashing.h"
#include "records/run_folder.h"

namespace tovra::recovery {

namespace fs = std::filesystem;
using json::Json;

namespace {

// read_plan_file accepts this number and no other, so raising it makes the plans of earlier runs
// unresumable.
constexpr int SCHEMA = 1;
constexpr const char* DAMAGED = "The plan of this run folder is damaged, so the run cannot be resumed.";

// These names are stored in plan files: after renaming one, kind_named rejects the plans already
// written with it.
constexpr std::pair<ItemKind, const char*> KIND_NAMES[] = {
    {ItemKind::original_copy, "original_copy"}, {ItemKind::reused_layout, "reused_layout"},
    {ItemKind::new_layout, "new_layout"},       {ItemKind::localization, "localization"},
    {ItemKind::reference_led, "reference_led"},
};

// A kind added to ItemKind needs a row in the table, or it is written as new_layout and read back
// as that.
const char* kind_name(ItemKind kind) {
  for (const auto& [value, name] : KIND_NAMES)
    if (value == kind) return name;
  return "new_layout";
}

ItemKind kind_named(const std::string& name) {
  for (const auto& [value, known] : KIND_NAMES)
    if (name == known) return value;
  throw Error(DAMAGED);
}

// Reads one member of the plan; any other type is a damaged plan.
template <typename T>
T member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw Error(DAMAGED);
  try {
    return object.at(key).get<T>();
  } catch (const std::exception&) {
    throw Error(DAMAGED);
  }
}

}  // namespace

SavedPlan saved_plan(const core::Project& project, const std::vector<std::string>& languages, const BatchPlan& plan,
                     const records::RequestOptions& options, const records::Payloads& payloads,
                     std::string resumed_from) {
  SavedPlan saved;
  saved.project = project;
  saved.languages = languages;
  saved.plan.items = plan.items;
  // Copied field by field so that `earlier`, the layout found for reuse, stays out: plan_resume
  // looks it up again from the fingerprint.
  for (const FormatPlan& format : plan.formats) {
    FormatPlan kept;
    kept.target = format.target;
    kept.matching = format.matching;
    kept.fingerprint = format.fingerprint;
    saved.plan.formats.push_back(std::move(kept));
  }
  saved.options.model = options.model;
  saved.options.quality = options.quality;
  saved.options.quality_retries = options.corrections();
  saved.options._retry_direction = options._retry_direction.value_or("");
  saved.options.text_check = options.checks_text();
  if (options.batch_tier()) saved.options.tier = options.tier;
  // Hashes are enough for plan_resume to tell whether the master or an artwork file has changed.
  // The order of the payloads is part of that comparison, so it is kept.
  for (const records::ReferencePayload& payload : payloads)
    saved.references.emplace_back(payload.role, core::sha256_hex(payload.bytes));
  saved.resumed_from = std::move(resumed_from);
  return saved;
}

void write_plan_file(const fs::path& run, const SavedPlan& saved) {
  Json formats = Json::array();
  for (const FormatPlan& format : saved.plan.formats)
    formats.push_back({{"format", format.target.key},
                       {"size", Json::array({format.target.size.width, format.target.size.height})},
                       {"matching", format.matching},
                       {"layout_key", format.fingerprint}});
  Json items = Json::array();
  for (const WorkItem& item : saved.plan.items) {
    Json entry = {{"format", item.format},
                  {"language", item.language},
                  {"number", item.number},
                  {"kind", kind_name(item.kind)},
                  {"internal", item.internal}};
    // Left out for an item that waits for nothing: 0 is a valid index and could not stand for
    // "none".
    if (item.after) entry["after"] = *item.after;
    items.push_back(std::move(entry));
  }
  Json references = Json::array();
  for (const auto& [role, sha256] : saved.references) references.push_back(Json::array({role, sha256}));
  const records::RequestOptions& options = saved.options;
  Json plan = Json::object();
  plan["schema"] = SCHEMA;
  if (!saved.resumed_from.empty()) plan["resumed_from"] = saved.resumed_from;
  plan["formats"] = std::move(formats);
  plan["languages"] = saved.languages;
  plan["options"] = {{"model", options.model.value_or("")},
                     {"quality", options.quality.value_or("")},
                     {"corrections", options.corrections()},
                     {"retry_direction", options._retry_direction.value_or("")},
                     {"text_check", options.checks_text()}};
  // Named only for the batch tier: a resume keeps it.
  if (options.batch_tier()) plan["options"]["tier"] = *options.tier;
  plan["references"] = std::move(references);
  plan["items"] = std::move(items);
  plan["project"] = core::to_json(saved.project);
  records::write_json_file(run / records::DETAILS_FOLDER / BATCH_PLAN_FILE, plan);
}

SavedPlan read_plan_file(const fs::path& run) {
  const fs::path path = run / records::DETAILS_FOLDER / BATCH_PLAN_FILE;
  Json plan;
  try {
    // A missing file, one over the size limit, a link in its place and broken JSON all end in the
    // same error.
    plan = json::parse(core::read_file(path, core::MAX_JSON_FILE_BYTES, core::Links::refuse).toStdString(),
                       "The run plan");
  } catch (const std::exception&) {
    throw Error(DAMAGED);
  }
  // Tested before the other members, so a plan in another form is refused as a whole rather than
  // partly understood.
  if (!plan.is_object() || member<int>(plan, "schema") != SCHEMA) throw Error(DAMAGED);

  SavedPlan saved;
  try {
    saved.project = core::project_from_json(plan.at("project"), "The run's project copy");
  } catch (const std::exception&) {
    throw Error(DAMAGED);
  }
  saved.languages = member<std::vector<std::string>>(plan, "languages");
  // The writer leaves this key out for a run that resumed nothing, so its absence is valid and the
  // field stays empty.
  if (plan.contains("resumed_from")) saved.resumed_from = member<std::string>(plan, "resumed_from");
  const Json formats = member<Json>(plan, "formats");
  const Json items = member<Json>(plan, "items");
  const Json references = member<Json>(plan, "references");
  if (!formats.is_array() || !items.is_array() || !references.is_array()) throw Error(DAMAGED);
  for (const Json& format : formats) {
    FormatPlan kept;
    kept.target.key = member<std::string>(format, "format");
    const auto size = member<std::vector<int>>(format, "size");
    // member checks that the list holds numbers but not how many, so one or three of them must be
    // refused before indexing.
    if (size.size() != 2) throw Error(DAMAGED);
    kept.target.size = {size[0], size[1]};
    kept.matching = member<bool>(format, "matching");
    kept.fingerprint = member<std::string>(format, "layout_key");
    saved.plan.formats.push_back(std::move(kept));
  }
  for (const Json& entry : items) {
    WorkItem item;
    item.format = member<std::size_t>(entry, "format");
    item.language = member<std::string>(entry, "language");
    item.number = member<int>(entry, "number");
    item.kind = kind_named(member<std::string>(entry, "kind"));
    item.internal = member<bool>(entry, "internal");
    if (entry.contains("after")) item.after = member<std::size_t>(entry, "after");
    // Items are numbered in plan order and wait only for an earlier one.
    const std::size_t index = saved.plan.items.size();
    // plan_resume indexes the formats by item.format and the earlier items by item.after without
    // testing them again, so bad values must stop here. For the third entry index is 2: its number
    // must be 3 and its after may be 0 or 1.
    if (item.format >= saved.plan.formats.size() || item.number != static_cast<int>(index) + 1 ||
        (item.after && *item.after >= index))
      throw Error(DAMAGED);
    saved.plan.items.push_back(std::move(item));
  }
  const Json options = member<Json>(plan, "options");
  // These keys are required, since the writer puts them in every plan with an empty text for an
  // absent value; tier may be missing.
  saved.options.model = member<std::string>(options, "model");
  saved.options.quality = member<std::string>(options, "quality");
  saved.options.quality_retries = member<int>(options, "corrections");
  saved.options._retry_direction = member<std::string>(options, "retry_direction");
  saved.options.text_check = member<bool>(options, "text_check");
  if (options.contains("tier")) saved.options.tier = member<std::string>(options, "tier");
  for (const Json& reference : references) {
    // Either two strings or an error: the throw takes the place of the second value, so no
    // half-filled pair reaches the list.
    const auto pair = reference.is_array() && reference.size() == 2 && reference[0].is_string() &&
                              reference[1].is_string()
                          ? std::pair(reference[0].get<std::string>(), reference[1].get<std::string>())
                          : throw Error(DAMAGED);
    saved.references.push_back(pair);
  }
  return saved;
}

// Gives back the target list in the form generate_batch takes, so resume_batch can start from the
// stored formats.
std::vector<generation::Target> plan_targets(const BatchPlan& plan) {
  std::vector<generation::Target> targets;
  for (const FormatPlan& format : plan.formats) targets.push_back(format.target);
  return targets;
}

}  // namespace tovra::recovery
