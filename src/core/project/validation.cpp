/*
 * Checks a project in a fixed order and throws at the first broken rule: files on disk, then the
 * rules for layered projects, then text regions, then stored placements. Region boxes and
 * placement boxes go through the same box check, so they share the same limits. Nothing is
 * returned or changed, so a normal return is the sign of success.
 */
#include "project/validation.h"

#include "errors.h"
#include "files/paths.h"
#include "imaging/imaging.h"

#include <QColor>
#include <QString>

#include <algorithm>
#include <cmath>

namespace tovra::core {

namespace {

bool valid_colour(const std::string& name) { return QColor(QString::fromStdString(name)).isValid(); }

}  // namespace

void validate_box(const Box& box) {
  // The size must be tested before the four items are indexed below. NaN must be caught here,
  // because it compares false with everything and would pass the range test.
  if (box.size() != 4 || std::any_of(box.begin(), box.end(), [](const Number& n) { return !std::isfinite(n.value); }))
    throw Error("Text and artwork coordinates must be finite numbers.");
  const double x = box[0].value, y = box[1].value, w = box[2].value, h = box[3].value;
  // With x 0.7, a width of 0.3000005 ends at 1.0000005 and passes, while 0.31 ends at 1.01 and
  // throws.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1.000001 || y + h > 1.000001)
    throw Error("Keep every region inside the canvas with a positive width and height.");
}

void validate_project(const Project& project) {
  if (!core::names_regular_file(project.source)) throw Error("Choose an existing source visual.");
  for (const std::string* asset : {&project.background, &project.product, &project.logo, &project.icons})
    if (!asset->empty() && !names_regular_file(*asset)) throw Error("Asset is missing: " + *asset);
  for (const auto& [format, path] : project.generated_backgrounds)
    if (!names_regular_file(path)) throw Error("Generated background is missing: " + path);

  if (project.layered) {
    if (project.background.empty() || project.product.empty())
      throw Error("Reflow needs a clean background and a transparent product cutout.");
    const auto alpha = imaging::Picture::open(project.product).smallest_alpha();
    // A smallest alpha of 255 means that no pixel is even partly transparent; a single pixel at
    // 254 is enough to pass.
    if (!alpha || *alpha == 255) throw Error("The product cutout must contain transparent pixels.");
    const bool has_logo_copy =
        std::any_of(project.regions.begin(), project.regions.end(), [](const TextRegion& r) { return r.role == "logo"; });
    if (has_logo_copy && project.logo.empty())
      throw Error("This visual contains logo artwork. Supply the original logo for reflow.");
  }

  for (const TextRegion& region : project.regions) {
    validate_box(region.box);
    if (!valid_colour(region.color) || !valid_colour(region.fill))
      throw Error("Use valid text and replacement background colours.");
  }
  for (const auto& [format, box] : project.placements) validate_box(box);
  for (const auto& [format, boxes] : project.text_placements)
    for (const auto& [index, box] : boxes) validate_box(box);
}

}  // namespace tovra::core
