// Ad placements: the sidebar's panel of placements, and their safe zones
// shown over the cards and the master.
#include "window/adapt_window.h"

#include "design/widgets.h"
#include "generation/formats.h"
#include "placements/placements.h"
#include "selection.h"
#include "widgets/image_well.h"
#include "widgets/result_card.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace tovra::app {

QPushButton* AdaptWindow::build_placements(QBoxLayout* layout) {
  QPushButton* button = design::button(QStringLiteral("Placements"), QStringLiteral("grid"));
  button->setCheckable(true);
  button->setToolTip(QStringLiteral("Choose where the ads run: each placement adds its format and keeps text, logos "
                                    "and calls to action out of its safe zone"));
  layout->addWidget(button, 1);
  inputs.placements_button = button;

  inputs.placements_panel = new QWidget();
  inputs.placements_panel->hide();
  auto* column = new QVBoxLayout(inputs.placements_panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  for (const placements::Placement& placement : placements::placement_catalogue()) {
    auto* box = new QCheckBox(QString::fromStdString(placement.name));
    const QString zone = QString::fromStdString(placements::zone_summary(placement));
    box->setToolTip(zone);
    box->setAccessibleDescription(zone);
    connect(box, &QCheckBox::toggled, this, [this, format = placement.format](bool ticked) {
      if (loading) return;
      // A placement runs in its format: ticking one ticks the format too.
      if (ticked)
        for (const auto& [key, tile] : inputs.ratios)
          if (key == format && !tile->isChecked()) {
            tile->setChecked(true);
            // A format among "More formats" is shown where it was ticked.
            if (inputs.more_panel && inputs.more_panel->isAncestorOf(tile)) inputs.more_panel->show();
          }
      mark_dirty();
      refresh_safe_zones();
    });
    column->addWidget(box);
    inputs.placements.emplace_back(placement.key, box);
  }
  // A master of a format with a zone shows it once its picture is in.
  if (inputs.master) connect(inputs.master, &widgets::ImageWell::image_shown, this, [this] { refresh_safe_zones(); });
  return button;
}

std::vector<std::string> AdaptWindow::chosen_placements() const {
  std::vector<std::string> keys;
  for (const auto& [key, box] : inputs.placements)
    if (box->isChecked()) keys.push_back(key);
  return keys;
}

void AdaptWindow::show_placements(const std::vector<std::string>& keys) {
  for (const auto& [key, box] : inputs.placements)
    box->setChecked(std::find(keys.begin(), keys.end(), key) != keys.end());
  if (!chosen_placements().empty()) inputs.placements_button->setChecked(true);
}

void AdaptWindow::refresh_safe_zones() {
  const bool shown = safe_zones_action && safe_zones_action->isChecked();
  const std::vector<std::string> chosen = shown ? chosen_placements() : std::vector<std::string>{};
  for (const auto& [identity, card] : gallery_state.cards)
    card->preview->set_safe_zone(placements::format_zone(chosen, identity.format),
                                 {identity.size.first, identity.size.second});

  // The master shows the zone of the preset format it already has.
  placements::SafeZone master;
  const imaging::Size size = inputs.master ? inputs.master->image_size() : imaging::Size{};
  if (!chosen.empty() && size.width > 0 && size.height > 0)
    for (const services::Preset& preset : services::PRESETS)
      if (std::fabs(std::log(static_cast<double>(size.width) / size.height /
                             generation::nominal_ratio(preset.key))) <= 0.01)
        master = placements::format_zone(chosen, preset.key);
  if (inputs.master) inputs.master->set_safe_zone(master);
}

}  // namespace tovra::app
