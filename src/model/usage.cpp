/*
 * Turns the token counts of an answer into a priced log entry and the log into the usage.json
 * document, and reads a stored total back. The cost is fixed when the answer is recorded; building
 * the document only rounds and sums it. An unknown price stays empty up to the document, where it
 * becomes a null cost with a note and adds nothing to the total.
 */
#include "usage.h"

#include "errors.h"
#include "files/files.h"
#include "pricing.h"
#include "records/run_folder.h"

#include <cmath>

namespace tovra::model {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Outside input is made harmless for the sums: a missing or non-numeric count gives 0, and so does
// a negative one.
long long count_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  return std::max(0LL, found->get<long long>());
}

// Dollars kept to the millionth: finer than any price the list states.
double rounded(double usd) { return std::round(usd * 1e6) / 1e6; }

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

records::TokenUsage token_usage(const gemini::GenerateAnswer& answer) {
  records::TokenUsage tokens;
  if (!answer.body.is_object()) return tokens;
  const auto metadata = answer.body.find("usageMetadata");
  if (metadata == answer.body.end() || !metadata->is_object()) return tokens;
  // Set once the object exists, even if all its counts are missing; such an answer is priced from
  // zeros.
  tokens.reported = true;
  tokens.prompt_tokens = count_at(*metadata, "promptTokenCount");
  tokens.candidates_tokens = count_at(*metadata, "candidatesTokenCount");
  tokens.thoughts_tokens = count_at(*metadata, "thoughtsTokenCount");
  const auto details = metadata->find("candidatesTokensDetails");
  if (details != metadata->end() && details->is_array())
    for (const Json& detail : *details)
      if (detail.is_object() && detail.value("modality", Json()).is_string() &&
          detail["modality"].get<std::string>() == "IMAGE")
        tokens.image_tokens += count_at(detail, "tokenCount");
  return tokens;
}

void record_usage(const records::RequestOptions& options, std::string_view operation, const std::string& model,
                  const gemini::GenerateAnswer& answer, bool batch) {
  if (!options._usage_log) return;
  records::RequestUsage usage;
  usage.operation = operation;
  usage.model = model;
  usage.label = options._usage_label;
  usage.tokens = token_usage(answer);
  // An answer without usage costs 0.0, which differs from the empty cost of a model without a
  // known price. It is logged all the same, so the request still shows in the document.
  usage.cost_usd =
      usage.tokens.reported ? prices().cost(model, usage.tokens, today_utc(), batch) : std::optional(0.0);
  if (batch) usage.tier = "batch";
  // The provider belongs to the whole log, not to the entry, and the document names it once.
  if (options.model_access) options._usage_log->set_provider(options.model_access->provider());
  options._usage_log->add(std::move(usage));
}

Json usage_document(const records::UsageLog& log) {
  Json requests = Json::array();
  double total = 0.0;
  for (const records::RequestUsage& usage : log.entries()) {
    Json entry = Json::object();
    entry["operation"] = usage.operation;
    entry["model"] = usage.model;
    entry["format"] = text_or_null(usage.label.format);
    entry["language"] = text_or_null(usage.label.language);
    // Attempts count from 1; zero or less means none was given and is written as null.
    entry["attempt"] = usage.label.attempt > 0 ? Json(usage.label.attempt) : Json(nullptr);
    entry["prompt_tokens"] = usage.tokens.prompt_tokens;
    entry["candidates_tokens"] = usage.tokens.candidates_tokens;
    entry["thoughts_tokens"] = usage.tokens.thoughts_tokens;
    entry["image_tokens"] = usage.tokens.image_tokens;
    if (usage.cost_usd) {
      entry["cost_usd"] = rounded(*usage.cost_usd);
      // The rounded value is summed so that the total matches the entries as written: two costs of
      // 0.0000014 give 0.000002, while their exact sum would round to 0.000003.
      total += rounded(*usage.cost_usd);
    } else {
      entry["cost_usd"] = nullptr;
    }
    if (!usage.tier.empty()) entry["tier"] = usage.tier;
    if (!usage.tokens.reported) entry["note"] = "The answer reported no usage.";
    else if (!usage.cost_usd) entry["note"] = "No price is known for this model; its cost is unknown.";
    requests.push_back(std::move(entry));
  }
  Json document = Json::object();
  // Named only off the Gemini API, whose files stay as they always were.
  if (const std::string provider = log.provider(); !provider.empty()) document["provider"] = provider;
  // The list is read once per process, so this date fits the costs recorded earlier in the same
  // process.
  document["prices_as_of"] = text_or_null(prices().as_of());
  // Rounded again because adding binary fractions can leave a tiny remainder.
  document["total_cost_usd"] = rounded(total);
  document["requests"] = std::move(requests);
  return document;
}

void write_usage_file(const fs::path& details, const records::UsageLog& log) {
  records::write_json_file(details / USAGE_FILE, usage_document(log));
}

// Requests without a known price are not in the total, so it can be lower than what was spent. An
// Error while reading or parsing gives nothing, as does a total that is missing or not a number;
// other exceptions pass through.
std::optional<double> recorded_cost(const fs::path& details) {
  try {
    const Json usage =
        json::parse(core::read_file(details / USAGE_FILE, core::MAX_JSON_FILE_BYTES).toStdString(), "The usage file");
    const auto total = usage.find("total_cost_usd");
    if (total != usage.end() && total->is_number()) return total->get<double>();
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace tovra::model
