#pragma once

#include "client_decisions.h"

#include <filesystem>
#include <optional>

class QAction;

namespace tovra::app {

/// A client's answer to a proof, imported into the window: the run it
/// answers and its checked decisions. GUI thread only.
struct ClientReview {
  std::filesystem::path run;
  std::optional<services::ClientDecisions> decisions;
  /// File > "Revise from comments": enabled while imported decisions ask for
  /// changes with comments.
  QAction* revise = nullptr;
};

}  // namespace tovra::app
