#pragma once

#include "records/request_options.h"

#include <string>
#include <string_view>

namespace tovra::model {

/// Analysis and review model unless overridden (see `analysis_model`).
inline constexpr std::string_view DEFAULT_ANALYSIS_MODEL = "gemini-3.8-flash";
/// The only image model the application sends.
inline constexpr std::string_view PRO_IMAGE_MODEL = "gemini-3-pro-image";
/// A second image model of the catalogue; accepted by the engine's option
/// test, never sent by the application.
inline constexpr std::string_view FLASH_IMAGE_MODEL = "gemini-3.1-flash-image";

/// The environment variable naming a deployment-wide analysis model.
inline constexpr std::string_view ANALYSIS_MODEL_VARIABLE = "TOVRA_ANALYSIS_MODEL";

/// The analysis model for one use: the options' `analysis_model` when set and
/// non-empty, else `TOVRA_ANALYSIS_MODEL`; trimmed; `DEFAULT_ANALYSIS_MODEL`
/// when that leaves nothing. Reads the environment on every call, so a change
/// takes effect at the next request. Thread-safe.
std::string analysis_model();
std::string analysis_model(const records::RequestOptions& options);

}  // namespace tovra::model
