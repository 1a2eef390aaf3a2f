#include "model_config.h"

#include <QString>
#include <QtGlobal>

namespace tovra::model {

namespace {
std::string chosen(const std::optional<std::string>& from_options) {
  // A value given in the options, even blank, wins over the environment.
  const QString taken = from_options && !from_options->empty()
                            ? QString::fromStdString(*from_options)
                            : qEnvironmentVariable(ANALYSIS_MODEL_VARIABLE.data());
  const QString trimmed = taken.trimmed();
  return trimmed.isEmpty() ? std::string(DEFAULT_ANALYSIS_MODEL) : trimmed.toStdString();
}
}  // namespace

std::string analysis_model() { return chosen(std::nullopt); }

std::string analysis_model(const records::RequestOptions& options) { return chosen(options.analysis_model); }

}  // namespace tovra::model
