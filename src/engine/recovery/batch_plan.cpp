/*
 * Builds the batch as plain data, target by target: it first settles the facts of a format, then
 * the order of its languages, then one numbered work item for each language. The facts come first
 * because both the order and the kind of each item depend on them. Items refer to formats and to
 * other items by index into the plan's vectors, so neither vector may be reordered later.
 */
#include "recovery/batch_plan.h"

#include "generation/variant_generation.h"

#include <algorithm>

namespace tovra::recovery {

namespace {

// The order of the tests matters: a reference-led batch still copies the master for "en" at the
// master's own ratio, because that case is taken before `reference_led` is looked at.
ItemKind kind_of(const FormatPlan& format, const std::string& language, bool reference_led) {
  if (language == "en" && format.matching) return ItemKind::original_copy;
  if (language == "en" && format.earlier) return ItemKind::reused_layout;
  if (reference_led) return ItemKind::reference_led;
  return language == "en" ? ItemKind::new_layout : ItemKind::localization;
}

}  // namespace

BatchPlan plan_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                     const std::vector<std::string>& languages, const std::filesystem::path& output,
                     const records::RequestOptions& options, const records::Payloads& payloads, bool request_needed) {
  const bool reference_led = project.adaptation_mode == "reference_led";
  const bool en_selected = std::find(languages.begin(), languages.end(), "en") != languages.end();
  const std::string quality = options.quality.value_or("");
  BatchPlan plan;
  for (const generation::Target& target : targets) {
    FormatPlan format;
    format.target = target;
    format.matching = generation::same_source_ratio(project, target.key, target.size);
    if (request_needed) format.fingerprint = layout_key(project, target.key, target.size, options, payloads);
    if (request_needed && !format.matching && !reference_led)
      format.earlier =
          cached_layout(output, format.fingerprint, target.size,
                        generation::native_size(generation::request_ratio(target.key, target.size), quality));

    std::vector<std::string> order;
    if (reference_led || format.matching || format.earlier) {
      order = languages;
    } else {
      // "en" comes first, as an internal layout when it is not selected.
      order.push_back("en");
      for (const std::string& language : languages)
        if (language != "en") order.push_back(language);
    }

    // Worked example: languages "de" and "fr" with a new layout give the order en, de, fr. In a
    // first format they get numbers 1 to 3, "en" is internal, and the other two have `after` 0.
    const std::size_t index = plan.formats.size();
    std::optional<std::size_t> layout_item;
    for (const std::string& language : order) {
      WorkItem item;
      item.format = index;
      item.language = language;
      item.number = static_cast<int>(plan.items.size()) + 1;
      item.kind = kind_of(format, language, reference_led);
      item.internal = language == "en" && !en_selected;
      if (item.kind == ItemKind::localization) item.after = layout_item;
      // Taken before the push, so the size is this item's own index.
      if (language == "en" && !reference_led) layout_item = plan.items.size();
      plan.items.push_back(std::move(item));
    }
    plan.formats.push_back(std::move(format));
  }
  return plan;
}

}  // namespace tovra::recovery
