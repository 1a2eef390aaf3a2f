/*
 * Turns a batch plan into two estimates: the expected cost, where each candidate passes at its
 * first attempt, and the most it can cost, where every correction is used. Both entry points end
 * in `price_plan`, one with a plan made on the spot, the other with a resumed run's plan and what
 * it carries over. That function walks the items, assembles each prompt and adds its estimated
 * tokens to two tallies. Request counts are kept beside the money, so a change to one needs the
 * same change to the other. Text checks are added after the walk, from the counts it gathered.
 */
#include "recovery/forecast.h"

#include "files/files.h"
#include "generation/fidelity_review.h"
#include "generation/prompts.h"
#include "generation/text_check.h"
#include "generation/variant_generation.h"
#include "image_transport/image_transport.h"
#include "model_config.h"
#include "placements/placements.h"
#include "preservation/preservation.h"
#include "pricing.h"
#include "recovery/batch_plan.h"
#include "recovery/localization_prompt.h"
#include "recovery/plan_file.h"
#include "recovery/resume.h"

namespace tovra::recovery {

namespace fs = std::filesystem;

// Four bytes count as one token, rounded up: 5 bytes give 2. Bytes are counted, not characters, so
// text outside ASCII weighs more.
long long text_tokens(std::string_view text) { return static_cast<long long>((text.size() + 3) / 4); }

long long output_image_tokens(std::string_view quality) {
  return quality == "4K" ? IMAGE_TOKENS_4K : IMAGE_TOKENS_1K_2K;
}

namespace {

// A stand-in for a brief not analysed yet: the inventory the generation
// prompts will carry is about the size of the brief's answer.
const std::string& typical_brief_text() {
  // Four characters per token, so `text_tokens` of this text gives back exactly
  // `BRIEF_ANSWER_TOKENS`.
  static const std::string text(static_cast<std::size_t>(BRIEF_ANSWER_TOKENS * 4), 'x');
  return text;
}

// The money of the requests planned so far; nothing once one is unknown.
class Tally {
public:
  // With `batched_images`, image requests are priced as the Batch API
  // charges them; reviews and checks stay interactive.
  Tally(std::string date, std::string image_model, std::string analysis_model, bool batched_images)
      : date_(std::move(date)),
        image_model_(std::move(image_model)),
        analysis_model_(std::move(analysis_model)),
        batched_images_(batched_images) {}

  void generation(long long prompt, long long image, int times) {
    add(image_model_, {true, prompt, image, GENERATION_THOUGHT_TOKENS, image}, times, batched_images_);
  }
  void review(long long prompt, int times) {
    add(analysis_model_, {true, prompt, REVIEW_ANSWER_TOKENS, REVIEW_THOUGHT_TOKENS, 0}, times);
  }
  void text_check(long long prompt, int times) {
    add(analysis_model_, {true, prompt, TEXT_CHECK_ANSWER_TOKENS, TEXT_CHECK_THOUGHT_TOKENS, 0}, times);
  }
  void preservation(long long prompt) {
    add(analysis_model_, {true, prompt, BRIEF_ANSWER_TOKENS, BRIEF_THOUGHT_TOKENS, 0}, 1);
  }
  std::optional<double> usd() const { return usd_; }

private:
  void add(const std::string& model, const records::TokenUsage& tokens, int times, bool batch = false) {
    // Zero requests return before the price is looked up, so a model without a known price does
    // not spoil a total that never uses it. Once the total is unknown it stays unknown.
    if (times <= 0 || !usd_) return;
    const std::optional<double> each = model::prices().cost(model, tokens, date_, batch);
    usd_ = each ? std::optional(*usd_ + *each * times) : std::nullopt;
  }

  std::string date_;
  std::string image_model_;
  std::string analysis_model_;
  bool batched_images_ = false;
  std::optional<double> usd_ = 0.0;
};

long long payload_tokens(const records::Payloads& payloads) {
  long long tokens = 0;
  // Each image counts as a flat number of tokens, whatever its size in bytes.
  for (const records::ReferencePayload& payload : payloads) tokens += text_tokens(payload.role) + INPUT_IMAGE_TOKENS;
  return tokens;
}

// Prices the items of `plan`; `carries`, when given, says which of them a
// resumed run keeps or only judges again.
CostForecast price_plan(const core::Project& project, const BatchPlan& plan, const records::Payloads& payloads,
                        bool request_needed, const records::RequestOptions& options,
                        const std::vector<Carry>& carries) {
  CostForecast forecast;
  forecast.prices_as_of = model::prices().as_of();
  const std::string quality = options.quality.value_or("");
  // The first attempt plus the corrections: 2 corrections make 3 attempts.
  const int attempts = 1 + options.corrections();
  const bool reference_led = project.adaptation_mode == "reference_led";

  const std::string date = model::today_utc();
  Tally expected(date, options.model.value_or(""), model::analysis_model(options), options.batch_tier());
  // Copied while still at zero, so both tallies share the same date, models and batch pricing.
  Tally most = expected;

  records::RequestOptions request = options;
  request._reference_payloads = payloads;
  if (request_needed && !reference_led) {
    // The first payload is taken to be the master here and below, so the list must not be empty
    // when a request is needed.
    const QByteArray& master = payloads.front().bytes;
    if (preservation::valid_brief(project.preservation, master)) {
      request._preservation = project.preservation;
    } else {
      // The brief is asked for once per run, not once per variant, so it adds the same single
      // request to both estimates.
      const long long prompt = text_tokens(preservation::preservation_prompt()) +
                               text_tokens(image_transport::MASTER_ROLE) + INPUT_IMAGE_TOKENS;
      expected.preservation(prompt);
      most.preservation(prompt);
      forecast.expected_requests.preservation = forecast.max_requests.preservation = 1;
      // Goes into the request options so that the prompts assembled below are measured with a
      // brief of realistic length.
      request._preservation = json::Json{{"brief", typical_brief_text()}};
    }
  }

  const long long image = output_image_tokens(quality);
  // The part of a review that is the same for each variant: the instructions, two labels and two
  // images, the master and the candidate.
  const long long review_fixed = text_tokens(generation::review_instruction()) +
                                 text_tokens(generation::review_scope()) + text_tokens("MASTER") +
                                 text_tokens("CANDIDATE") + 2 * INPUT_IMAGE_TOKENS;
  // One variant made by the image model and reviewed, at every attempt it
  // may take.
  // A candidate saved by an earlier run is reviewed first: one generation
  // fewer.
  const auto generated = [&](const std::string& prompt, const records::Payloads& references,
                             long long review_assets, bool judged) {
    const long long generation_prompt = text_tokens(prompt) + payload_tokens(references);
    const long long review_prompt = review_fixed + text_tokens(prompt) + review_assets;
    // With 3 attempts, a new variant counts 1 generation and 1 review as expected, 3 and 3 at
    // most. A judged one counts 0 and 1 as expected, 2 and 3 at most, since its saved candidate
    // still has to be reviewed.
    const int fewer = judged ? 1 : 0;
    expected.generation(generation_prompt, image, 1 - fewer);
    expected.review(review_prompt, 1);
    most.generation(generation_prompt, image, attempts - fewer);
    most.review(review_prompt, attempts);
    forecast.expected_requests.generation += 1 - fewer;
    forecast.expected_requests.review += 1;
    forecast.max_requests.generation += attempts - fewer;
    forecast.max_requests.review += attempts;
  };
  long long all_assets = 0;
  // Starts at 1 because `review_fixed` already counts the master's image.
  for (std::size_t i = 1; i < payloads.size(); ++i) all_assets += text_tokens(payloads[i].role) + INPUT_IMAGE_TOKENS;
  const records::Payloads master_only =
      payloads.empty() ? records::Payloads{} : records::Payloads{payloads.front()};

  struct {
    int expected = 0;
    int most = 0;
  } zone_checks;
  for (std::size_t index = 0; index < plan.items.size(); ++index) {
    const WorkItem& item = plan.items[index];
    // `carries` runs parallel to the plan's items. A new batch passes an empty list, so each of
    // its items is priced as generated.
    const Carry carry = index < carries.size() ? carries[index] : Carry::generated;
    const generation::Target& target = plan.formats[item.format].target;
    // Tested before anything else, so a kept item appears only in `kept` and not also among the
    // copies, reused or internal layouts.
    if (carry == Carry::kept) {
      ++forecast.kept;
      continue;
    }
    if (item.internal) ++forecast.internal_layouts;
    // These kinds are made by copying and need no image request or review, so they are counted but
    // add no money.
    if (item.kind == ItemKind::original_copy || item.kind == ItemKind::reused_layout) {
      ++(item.kind == ItemKind::original_copy ? forecast.copies : forecast.reused);
      continue;
    }
    const bool localized = item.kind == ItemKind::localization;
    // A fresh copy for each item keeps one language's prompt override from reaching the next item.
    records::RequestOptions variant = request;
    // A localization is priced with the master as its single reference, and its review with no
    // further artwork.
    const records::Payloads& references = localized ? master_only : payloads;
    if (localized) variant._prompt_override = localization_prompt(project, item.language);
    const std::string prompt = generation::assemble_prompt(project, target.key, target.size, item.language, variant);
    forecast.judged += carry == Carry::judged;
    generated(prompt, references, localized ? 0 : all_assets, carry == Carry::judged);
    if (!options.checks_text() && !placements::format_zone(project.ad_placements, target.key).empty()) {
      ++zone_checks.expected;
      // Each possible attempt brings its own check: two such variants with 3 attempts give 2
      // expected and 6 at most.
      zone_checks.most += attempts;
    }
  }
  // Every reviewed candidate is read back first when the options ask for it,
  // and every candidate of a format with a safe zone in any case.
  if (options.checks_text()) {
    const long long prompt = text_tokens(generation::read_back_instruction()) + INPUT_IMAGE_TOKENS;
    // One check goes with each review, so the review counts must be final by now. The zone count
    // stays at zero in this case, which keeps a candidate from being charged twice.
    forecast.expected_requests.text_check = forecast.expected_requests.review;
    forecast.max_requests.text_check = forecast.max_requests.review;
    expected.text_check(prompt, forecast.expected_requests.text_check);
    most.text_check(prompt, forecast.max_requests.text_check);
  } else if (zone_checks.expected > 0) {
    const long long prompt = text_tokens(generation::read_back_instruction(true)) + INPUT_IMAGE_TOKENS;
    forecast.expected_requests.text_check = zone_checks.expected;
    forecast.max_requests.text_check = zone_checks.most;
    expected.text_check(prompt, zone_checks.expected);
    most.text_check(prompt, zone_checks.most);
  }
  // Either figure may be empty when a price is unknown. If all the generated items are only judged
  // again, the expected figure never needs the image price and can be known while the maximum is
  // not.
  forecast.expected_usd = expected.usd();
  forecast.max_usd = most.usd();
  return forecast;
}

}  // namespace

CostForecast forecast_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                            const std::vector<std::string>& languages, const fs::path& output,
                            const records::RequestOptions& options) {
  // The same three steps decide the payloads and the plan, and payloads are built only when some
  // variant needs a request.
  const bool request_needed = generation::needs_request(project, targets, languages);
  const records::Payloads payloads =
      request_needed ? image_transport::reference_payloads(project) : records::Payloads{};
  const BatchPlan plan = plan_batch(project, targets, languages, output, options, payloads, request_needed);
  return price_plan(project, plan, payloads, request_needed, options, {});
}

CostForecast forecast_resume(const ResumePlan& resume) {
  // The stored plan is priced as it stands, with its own targets; planning again could find other
  // layouts to reuse than the run will follow.
  const std::vector<generation::Target> targets = plan_targets(resume.plan);
  const bool request_needed = generation::needs_request(resume.project, targets, resume.languages);
  const records::Payloads payloads =
      request_needed ? image_transport::reference_payloads(resume.project) : records::Payloads{};
  std::vector<Carry> carries;
  // `price_plan` matches these to the plan's items by position, so the resumed items must be in
  // plan order.
  for (const ResumedItem& item : resume.items) carries.push_back(item.carry);
  return price_plan(resume.project, resume.plan, payloads, request_needed, resume.options, carries);
}

}  // namespace tovra::recovery
