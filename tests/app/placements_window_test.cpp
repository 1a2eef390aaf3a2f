/*
 * Follows one placement through the whole window: ticking it selects the matching format, marks
 * the project dirty and enters the captured settings, and the View menu then shades its safe zone
 * on the result card. The helpers find controls by the text or format key a user would see, and
 * return null when there is none. The steps build on each other, so their order matters.
 */
#include "window_fixture.h"

#include "placements/placements.h"
#include "widgets/image_well.h"

#include <QAction>
#include <QCheckBox>
#include <QMenuBar>
#include <QPushButton>

namespace tovra::test {
namespace {

class PlacementsWindow : public WindowTest {
protected:
  QCheckBox* placement(const QString& name) const {
    // Placements are searched by the visible label, not by key: "Meta Reels" is the label, while
    // the captured settings hold "meta-reels".
    for (const auto& [key, box] : window->inputs_view().placements)
      if (box->text() == name) return box;
    return nullptr;
  }
  QPushButton* tile(const std::string& format) const {
    for (const auto& [key, each] : window->inputs_view().ratios)
      if (key == format) return each;
    return nullptr;
  }
  QAction* show_safe_zones() const {
    // Only entries of the View menu that open a submenu are searched, so an action with the same
    // text elsewhere would not be found.
    for (QAction* menu : window->menuBar()->actions())
      if (menu->text() == QStringLiteral("View") && menu->menu())
        for (QAction* action : menu->menu()->actions())
          if (action->text() == QStringLiteral("Show safe zones")) return action;
    return nullptr;
  }
};

TEST_F(PlacementsWindow, TickingAPlacementTicksItsFormatAndTheZoneIsShadedOnItsCard) {
  open_window();
  window->load_master(QString::fromStdString(test_image("jpeg_exif_orientation_1_landscape.jpg").string()));
  QPushButton* button = window->inputs_view().placements_button;
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("Placements"));
  EXPECT_FALSE(window->inputs_view().placements_panel->isVisible());
  button->click();
  EXPECT_TRUE(window->inputs_view().placements_panel->isVisible());

  QCheckBox* reels = placement(QStringLiteral("Meta Reels"));
  ASSERT_NE(reels, nullptr);
  // The tool tip leaves out sides without a margin: Stories lists just top and bottom, while Reels
  // lists all four and names a different kind of source.
  EXPECT_EQ(reels->toolTip(), QStringLiteral("Keep clear: top 14 %, bottom 35 %, left 6 %, right 6 % \u00b7 third-party figures"));
  EXPECT_EQ(reels->accessibleDescription(), reels->toolTip());
  EXPECT_EQ(placement(QStringLiteral("Meta Stories"))->toolTip(),
            QStringLiteral("Keep clear: top 14 %, bottom 20 % \u00b7 published by the platform"));
  EXPECT_EQ(placement(QStringLiteral("LinkedIn"))->toolTip(), QStringLiteral("No safe zone published"));

  ASSERT_NE(tile("9:16"), nullptr);
  // Unticked first, so that the tick seen after choosing the placement can come only from that
  // choice.
  tile("9:16")->setChecked(false);
  reels->setChecked(true);
  EXPECT_TRUE(tile("9:16")->isChecked());
  EXPECT_TRUE(window->is_dirty());
  EXPECT_EQ(window->capture().ad_placements, (std::vector<std::string>{"meta-reels"}));

  // Off by default: nothing shaded until View > Show safe zones.
  QAction* zones = show_safe_zones();
  ASSERT_NE(zones, nullptr);
  EXPECT_TRUE(zones->isCheckable());
  EXPECT_FALSE(zones->isChecked());
  app::widgets::ResultCard* story = card("9:16", "en");
  ASSERT_NE(story, nullptr);
  // The placement is already ticked at this point, so an empty zone shows that shading waits for
  // the menu action too.
  EXPECT_TRUE(story->preview->safe_zone().empty());

  zones->setChecked(true);
  // The order is top, bottom, left, right, as fractions of the picture: 14 % becomes 0.14 and 35 %
  // becomes 0.35.
  EXPECT_EQ(story->preview->safe_zone(), (placements::SafeZone{0.14, 0.35, 0.06, 0.06}));
  EXPECT_EQ(story->preview->accessibleDescription(),
            QStringLiteral("Safe zone shaded: keep the top 14 %, the bottom 35 %, the left 6 % and the right 6 % "
                           "clear of text, logos and calls to action"));
  // The placement belongs to 9:16, so the square card stays unshaded while the same switch is on.
  EXPECT_TRUE(card("1:1", "en")->preview->safe_zone().empty());
  // The shading is drawn: the bottom band of the story's outline is red.
  const QImage drawn = story->preview->grab().toImage();
  // Sampled at mid-width, 20 pixels above the bottom edge, to fall in the 35 % bottom band. Red
  // must exceed green by more than 30, which a neutral grey could not do.
  const QColor band = drawn.pixelColor(drawn.width() / 2, drawn.height() - 20);
  EXPECT_GT(band.red(), band.green() + 30) << band.name().toStdString();
  // The choice is read back through a separate settings object, so it must have been stored and
  // not just held by the window.
  EXPECT_TRUE(QSettings(QString::fromUtf8(app::SETTINGS_ORGANISATION), QString::fromUtf8(app::SETTINGS_APPLICATION))
                  .value(QString::fromUtf8(app::SAFE_ZONES_SETTING))
                  .toBool());

  zones->setChecked(false);
  // Switching off clears the shading while the placement is still ticked; unticking it afterwards
  // empties the captured list.
  EXPECT_TRUE(story->preview->safe_zone().empty());
  reels->setChecked(false);
  EXPECT_TRUE(window->capture().ad_placements.empty());
}

}  // namespace
}  // namespace tovra::test
