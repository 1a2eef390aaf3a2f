// Start-up as a desktop launcher does it: the application's own window,
// given a project file on its command line.
#include "window_fixture.h"

#include "app.h"
#include "imaging/read_image.h"
#include "project/project.h"
#include "support/error_message.h"

#include <functional>

namespace tovra::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Launches the window through the application's own entry point instead of the fixture's usual
// opening, with a saved project as its argument. Each test writes the file first, starts, and then
// inspects the window and the recorded notices.
class StartUp : public WindowTest {
protected:
  /// Opens the window as `run` does and waits for the first frame's work:
  /// the project opened, or refused with a notice.
  void start(const fs::path& project) {
    window = app::open_main_window("app_tests", QString::fromStdString(project.string()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Opening and refusing both change the status text, so any change ends the wait; ten seconds
    // is the limit.
    const QString before = status();
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() != before; }, 10000)) << "the project was never opened";
  }

  // The master's path is stored without checking that it exists, which lets a test save a valid
  // project whose image is missing.
  fs::path project_file(const std::string& source) {
    core::Project project;
    project.source = source;
    project.campaign_brief = "Launch week: keep the bottle large.";
    project.export_settings = Json{{"ratios", {"1:1", "9:16"}}, {"languages", {"en", "ms"}}, {"quality", "2K"}};
    const fs::path path = dir / "campaign.tovraadapt.json";
    project.save(path);
    return path;
  }
};

TEST_F(StartUp, AProjectGivenOnTheCommandLineOpensOnceTheWindowIsShown) {
  const fs::path path = project_file(test_image("jpeg_exif_orientation_1_landscape.jpg").string());
  start(path);

  // The file is loaded a second time for comparison, so the window must hold what was saved, field
  // for field.
  EXPECT_EQ(window->live_project(), core::Project::load(path));
  EXPECT_EQ(status(), QStringLiteral("Project loaded with Gemini Pro Image. Previous exports remain in their output "
                                     "folders."));
  EXPECT_EQ(window->selected_languages(), (std::vector<std::string>{"en", "ms"}));
  // Two ratios and two languages give two targets, not four: targets are not counted per language.
  EXPECT_EQ(window->targets().size(), 2u);
  EXPECT_FALSE(window->is_dirty());
  EXPECT_TRUE(file_titles.empty()) << "no dialog is needed to open a given project";
  EXPECT_TRUE(notices.empty());
}

TEST_F(StartUp, AProjectThatCannotOpenGetsTheNoticeFileOpenGives) {
  struct Case {
    const char* what;
    // Each file is made on demand inside the loop, so one case's file is not there during another.
    std::function<fs::path()> make;
  };
  const std::vector<Case> cases{
      {"no such file", [&] { return dir / "missing.tovraadapt.json"; }},
      {"not a project",
       [&] {
         write_file(dir / "broken.tovraadapt.json", "{\"source\": 5}");
         return dir / "broken.tovraadapt.json";
       }},
      {"its master is gone", [&] { return project_file((dir / "gone.png").string()); }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const fs::path path = each.make();
    // The sentence File > Open project… shows for the same file.
    const std::string expected = error_message([&] { core::read_image(core::Project::load(path).source); });
    // Guards the comparison below: had loading succeeded, an empty text would be expected of the
    // notice.
    ASSERT_FALSE(expected.empty());
    // Notices are collected across starts, so they are emptied for the count of one to belong to
    // this case.
    notices.clear();

    start(path);
    // A refused project leaves the window with a default one, not a partly loaded one.
    EXPECT_EQ(window->live_project(), core::Project{});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front().title, QStringLiteral("Needs attention"));
    EXPECT_EQ(notices.front().text.toStdString(), expected);
    window.reset();
    // Removing a file that was never there, as in the first case, is no error.
    fs::remove(path);
  }
}

}  // namespace
}  // namespace tovra::test
