#pragma once

#include "errors.h"

#include <functional>
#include <string>

namespace tovra::test {

/// The one-sentence message of the `tovra::Error` that `action` throws, or
/// "" when it throws none. Other exceptions pass through and fail the test.
inline std::string error_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace tovra::test
