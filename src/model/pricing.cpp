/*
 * Reads a JSON price list into dated periods of rates per model and works out from them what a
 * request's tokens cost in dollars. Parsing throws at the first bad period, so a list that exists
 * has usable prices in each one. A cost starts from a lookup by model and ISO date, which yields
 * nothing when no period covers that day, and the cost is then absent too. The shared list is
 * loaded once, on first use, from the first candidate file that reads.
 */
#include "pricing.h"

#include "errors.h"
#include "files/data_files.h"
#include "files/files.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>

namespace tovra::model {

namespace fs = std::filesystem;
using json::Json;

namespace {

bool is_date(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2})");
  return std::regex_match(text, form);
}

// Zero is a valid price and a whole number such as 2 reads as 2.0; a missing key throws just as a
// negative number does.
double price_at(const Json& period, const char* key, const std::string& what) {
  const auto found = period.find(key);
  if (found == period.end() || !found->is_number() || found->get<double>() < 0.0)
    throw Error(what + " needs a non-negative \"" + key + "\" price for every period.");
  return found->get<double>();
}

std::string date_at(const Json& period, const char* key, const std::string& what) {
  const auto found = period.find(key);
  // An absent bound comes back empty, which `rates_in` takes as a period open on that side.
  if (found == period.end()) return {};
  if (!found->is_string() || !is_date(found->get<std::string>()))
    throw Error(what + " has a \"" + key + "\" that is not a date written YYYY-MM-DD.");
  return found->get<std::string>();
}

}  // namespace

PriceList PriceList::parse(const Json& value, const std::string& what) {
  if (!value.is_object() || !value.contains("models") || !value["models"].is_object())
    throw Error(what + " needs a \"models\" object.");
  const auto text_of = [&](const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  PriceList list;
  list.as_of_ = text_of("as_of");
  list.source_ = text_of("source");
  const auto read_models = [&](const Json& models, Models& into) {
    for (const auto& [model, periods] : models.items()) {
      if (!periods.is_array()) throw Error(what + " needs a list of periods for " + model + ".");
      // The entry is made even for an empty list of periods; such a model is known but has no
      // rates on any date.
      std::vector<Period>& kept = into[model];
      for (const Json& period : periods) {
        if (!period.is_object()) throw Error(what + " needs every period of " + model + " as an object.");
        Period entry{date_at(period, "from", what), date_at(period, "until", what), {}};
        entry.rates.input = price_at(period, "input", what);
        entry.rates.output_text = price_at(period, "output_text", what);
        // Left unset when absent, so that `cost` charges image tokens at the text output rate.
        if (period.contains("output_image")) entry.rates.output_image = price_at(period, "output_image", what);
        kept.push_back(std::move(entry));
      }
    }
  };
  read_models(value["models"], list.models_);
  if (const auto batch = value.find("batch"); batch != value.end()) {
    if (!batch->is_object() || !batch->contains("models") || !(*batch)["models"].is_object())
      throw Error(what + " needs a \"models\" object in its \"batch\" prices.");
    read_models((*batch)["models"], list.batch_models_);
    if ((*batch).value("source", Json()).is_string()) list.batch_source_ = (*batch)["source"].get<std::string>();
  }
  return list;
}

PriceList PriceList::read(const fs::path& path) {
  const std::string what = "The price list " + path.string();
  return parse(json::parse(core::read_file(path, core::MAX_JSON_FILE_BYTES).toStdString(), what), what);
}

std::optional<Rates> PriceList::rates(std::string_view model, std::string_view date, bool batch) const {
  if (!batch) return rates_in(models_, model, date);
  // A listed batch price wins; a model or date the batch table does not cover gets half its
  // regular price, so an input rate of 2.00 becomes 1.00.
  if (const std::optional<Rates> listed = rates_in(batch_models_, model, date)) return listed;
  std::optional<Rates> half = rates_in(models_, model, date);
  if (half) {
    half->input /= 2;
    half->output_text /= 2;
    if (half->output_image) *half->output_image /= 2;
  }
  return half;
}

// Both bounds are inclusive, and where periods overlap the one listed first wins.
std::optional<Rates> PriceList::rates_in(const Models& models, std::string_view model, std::string_view date) {
  const auto found = models.find(model);
  if (found == models.end()) return std::nullopt;
  // ISO dates order as text.
  for (const Period& period : found->second)
    if ((period.from.empty() || period.from <= date) && (period.until.empty() || date <= period.until))
      return period.rates;
  return std::nullopt;
}

std::optional<double> PriceList::cost(std::string_view model, const records::TokenUsage& tokens,
                                      std::string_view date, bool batch) const {
  const std::optional<Rates> found = rates(model, date, batch);
  if (!found) return std::nullopt;
  // Image tokens are counted within the candidates' tokens; the cap keeps the text remainder from
  // going negative.
  const long long image = std::min(tokens.image_tokens, tokens.candidates_tokens);
  const double image_rate = found->output_image.value_or(found->output_text);
  const double text = static_cast<double>(tokens.candidates_tokens - image + tokens.thoughts_tokens);
  // Rates are per million tokens. With rates of 2 for input, 12 for text and 120 for images, 1000
  // prompt tokens, 1500 candidate tokens of which 1000 are image, and 500 thought tokens give
  // (2000 + 120000 + 12000) / 1e6 = 0.134.
  return (static_cast<double>(tokens.prompt_tokens) * found->input + static_cast<double>(image) * image_rate +
          text * found->output_text) /
         1e6;
}

std::string today_utc() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date{today};
  char text[16];
  // Zero padding keeps the text comparable with the periods' bounds.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

fs::path user_prices_path() { return core::user_data_file(PRICES_FILE); }

namespace {

PriceList load_prices() {
  std::error_code ec;
  // The user's file comes first and replaces the installed lists whole; nothing is merged.
  std::vector<fs::path> candidates{user_prices_path()};
  for (fs::path& path : core::installed_data_files(PRICES_FILE)) candidates.push_back(std::move(path));
  for (const fs::path& path : candidates) {
    if (!fs::is_regular_file(path, ec)) continue;
    try {
      return PriceList::read(path);
    } catch (const Error&) {
      // A list that does not read is passed over; the next one serves.
    }
  }
  return {};
}

}  // namespace

const PriceList& prices() {
  static const PriceList list = load_prices();
  return list;
}

std::string dollars(double usd) {
  char text[32];
  // Two decimals would show 0.004 as "$0.00"; the third keeps it visible as "$0.004".
  if (usd > 0.0 && usd < 0.01) std::snprintf(text, sizeof text, "$%.3f", usd);
  else std::snprintf(text, sizeof text, "$%.2f", usd);
  return text;
}

}  // namespace tovra::model
