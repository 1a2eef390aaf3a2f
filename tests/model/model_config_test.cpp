/*
 * Checks how the analysis model is chosen: the request's option first, then the
 * TOVRA_ANALYSIS_MODEL variable, then a built-in default. Each row sets or clears the variable
 * before asking, and the fixture clears it afterwards, because the environment belongs to the
 * whole process and would carry over into later tests.
 */
#include "model_config.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <optional>
#include <string>

namespace tovra::model {
namespace {

struct AnalysisModelCase {
  const char* name;
  std::optional<std::string> option;
  std::optional<std::string> environment;
  std::string expected;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const AnalysisModelCase& row, std::ostream* out) { *out << row.name; }

class AnalysisModelTest : public ::testing::TestWithParam<AnalysisModelCase> {
protected:
  void TearDown() override { unsetenv("TOVRA_ANALYSIS_MODEL"); }
};

TEST_P(AnalysisModelTest, PicksOptionThenEnvironmentThenDefault) {
  const auto& c = GetParam();
  if (c.environment) {
    setenv("TOVRA_ANALYSIS_MODEL", c.environment->c_str(), 1);
  } else {
    // Cleared explicitly, since the shell that runs the tests may have set it.
    unsetenv("TOVRA_ANALYSIS_MODEL");
  }
  records::RequestOptions options;
  options.analysis_model = c.option;
  EXPECT_EQ(analysis_model(options), c.expected);
  if (!c.option) {
    EXPECT_EQ(analysis_model(), c.expected);
  }
}

// Emptiness is judged before trimming: "" falls through to the variable, while three blanks win
// the choice and only then trim to nothing, which gives the default.
INSTANTIATE_TEST_SUITE_P(
    Table, AnalysisModelTest,
    ::testing::Values(
        AnalysisModelCase{"nothing_set", std::nullopt, std::nullopt, "gemini-3.8-flash"},
        AnalysisModelCase{"environment_trimmed", std::nullopt, "  gemini-x-analysis  ", "gemini-x-analysis"},
        AnalysisModelCase{"blank_environment", std::nullopt, "   ", "gemini-3.8-flash"},
        // A blank option is still "given": the environment is not consulted.
        AnalysisModelCase{"blank_option_ignores_environment", "   ", "gemini-x-analysis", "gemini-3.8-flash"},
        AnalysisModelCase{"empty_option_falls_to_environment", "", "gemini-x-analysis", "gemini-x-analysis"},
        AnalysisModelCase{"option_wins", " gemini-opt ", "gemini-x-analysis", "gemini-opt"}),
    [](const auto& row) { return std::string(row.param.name); });

// A value kept from the first call would make the second check see "first-model" again.
TEST(AnalysisModel, ReadsTheEnvironmentAfreshEachTime) {
  setenv("TOVRA_ANALYSIS_MODEL", "first-model", 1);
  EXPECT_EQ(analysis_model(), "first-model");
  setenv("TOVRA_ANALYSIS_MODEL", "second-model", 1);
  EXPECT_EQ(analysis_model(), "second-model");
  unsetenv("TOVRA_ANALYSIS_MODEL");
  EXPECT_EQ(analysis_model(), DEFAULT_ANALYSIS_MODEL);
}

}  // namespace
}  // namespace tovra::model
