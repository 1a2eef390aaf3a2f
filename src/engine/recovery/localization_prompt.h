#pragma once

#include "project/project.h"

#include <string>
#include <string_view>

namespace tovra::recovery {

/// The prompt of a text-only localization of an accepted layout into
/// `language`: one instruction line, then the change list as one line of
/// JSON, with no line feed after it. An empty change list ("[]") is still a
/// valid request.
std::string localization_prompt(const core::Project& project, std::string_view language);

}  // namespace tovra::recovery
