#pragma once

#include "generation/formats.h"
#include "project/project.h"
#include "records/request_options.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace tovra::generation {

/// Every target side must lie within these bounds, and the area below
/// `MAX_TARGET_PIXELS`.
inline constexpr int MIN_TARGET_SIDE = 64;
inline constexpr int MAX_TARGET_SIDE = 12288;
inline constexpr long long MAX_TARGET_PIXELS = 80'000'000;

/// True when some (target, language) pair needs a model request: a language
/// other than "en", or a format without the master's ratio. Opens the master
/// only for "en" pairs.
bool needs_request(const core::Project& project, const std::vector<Target>& targets,
                   const std::vector<std::string>& languages);

/// The engine's gate for a batch: throws `tovra::Error` with the sentence of
/// the first rule that the project, targets, languages or options break,
/// before any file is written or request sent.
void validate_generation(const core::Project& project, const std::vector<Target>& targets,
                         const std::vector<std::string>& languages, const records::RequestOptions& options);

/// One generated image as received, with the model and the prompt sent.
struct GeneratedVariant {
  QByteArray image;
  std::string model;
  std::string prompt;
};

/// Makes one image request for one variant: picks the references, assembles
/// the prompt, sends inline or through the Files API, fills the options'
/// request audit, and falls back once to reduced inline copies when a
/// Files-API request is refused as an invalid argument. Uploaded files are
/// deleted whatever happens. Throws `tovra::Error` (the service's own words
/// for API errors); a Stop ends it with the cancellation message. Does not
/// check the image. Runs on the worker thread.
GeneratedVariant generate_variant(const core::Project& project, const std::string& key, Size size,
                                  const std::string& language, const records::RequestOptions& options);

}  // namespace tovra::generation
