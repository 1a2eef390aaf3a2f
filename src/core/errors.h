#pragma once

#include <stdexcept>
#include <string>

namespace tovra {

/// A failure the user can act on. `what()` is exactly one sentence, shown as
/// it stands in the status line and the "Needs attention" notice.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& sentence) : std::runtime_error(sentence) {}
};

/// `exclusive_write` found something at the path already; the caller may turn
/// this into its own wording (the window does for "Save project as").
class FileExistsError : public Error {
public:
  using Error::Error;
};

}  // namespace tovra
