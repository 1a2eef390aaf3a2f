#include "services.h"

#include "errors.h"
#include "generation/variant_generation.h"
#include "image_transport/image_transport.h"
#include "preservation/preservation.h"
#include "recovery/batch.h"
#include "text/text.h"

namespace tovra::services {

namespace fs = std::filesystem;

namespace {

constexpr const char* DIRECTION_LINE =
    "Campaign layout direction (apply only to new layouts; preserve text-only localization):";
constexpr const char* DIRECTION_CLOSING =
    "Recompose the existing campaign for each selected format. Preserve the supplied brand artwork, subject "
    "identity, original visual style and approved copy.";

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path) : out;
}

}  // namespace

void check_pro_targets(const std::vector<generation::Target>& targets) {
  for (const generation::Target& target : targets)
    if (generation::is_extreme(generation::request_ratio(target.key, target.size)))
      throw Error(
          "Gemini Pro does not support 1:4, 4:1, 1:8 or 8:1. Choose a supported format; no other image model will "
          "be used.");
}

void check_pro_options(const records::RequestOptions& options) {
  const std::string quality = options.quality.value_or("");
  if (options.model.value_or("") != PRODUCT_MODEL || (quality != "1K" && quality != "2K" && quality != "4K"))
    throw Error("Tovra Vorid uses Gemini Pro Image with 1K, 2K or 4K quality.");
}

void check_output(const core::Project& project, const fs::path& output) {
  const fs::path folder = resolved(output);
  for (const std::string* artwork :
       {&project.source, &project.product, &project.logo, &project.icons, &project.background}) {
    if (artwork->empty()) continue;
    if (folder == resolved(fs::path(*artwork).parent_path()))
      throw Error("Choose a separate output folder, away from your source artwork.");
  }
  std::error_code ec;
  if (fs::exists(output, ec) && !fs::is_directory(output, ec)) throw Error("The output location must be a folder.");
}

Direction detect_direction(const core::Project& project, const records::RequestOptions& options) {
  return detect_direction(image_transport::reference_payloads(project).front(), options);
}

Direction detect_direction(const records::ReferencePayload& master, const records::RequestOptions& options) {
  Direction direction;
  direction.report = preservation::analyse_preservation(master.bytes, master.mime, options);
  direction.text = core::trimmed(direction.report.value("visual_style", "")) + "\n\n" +
                   core::trimmed(direction.report.value("composition_notes", "")) + "\n\n" + DIRECTION_CLOSING;
  return direction;
}

core::Project batch_snapshot(const core::Project& project) {
  core::Project snapshot = project;
  // A project saved by a run already carries its direction: the substring
  // test keeps a second run from adding it again.
  if (snapshot.adaptation_mode == "size_first" && !core::trimmed(snapshot.campaign_brief).empty() &&
      snapshot.preservation_notes.find(snapshot.campaign_brief) == std::string::npos)
    snapshot.preservation_notes += std::string("\n") + DIRECTION_LINE + "\n" + snapshot.campaign_brief;
  return snapshot;
}

fs::path run_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                   const std::vector<std::string>& languages, const fs::path& output,
                   const records::RequestOptions& options, std::shared_ptr<records::CancellationEvent> event,
                   const records::ProgressFunction& progress) {
  check_pro_options(options);
  check_pro_targets(targets);
  check_output(project, output);
  generation::validate_generation(project, targets, languages, options);

  const core::Project snapshot = batch_snapshot(project);
  records::RequestOptions batch_options = options;
  batch_options.api_retries = 3;
  batch_options._recovery = true;
  batch_options._stage_callback = [progress](std::string_view stage, const records::ResultRecord& record) {
    if (progress) progress(0, 0, records::stage_report(record, stage));
  };
  return recovery::generate_batch(snapshot, targets, languages, output, batch_options, std::move(event), progress);
}

recovery::CostForecast forecast_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                                      const std::vector<std::string>& languages, const fs::path& output,
                                      const records::RequestOptions& options) {
  check_pro_options(options);
  check_pro_targets(targets);
  check_output(project, output);
  generation::validate_generation(project, targets, languages, options);
  return recovery::forecast_batch(batch_snapshot(project), targets, languages, output, options);
}

}  // namespace tovra::services
