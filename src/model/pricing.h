#pragma once

#include "json/json_form.h"
#include "records/usage_log.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a request costs on the user's own key, from a list of published
// prices that the user may replace with a file of their own.
namespace tovra::model {

inline constexpr std::string_view PRICES_FILE = "prices.json";

/// One model's prices in US dollars per million tokens.
struct Rates {
  double input = 0.0;
  /// Text and thinking.
  double output_text = 0.0;
  /// Nothing for a model that returns no images: its output is all text.
  std::optional<double> output_image;
};

/// Prices by model, each valid over an inclusive range of dates.
class PriceList {
public:
  /// Reads the form of `prices.json`: {"as_of", "source", "models": {model:
  /// [{"from"?, "until"?, "input", "output_text", "output_image"?}]}}, dates
  /// as "YYYY-MM-DD". Throws `tovra::Error` naming `what` for any other form.
  static PriceList parse(const json::Json& value, const std::string& what = "The price list");
  /// The file at `path`, read and parsed; throws `tovra::Error`.
  static PriceList read(const std::filesystem::path& path);

  /// The model's prices on `date` ("YYYY-MM-DD"); nothing when unknown.
  /// With `batch`, the Batch API's: the list's "batch" prices, else half
  /// the standard ones, as Google charges.
  std::optional<Rates> rates(std::string_view model, std::string_view date, bool batch = false) const;
  /// What one answer cost; nothing when the model's price is unknown.
  std::optional<double> cost(std::string_view model, const records::TokenUsage& tokens, std::string_view date,
                             bool batch = false) const;

  const std::string& as_of() const { return as_of_; }
  const std::string& source() const { return source_; }
  /// Where the batch prices come from; empty when the list has none.
  const std::string& batch_source() const { return batch_source_; }

private:
  struct Period {
    std::string from;   // empty: since always
    std::string until;  // empty: still
    Rates rates;
  };
  using Models = std::map<std::string, std::vector<Period>, std::less<>>;
  static std::optional<Rates> rates_in(const Models& models, std::string_view model, std::string_view date);
  Models models_;
  /// The "batch" section's prices: {"source", "models"} of the same form.
  Models batch_models_;
  std::string batch_source_;
  std::string as_of_;
  std::string source_;
};

/// Today's date in UTC, "YYYY-MM-DD": the date a request is priced at.
std::string today_utc();

/// Where a user's own price list goes: "prices.json" in the application's
/// configuration folder, beside its settings.
std::filesystem::path user_prices_path();

/// The price list in force: the user's own file when there is one that
/// reads, else the one installed with the application (beside the program
/// under share/tovra-vorid, or the build tree's copy), else an empty list
/// under which every model costs "unknown". Read once; thread-safe.
const PriceList& prices();

/// Dollars as people read them: "$0.54", "$12.30"; "$0.004" below a cent.
std::string dollars(double usd);

}  // namespace tovra::model
