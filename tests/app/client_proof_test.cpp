// File > "Share proof…" and "Import client decisions…": the proof written by
// a job, and a client's decisions shown on the cards, readable as a screen
// reader reads them.
#include "window_fixture.h"

#include "client_decisions.h"
#include "json/json_form.h"
#include "proof.h"

#include "support/run_fixture.h"

#include <QAction>
#include <QPushButton>

namespace tovra::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

class ClientProof : public WindowTest {
protected:
  void SetUp() override {
    WindowTest::SetUp();
    open_window();
    window->load_master(QString::fromStdString(test_image("jpeg_exif_orientation_1_landscape.jpg").string()));
  }

  QAction* action(const QString& text) const {
    for (QAction* each : window->findChildren<QAction*>())
      if (each->text() == text) return each;
    return nullptr;
  }
};

TEST_F(ClientProof, SharesAProofAndShowsTheClientsDecisionsOnTheCards) {
  const fs::path run = finished_run(dir / "outputs", {{"1:1", "en", "jpeg_exif_orientation_1_portrait.jpg"},
                                                      {"16:9", "en", "jpeg_exif_orientation_1_landscape.jpg"}});
  ASSERT_NE(action(QStringLiteral("Share proof…")), nullptr);
  const fs::path page = dir / "proof.html";
  file_answers = {QString::fromStdString(run.string()), QString::fromStdString(page.string())};
  action(QStringLiteral("Share proof…"))->trigger();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(file_titles, (std::vector<QString>{QStringLiteral("Choose the run to share"), QStringLiteral("Share proof")}));
  EXPECT_TRUE(fs::exists(page));
  EXPECT_TRUE(status().startsWith(QStringLiteral("Proof of 2 variants written to"))) << status().toStdString();

  QAction* revise = action(QStringLiteral("Revise from comments"));
  ASSERT_NE(revise, nullptr);
  EXPECT_FALSE(revise->isEnabled());
  const Json decisions = {
      {"run", run.filename().string()}, {"proof", services::proof_identity(run)}, {"reviewer", "Dana"},
      {"saved", "2026-12-17T22:00:00Z"},
      {"variants",
       {{{"record", "result_1.json"}, {"decision", "changes_required"}, {"comment", "Warmer light."},
         {"pins", {{{"x", 0.18}, {"y", 0.83}, {"comment", "make the logo larger"}}}}},
        {{"record", "result_2.json"}, {"decision", "approved"}, {"comment", ""}, {"pins", Json::array()}}}}};
  const fs::path answer = dir / "answer.json";
  write_file(answer, json::dump_indented(decisions));
  notices.clear();
  file_titles.clear();
  file_answers = {QString::fromStdString(answer.string()), QString::fromStdString(run.string())};
  action(QStringLiteral("Import client decisions…"))->trigger();
  EXPECT_EQ(status(), QStringLiteral("Imported Dana's decisions on 2 variants; 1 asks for changes: File > Revise from "
                                     "comments."));
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(fs::exists(run / "Details" / "decisions_1.json"));
  EXPECT_TRUE(revise->isEnabled());

  app::widgets::ResultCard* square = card("1:1", "en");
  ASSERT_NE(square, nullptr);
  EXPECT_FALSE(square->client_decision->isHidden());
  EXPECT_EQ(square->client_decision->text(), QStringLiteral("Client: Changes required"));
  EXPECT_EQ(square->client_decision->accessibleName(), QStringLiteral("Client decision: Changes required"));
  const QString comments = QStringLiteral("Warmer light.\n1. Near the lower left (x 18 %, y 83 %): make the logo larger");
  EXPECT_EQ(square->client_comments->text(), comments);
  EXPECT_EQ(square->client_decision->accessibleDescription(), comments);
  app::widgets::ResultCard* wide = card("16:9", "en");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->client_decision->accessibleName(), QStringLiteral("Client decision: Approved"));
  EXPECT_TRUE(wide->client_comments->isHidden());

  // Another run's answer: one sentence, and the cards keep what they show.
  Json other = decisions;
  other["run"] = "Tovra_Adaptations_AI_ffffffffffff";
  write_file(dir / "other.json", json::dump_indented(other));
  file_answers = {QString::fromStdString((dir / "other.json").string()), QString::fromStdString(run.string())};
  action(QStringLiteral("Import client decisions…"))->trigger();
  EXPECT_EQ(status(), QString::fromStdString("The decisions file answers the proof of another run, not of " +
                                             run.filename().string() + "."));
  EXPECT_EQ(square->client_decision->text(), QStringLiteral("Client: Changes required"));

  // A card made anew when the selection changes shows the decision too.
  QPushButton* wide_tile = nullptr;
  for (const auto& [key, each] : window->inputs_view().ratios)
    if (key == "16:9") wide_tile = each;
  ASSERT_NE(wide_tile, nullptr);
  wide_tile->setChecked(false);
  EXPECT_EQ(card("16:9", "en"), nullptr);
  wide_tile->setChecked(true);
  ASSERT_NE(card("16:9", "en"), nullptr);
  EXPECT_EQ(card("16:9", "en")->client_decision->accessibleName(), QStringLiteral("Client decision: Approved"));
  EXPECT_FALSE(card("16:9", "en")->client_decision->isHidden());

  // Another project: no card answers this client any more.
  notice_answers = {QMessageBox::Discard};
  action(QStringLiteral("New project"))->trigger();
  ASSERT_NE(card("1:1", "en"), nullptr);
  EXPECT_TRUE(card("1:1", "en")->client_decision->isHidden());
  EXPECT_FALSE(revise->isEnabled());
}

}  // namespace
}  // namespace tovra::test
