// The sidebar: every input of a job in five numbered sections, and the
// read-outs that start work (selected languages, options, targets) and the
// copy approval line.
#include "window/adapt_window.h"

#include "controls/controls.h"
#include "design/icon.h"
#include "design/widgets.h"
#include "contact_sheet.h"
#include "model_config.h"
#include "pricing.h"
#include "project/languages.h"
#include "selection.h"
#include "services.h"
#include "text/text.h"
#include "widgets/image_well.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QThreadPool>

#include <algorithm>

namespace tovra::app {

namespace {

// One optional artwork input of the sidebar. `name` is the key that choose_asset, set_asset and
// inputs.asset_fields use; `title` is what the user reads and what assistive tools announce.
struct AssetSlot {
  const char* name;
  const char* title;
};
constexpr AssetSlot ASSET_SLOTS[] = {
    {"product", "Product / character"},
    {"logo", "Logo artwork"},
    {"icons", "Icon artwork"},
    {"background", "Background"},
};

// Shown in this order, and a combo box selects its first item, so "4K" is the initial quality.
// options() and current_selection() read the visible text back as the value, so rewording an entry
// changes what is sent on.
constexpr const char* QUALITIES[] = {"4K", "2K", "1K"};

/// A region that a translation may change: logos and product labels keep
/// their wording whatever their flag says.
bool translated(const core::TextRegion& region) {
  // All three tests must hold: a region with role "logo" and its flag set still gives false, so
  // copy_status() never waits for a translation of it.
  return region.translate && region.role != "logo" && region.role != "product_text";
}

// The length is passed explicitly because a string_view need not end in a null character.
QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Creates the widgets from top to bottom and keeps in `inputs` the ones that other methods read
// later. Each control gets its initial value before its change signal is connected; otherwise
// filling the sidebar would run handlers such as refresh_estimate() while inputs further down, the
// output folder for one, do not exist yet.
void AdaptWindow::build_sidebar(QBoxLayout* layout) {
  // 01 Master visual.
  section(layout, QStringLiteral("01"), QStringLiteral("Master visual"));
  layout->addWidget(design::label(QStringLiteral("One campaign. Every canvas."), QStringLiteral("muted")));
  inputs.master = new widgets::ImageWell(true, 195);
  inputs.master->setMaximumHeight(225);
  // The well reports either a path, which is loaded directly, or a plain click, which goes through
  // choose_master() just like the button below.
  connect(inputs.master, &widgets::ImageWell::chosen, this, [this](const QString& path) { load_master(path); });
  connect(inputs.master, &widgets::ImageWell::clicked, this, [this] { choose_master(); });
  layout->addWidget(inputs.master);
  inputs.source_name = design::label(QStringLiteral("PNG, JPEG, WebP or TIFF"), QStringLiteral("muted"), true);
  layout->addWidget(inputs.source_name);
  QPushButton* choose = design::button(QStringLiteral("Choose master visual"), QStringLiteral("upload"), true);
  connect(choose, &QPushButton::clicked, this, [this] { choose_master(); });
  layout->addWidget(choose);
  QPushButton* artwork = design::button(QStringLiteral("Additional artwork references"), QStringLiteral("image"));
  artwork->setCheckable(true);
  artwork->setToolTip(QStringLiteral("Optional original product, logo, icon and background files"));
  layout->addWidget(artwork);
  // Containers join the window before they are filled: a filled widget that
  // changes parent is restyled with everything inside it.
  inputs.assets_panel = new QWidget();
  inputs.assets_panel->hide();
  layout->addWidget(inputs.assets_panel);
  auto* assets_column = new QVBoxLayout(inputs.assets_panel);
  assets_column->setContentsMargins(0, 0, 0, 0);
  for (const AssetSlot& slot : ASSET_SLOTS) {
    const QString title = QString::fromUtf8(slot.title);
    // The lambdas below each copy this string, so the buttons of a row keep acting on their own
    // slot after the loop has moved on.
    const std::string name = slot.name;
    auto* row = new QHBoxLayout();
    auto* field = new QLineEdit();
    // Nothing can be typed here: the two buttons beside the field change the slot through
    // choose_asset() and set_asset().
    field->setReadOnly(true);
    field->setFixedHeight(40);
    field->setPlaceholderText(title);
    field->setAccessibleName(title);
    row->addWidget(field, 1);
    QPushButton* pick = design::button(QStringLiteral("…"));
    pick->setFixedWidth(36);
    pick->setAccessibleName(QStringLiteral("Choose %1").arg(title));
    connect(pick, &QPushButton::clicked, this, [this, name] { choose_asset(name); });
    row->addWidget(pick);
    QPushButton* remove = design::button(QStringLiteral("×"));
    remove->setFixedWidth(36);
    remove->setAccessibleName(QStringLiteral("Remove %1").arg(title));
    // Removing a file is setting the slot to an empty path.
    connect(remove, &QPushButton::clicked, this, [this, name] { set_asset(name, QString()); });
    row->addWidget(remove);
    assets_column->addLayout(row);
    inputs.asset_fields.emplace_back(name, field);
  }
  // The button starts unchecked and the panel hidden, so the two agree from the start; the checked
  // state then goes straight to setVisible.
  connect(artwork, &QPushButton::toggled, inputs.assets_panel, &QWidget::setVisible);
  divider(layout);

  // 02 Draft direction.
  section(layout, QStringLiteral("02"), QStringLiteral("Draft direction"));
  inputs.detect_button = design::button(QStringLiteral("Detect draft direction"), QStringLiteral("spark"));
  connect(inputs.detect_button, &QPushButton::clicked, this, [this] { detect(); });
  layout->addWidget(inputs.detect_button);
  inputs.direction = new QTextEdit();
  // Pasted formatting is dropped, in line with refresh_estimate(), which reads the field as plain
  // text.
  inputs.direction->setAcceptRichText(false);
  inputs.direction->setPlaceholderText(
      QStringLiteral("Describe the campaign, composition and what must stay consistent…"));
  inputs.direction->setAccessibleName(inputs.direction->placeholderText());
  inputs.direction->setFixedHeight(130);
  // The direction is part of a layout's inputs: it decides what is reused.
  connect(inputs.direction, &QTextEdit::textChanged, this, [this] {
    mark_dirty();
    refresh_estimate();
  });
  layout->addWidget(inputs.direction);
  inputs.mode = new controls::ComboBox();
  // The second argument is the item's data. refresh_estimate() stores that data as the adaptation
  // mode, so a label can be reworded freely while "size_first" and "reference_led" must stay as
  // the rest of the program expects them.
  inputs.mode->addItem(QStringLiteral("Vorid layout, then translate"), QStringLiteral("size_first"));
  inputs.mode->addItem(QStringLiteral("Compose using all supplied artwork"), QStringLiteral("reference_led"));
  inputs.mode->setToolTip(
      QStringLiteral("Size-first establishes an original-language layout before localization. Reference-led "
                     "composes each version independently from all supplied artwork."));
  inputs.mode->setAccessibleName(inputs.mode->toolTip());
  connect(inputs.mode, &QComboBox::currentIndexChanged, this, [this] {
    mark_dirty();
    refresh_estimate();
  });
  layout->addWidget(inputs.mode);
  divider(layout);

  // 03 Target sizes.
  section(layout, QStringLiteral("03"), QStringLiteral("Target sizes"));
  // Fills a two-column grid with the presets from `first` up to but not including `last`.
  // Positions count from `first`, so each grid starts at its top left: with first = 6, preset 9
  // has position 3 and lands in row 1, column 1.
  const auto place_tiles = [this](QGridLayout* tiles, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const int position = static_cast<int>(i - first);
      tiles->addWidget(ratio_tile(std::string(services::PRESETS[i].key)), position / 2, position % 2);
    }
  };
  auto* main_tiles = new QGridLayout();
  main_tiles->setSpacing(8);
  // The split at six appears three times: here, in the start of the second grid below, and in
  // ratio_tile(), which checks the first six tiles. Changing only one of them would hide a checked
  // tile in the collapsed panel, or leave out or repeat a preset.
  place_tiles(main_tiles, 0, 6);
  layout->addLayout(main_tiles);
  QPushButton* more = design::button(QStringLiteral("More formats & custom size"), QStringLiteral("grid"));
  more->setCheckable(true);
  auto* format_buttons = new QHBoxLayout();
  format_buttons->setSpacing(8);
  format_buttons->addWidget(more, 1);
  layout->addLayout(format_buttons);
  // inputs.placements_panel is not created in this method, yet it is added to the layout and
  // connected below, so this call has to come before those lines.
  QPushButton* placements_button = build_placements(format_buttons);
  inputs.more_panel = new QWidget();
  inputs.more_panel->hide();
  layout->addWidget(inputs.more_panel);
  auto* more_column = new QVBoxLayout(inputs.more_panel);
  more_column->setContentsMargins(0, 0, 0, 0);
  auto* more_tiles = new QGridLayout();
  place_tiles(more_tiles, 6, services::PRESETS.size());
  more_column->addLayout(more_tiles);
  auto* custom_row = new QHBoxLayout();
  custom_row->setSpacing(10);
  inputs.custom = new QCheckBox(QStringLiteral("Custom"));
  inputs.width = new controls::SpinBox();
  inputs.height = new controls::SpinBox();
  // Both boxes share one setup; each tuple holds the box, its starting value and its accessible
  // name. The starting size is 1080 × 1350.
  for (auto [box, value, name] : {std::tuple{inputs.width, 1080, "Custom width in pixels"},
                                  std::tuple{inputs.height, 1350, "Custom height in pixels"}}) {
    // The range must come before the value: a spin box starts with a maximum of 99 and would cut
    // 1080 down to that.
    box->setRange(64, 12288);
    box->setValue(value);
    box->setAccessibleName(QString::fromUtf8(name));
    // A change of size is reported even while "Custom" is unchecked; current_selection() passes
    // both numbers along with the checkbox state.
    connect(box, &QSpinBox::valueChanged, this, [this] { selection_changed(); });
  }
  connect(inputs.custom, &QCheckBox::toggled, this, [this] { selection_changed(); });
  custom_row->addWidget(inputs.custom);
  custom_row->addWidget(inputs.width, 1);
  custom_row->addWidget(design::label(QStringLiteral("×")));
  custom_row->addWidget(inputs.height, 1);
  more_column->addLayout(custom_row);
  more_column->addWidget(design::label(QStringLiteral("Custom sizes must match a Gemini Pro ratio within 2%."),
                                       QStringLiteral("muted"), true));
  connect(more, &QPushButton::toggled, inputs.more_panel, &QWidget::setVisible);
  layout->addWidget(inputs.placements_panel);
  connect(placements_button, &QPushButton::toggled, inputs.placements_panel, &QWidget::setVisible);
  divider(layout);

  // 04 Languages & copy.
  section(layout, QStringLiteral("04"), QStringLiteral("Languages & copy"));
  // The catalogue's order decides what is visible at once: its first core::LANGUAGES.size()
  // entries get a box directly in the sidebar, the others go into the panel behind "More
  // languages".
  const std::vector<core::LanguageEntry>& catalogue = core::language_catalogue();
  // Makes one language box and registers it under its code. Only English starts checked. The order
  // of registration is also the order in which selected_languages() returns the codes. The box is
  // returned so that the caller can add a name or a tooltip.
  const auto add_language_box = [this](QBoxLayout* column, const core::LanguageEntry& language, const QString& text) {
    auto* box = new QCheckBox(text);
    box->setChecked(language.code == "en");
    connect(box, &QCheckBox::toggled, this, [this] { selection_changed(); });
    column->addWidget(box);
    inputs.languages.emplace_back(language.code, box);
    return box;
  };
  // English is labelled "Original language" because its box asks for the untranslated version;
  // copy_status() leaves "en" out of the translations it looks for.
  for (std::size_t i = 0; i < core::LANGUAGES.size(); ++i) {
    const core::LanguageEntry& language = catalogue[i];
    add_language_box(layout, language,
                     language.code == "en" ? QStringLiteral("Original language") : text_of(language.name));
  }
  inputs.more_languages = design::button(QStringLiteral("More languages"), QStringLiteral("language"));
  inputs.more_languages->setCheckable(true);
  layout->addWidget(inputs.more_languages);
  inputs.languages_panel = new QWidget();
  inputs.languages_panel->hide();
  layout->addWidget(inputs.languages_panel);
  auto* languages_column = new QVBoxLayout(inputs.languages_panel);
  languages_column->setContentsMargins(0, 0, 0, 0);
  const std::string image_model(model::PRO_IMAGE_MODEL);
  for (std::size_t i = core::LANGUAGES.size(); i < catalogue.size(); ++i) {
    const core::LanguageEntry& language = catalogue[i];
    // "Thai · ภาษาไทย"; a language whose own name is its catalogue name once.
    const QString text = language.native == language.name
                             ? text_of(language.name)
                             : text_of(language.name) + QStringLiteral(" · ") + text_of(language.native);
    QCheckBox* box = add_language_box(languages_column, language, text);
    // A screen reader says the name once, not in two scripts.
    box->setAccessibleName(text_of(language.name));
    // A language that does not list the image model only gets a tooltip; it can be selected like
    // the others.
    if (std::find(language.models.begin(), language.models.end(), image_model) == language.models.end())
      box->setToolTip(QStringLiteral("The image model is not documented to write this language well: inspect its "
                                     "lettering closely."));
  }
  connect(inputs.more_languages, &QPushButton::toggled, inputs.languages_panel, &QWidget::setVisible);
  auto* copy_row = new QHBoxLayout();
  copy_row->setSpacing(12);
  inputs.detect_copy = design::button(QStringLiteral("Detect copy"), QStringLiteral("language"));
  connect(inputs.detect_copy, &QPushButton::clicked, this, [this] { analyse_copy(); });
  inputs.review_copy = design::button(QStringLiteral("Review & approve"));
  connect(inputs.review_copy, &QPushButton::clicked, this, [this] { edit_copy(); });
  copy_row->addWidget(inputs.detect_copy, 1);
  copy_row->addWidget(inputs.review_copy, 1);
  layout->addLayout(copy_row);
  inputs.copy_state = design::label(QStringLiteral("Copy not yet approved"), QStringLiteral("approvalStatus"), true);
  // A dynamic property next to the text, which copy_status() updates together with it and then has
  // the style reapply.
  inputs.copy_state->setProperty("approved", false);
  layout->addWidget(inputs.copy_state);
  divider(layout);

  // 05 Generation & delivery.
  section(layout, QStringLiteral("05"), QStringLiteral("Generation & delivery"));
  inputs.model_label = design::label(QStringLiteral("Gemini Pro Image"), QStringLiteral("modelLabel"));
  inputs.model_label->setFixedHeight(40);
  inputs.model_label->setToolTip(text_of(model::PRO_IMAGE_MODEL) + QStringLiteral(" · Nano Banana Pro"));
  layout->addWidget(inputs.model_label);
  inputs.quality = new controls::ComboBox();
  // The items carry no data, so the text is the value. The signal is connected only afterwards,
  // because adding the first item already changes the current index.
  for (const char* quality : QUALITIES) inputs.quality->addItem(QString::fromUtf8(quality));
  connect(inputs.quality, &QComboBox::currentIndexChanged, this, [this] { selection_changed(); });
  layout->addWidget(inputs.quality);
  inputs.corrections = new controls::ComboBox();
  // The position of an entry is the number of corrections it allows: options() and
  // current_selection() use currentIndex() directly as quality_retries. A new entry must keep that
  // match, and the initial index 2 means up to two corrections.
  inputs.corrections->addItems({QStringLiteral("No automatic corrections"), QStringLiteral("Up to 1 correction"),
                                QStringLiteral("Up to 2 corrections")});
  inputs.corrections->setCurrentIndex(2);
  inputs.corrections->setAccessibleName(QStringLiteral("Maximum automatic correction attempts"));
  connect(inputs.corrections, &QComboBox::currentIndexChanged, this, [this] {
    mark_dirty();
    refresh_estimate();
  });
  layout->addWidget(inputs.corrections);
  layout->addWidget(design::label(
      QStringLiteral("For generation and failed-variant retries. Each correction can incur an additional image and "
                     "review charge. At most 3 candidate attempts per variant; temporary service errors can also "
                     "retry. Approved layouts are reused when their inputs are unchanged. Large-file errors may "
                     "retry once with smaller reference copies; output quality stays as selected."),
      QStringLiteral("muted"), true));
  auto* parallel_row = new QHBoxLayout();
  parallel_row->addWidget(design::label(QStringLiteral("Requests at once"), QStringLiteral("muted")), 1);
  inputs.parallel = new controls::SpinBox();
  inputs.parallel->setRange(1, records::MAX_PARALLEL_CHAINS);
  // A stored value may be out of range or not a number. toInt() gives 0 for text that is not a
  // number, and the clamp turns that into 1; a value above the limit becomes MAX_PARALLEL_CHAINS.
  inputs.parallel->setValue(std::clamp(settings.value(QString::fromUtf8(PARALLEL_SETTING), 1).toInt(), 1,
                                       records::MAX_PARALLEL_CHAINS));
  inputs.parallel->setAccessibleName(QStringLiteral("Requests at once"));
  inputs.parallel->setToolTip(
      QStringLiteral("How many formats are generated side by side. Each request counts against your key's "
                     "per-minute quota and spend, so more at once reaches a quota sooner."));
  // Kept in the settings for the next start. Unlike the corrections above, it calls neither
  // mark_dirty() nor refresh_estimate().
  connect(inputs.parallel, &QSpinBox::valueChanged, this,
          [this](int value) { settings.setValue(QString::fromUtf8(PARALLEL_SETTING), value); });
  parallel_row->addWidget(inputs.parallel);
  layout->addLayout(parallel_row);
  inputs.text_check = new QCheckBox(QStringLiteral("Read back text"));
  inputs.text_check->setChecked(settings.value(QString::fromUtf8(TEXT_CHECK_SETTING), false).toBool());
  inputs.text_check->setToolTip(
      QStringLiteral("Reads every candidate's text back and compares it with the approved copy before its review; "
                     "a mismatch is corrected like a rejected review. Adds one analysis request per candidate."));
  // The check adds requests to a batch, so the estimate is computed again; the choice itself goes
  // to the settings without mark_dirty().
  connect(inputs.text_check, &QCheckBox::toggled, this, [this](bool checked) {
    settings.setValue(QString::fromUtf8(TEXT_CHECK_SETTING), checked);
    refresh_estimate();
  });
  layout->addWidget(inputs.text_check);
  auto* delivery_row = new QHBoxLayout();
  QLabel* delivery_caption = design::label(QStringLiteral("Delivery speed"), QStringLiteral("muted"));
  delivery_row->addWidget(delivery_caption, 1);
  inputs.delivery = new controls::ComboBox();
  // Ties the caption to the combo box, so that assistive tools can relate the two.
  delivery_caption->setBuddy(inputs.delivery);
  inputs.delivery->addItems({QStringLiteral("Now"), QStringLiteral("Within 24 hours \u00b7 half price")});
  // Only a stored 1 selects the half-price delivery. A missing entry, text or another number falls
  // back to "Now", so a damaged setting cannot delay a run.
  inputs.delivery->setCurrentIndex(settings.value(QString::fromUtf8(DELIVERY_SETTING), 0).toInt() == 1 ? 1 : 0);
  inputs.delivery->setAccessibleName(QStringLiteral("Delivery speed"));
  inputs.delivery->setToolTip(
      QStringLiteral("Within 24 hours sends the image requests through Google's Batch API at half the price; "
                     "usually much sooner. Close Tovra Vorid while it waits and resume the run later. "
                     "Gemini API only."));
  // Stores the index, which the line that restores the setting compares with 1 and which options()
  // turns into the "batch" tier. Reordering the two items would change the meaning of settings
  // already saved.
  connect(inputs.delivery, &QComboBox::currentIndexChanged, this, [this](int index) {
    settings.setValue(QString::fromUtf8(DELIVERY_SETTING), index);
    refresh_estimate();
  });
  delivery_row->addWidget(inputs.delivery);
  layout->addLayout(delivery_row);
  // Starts out empty; this method only gives the note its place in the layout.
  inputs.provider_note = design::label(QString(), QStringLiteral("muted"), true);
  layout->addWidget(inputs.provider_note);
  auto* output_row = new QHBoxLayout();
  // The saved folder goes in through the constructor, before textChanged is connected, so
  // restoring it does not mark the project as changed.
  inputs.output = new QLineEdit(saved_output_folder());
  inputs.output->setFixedHeight(40);
  inputs.output->setPlaceholderText(QStringLiteral("Choose an output folder"));
  inputs.output->setAccessibleName(QStringLiteral("Output folder"));
  // Runs on every keystroke, so half-typed paths occur here; refresh_estimate() catches the
  // exceptions that the checks of such input raise.
  connect(inputs.output, &QLineEdit::textChanged, this, [this] {
    mark_dirty();
    refresh_estimate();
  });
  output_row->addWidget(inputs.output, 1);
  QPushButton* pick_output = design::button(QStringLiteral("…"));
  pick_output->setFixedWidth(36);
  pick_output->setAccessibleName(QStringLiteral("Choose output folder"));
  connect(pick_output, &QPushButton::clicked, this, [this] { choose_output(); });
  output_row->addWidget(pick_output);
  layout->addLayout(output_row);
  layout->addWidget(design::label(
      QStringLiteral("AI generation may change identities, text, logos, products and composition. Inspect every "
                     "result. Google-generated images include SynthID. Matching original-language formats are "
                     "copied at source resolution without an API call."),
      QStringLiteral("muted"), true));
  // Takes up the spare height, so the sections stay together at the top of a tall window.
  layout->addStretch();
}

// Makes the checkable button of one preset and registers it in inputs.ratios. The key must be one
// from services::PRESETS, since the tile's name is read from the entry found; place_tiles takes
// its keys from that table.
QPushButton* AdaptWindow::ratio_tile(const std::string& key) {
  const auto preset = std::find_if(services::PRESETS.begin(), services::PRESETS.end(),
                                   [&](const services::Preset& each) { return each.key == key; });
  auto* tile = design::button(QString::fromStdString(key) + QStringLiteral("   ") + text_of(preset->name));
  tile->setProperty("sizeTile", true);
  tile->setCheckable(true);
  // The preset's index decides: 0 to 5 start checked, 6 and above unchecked. This happens before
  // the signal is connected, so selection_changed() does not run for it.
  tile->setChecked(std::distance(services::PRESETS.begin(), preset) < 6);
  connect(tile, &QPushButton::toggled, this, [this] { selection_changed(); });
  inputs.ratios.emplace_back(key, tile);
  return tile;
}

// Codes come back in sidebar order, English included when its box is checked; with no box checked
// the list is empty.
std::vector<std::string> AdaptWindow::selected_languages() const {
  std::vector<std::string> codes;
  for (const auto& [code, box] : inputs.languages)
    if (box->isChecked()) codes.push_back(code);
  return codes;
}

// Collects the request settings from the controls and the stored credentials at the moment of the
// call. Optional fields are set only when they differ from the default, so an unset field means
// the default.
records::RequestOptions AdaptWindow::options() const {
  records::RequestOptions options;
  const auto key = credentials.find("gemini");
  // Without a stored Gemini entry the key is an empty string, not an unset value.
  // refresh_estimate() replaces such a blank key, as a forecast needs none.
  options.api_key = key == credentials.end() ? std::string() : key->second;
  if (model_provider.vertex) {
    // The Gemini key stays out of Vertex requests.
    options.api_key = std::string();
    options.model_access = model_access;
  }
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = inputs.quality->currentText().toStdString();
  options.api_retries = 3;
  // Works because the combo box lists 0, 1 and 2 corrections in that order.
  options.quality_retries = inputs.corrections->currentIndex();
  // Left out at one at a time, the batch's own default.
  if (inputs.parallel->value() > 1) options.parallel_chains = inputs.parallel->value();
  // Left out when off: the requests stay those of a batch without it.
  if (inputs.text_check && inputs.text_check->isChecked()) options.text_check = true;
  // Left out at "Now": every request stays as it always was.
  if (inputs.delivery && inputs.delivery->currentIndex() == 1) options.tier = "batch";
  return options;
}

// Copies the state of the controls without judging it. Width and height are filled in even when
// `custom` is false, so a reader must look at the flag first. The output path loses surrounding
// blanks.
services::Selection AdaptWindow::current_selection() const {
  services::Selection selection;
  for (const auto& [key, tile] : inputs.ratios)
    if (tile->isChecked()) selection.ratios.push_back(key);
  selection.custom = inputs.custom->isChecked();
  selection.width = inputs.width->value();
  selection.height = inputs.height->value();
  selection.languages = selected_languages();
  selection.quality = inputs.quality->currentText().toStdString();
  selection.quality_retries = inputs.corrections->currentIndex();
  selection.output = inputs.output->text().trimmed().toStdString();
  return selection;
}

// Reads the controls again on each call, so the result follows the current selection.
// refresh_estimate() calls it inside a try block and treats an exception as a selection that
// cannot start yet.
std::vector<generation::Target> AdaptWindow::targets() const {
  return services::selection_targets(current_selection());
}

// Works out whether the copy counts as approved for the languages selected now, then updates the
// line, its style, the icon of the review button and the estimate. The pointers collected here
// stay valid because the regions are not changed during the call.
void AdaptWindow::copy_status() {
  std::vector<const core::TextRegion*> translated_regions;
  for (const core::TextRegion& region : project.regions)
    if (translated(region)) translated_regions.push_back(&region);
  std::vector<std::string> target_languages = selected_languages();
  // The original language needs no translation. With only English selected the list becomes empty,
  // `missing` stays false and the approval flag decides alone.
  std::erase(target_languages, "en");

  bool missing = false;
  if (!target_languages.empty()) {
    // With a translation requested, having no translatable region at all also counts as missing;
    // otherwise a single gap is enough, for instance one region without text for one of three
    // languages.
    missing = translated_regions.empty();
    for (const core::TextRegion* region : translated_regions)
      for (const std::string& code : target_languages) {
        const std::string* text = region->translations.find(code);
        // The null test comes first, so a language without an entry is not dereferenced. Text made
        // only of blanks counts as missing, and |= keeps a gap found earlier.
        missing |= text == nullptr || QString::fromStdString(*text).trimmed().isEmpty();
      }
  }
  // The stored approval is not enough by itself: after approving German, selecting French as well
  // turns the line to "Review needed" until every translated region has French text. Without
  // regions there is nothing to approve.
  const bool approved = !project.regions.empty() && project.translations_approved && !missing;

  if (approved)
    inputs.copy_state->setText(QStringLiteral("✓ Copy approved · %1 blocks").arg(project.regions.size()));
  else if (missing)
    inputs.copy_state->setText(QStringLiteral("Review needed · selected translations are incomplete"));
  else
    inputs.copy_state->setText(QStringLiteral("Copy not yet approved"));
  inputs.copy_state->setProperty("approved", approved);
  // Qt does not reapply style sheet rules when a dynamic property changes; without unpolish and
  // polish the line would keep its old look.
  inputs.copy_state->style()->unpolish(inputs.copy_state);
  inputs.copy_state->style()->polish(inputs.copy_state);
  inputs.review_copy->setIcon(approved ? design::icon(QStringLiteral("check"), QStringLiteral("#BDE0BD")) : QIcon());
  refresh_estimate();
}

namespace {

QString dollars_text(double usd) { return QString::fromStdString(model::dollars(usd)); }

}  // namespace

// Turns a forecast into one line. The order of the tests matters: the amounts are dereferenced
// further down, so an unknown price has to return first, even when no request is expected.
QString estimate_text(const recovery::CostForecast& forecast) {
  if (!forecast.expected_usd || !forecast.max_usd)
    return QStringLiteral("Cost unknown: no price is listed for a model of this batch");
  if (forecast.expected_requests.total() == 0) return QStringLiteral("No charge · every variant is copied or reused");
  // An upper bound is shown only if it exceeds the expected cost: 2 expected and 2 at most gives
  // just "About", 2 and 5 gives both amounts.
  if (*forecast.max_usd <= *forecast.expected_usd)
    return QStringLiteral("About %1").arg(dollars_text(*forecast.expected_usd));
  return QStringLiteral("About %1 · up to %2 with every correction")
      .arg(dollars_text(*forecast.expected_usd), dollars_text(*forecast.max_usd));
}

// Computes the forecast away from the GUI thread. The controls are read here, the worker gets
// copies, and the text returns through the event loop, where a ticket number decides whether it is
// still current.
void AdaptWindow::refresh_estimate() {
  // Nothing to do while `loading` is set or before the read-out exists.
  if (loading || !estimated_cost) return;
  // Taken before the checks below, so a selection that cannot start also makes a running forecast
  // outdated; its late answer would otherwise replace the message shown for the current inputs.
  const int ticket = ++estimate_generation;
  std::vector<generation::Target> wanted;
  std::filesystem::path output;
  try {
    wanted = targets();
    output = output_path();
  } catch (const std::exception&) {
    show_estimate(QStringLiteral("Estimated cost appears once the batch can start"));
    return;
  }
  records::RequestOptions forecast_options = options();
  // A forecast sends nothing: it needs no key, only the other checks.
  if (core::trimmed(forecast_options.api_key.value_or("")).empty()) forecast_options.api_key = "forecast";
  // The inputs as a batch would take them, the live project left as it is.
  core::Project snapshot = project;
  snapshot.campaign_brief = inputs.direction->toPlainText().trimmed().toStdString();
  snapshot.adaptation_mode = inputs.mode->currentData().toString().toStdString();
  const std::vector<std::string> languages = selected_languages();
  show_estimate(QStringLiteral("Estimating the cost…"));
  // Only the newest forecast matters: one still queued is dropped.
  estimate_pool->clear();
  // Everything but `this` is captured by value, so the worker reads neither the controls nor the
  // live project while the user keeps editing.
  estimate_pool->start([this, ticket, snapshot, wanted, languages, output, forecast_options] {
    QString text;
    // An exception must not leave a function running on a pool thread, so a failure becomes the
    // same text as for a selection that cannot start.
    try {
      text = estimate_text(services::forecast_batch(snapshot, wanted, languages, output, forecast_options));
    } catch (const std::exception&) {
      text = QStringLiteral("Estimated cost appears once the batch can start");
    }
    // Widgets may be touched only on the GUI thread; the queued call with the window as its
    // context runs the lambda there.
    QMetaObject::invokeMethod(
        this,
        [this, ticket, text] {
          // clear() removes queued forecasts but not one already running. If forecast 4 is still
          // running when 5 is requested, its text arrives with ticket 4 while the counter says 5,
          // and it is dropped.
          if (ticket == estimate_generation) show_estimate(text);
        },
        Qt::QueuedConnection);
  });
}

void AdaptWindow::show_estimate(const QString& text) {
  design::show_readout(estimated_cost, QStringLiteral("Estimated cost"), text);
}

// `what` names the run and begins the sentence in both forms. A folder without a recorded cost
// gets its own wording, so an unknown amount is not mistaken for zero.
void AdaptWindow::show_batch_cost(const QString& what, const std::filesystem::path& folder) {
  const std::optional<double> cost = services::run_cost(folder);
  design::show_readout(batch_cost, QStringLiteral("Batch cost"),
                       cost ? QStringLiteral("%1 cost %2").arg(what, dollars_text(*cost))
                            : QStringLiteral("%1's cost was not recorded").arg(what));
  // start_job() hides this read-out, so it has to be shown again after its text is set.
  batch_cost->show();
}

}  // namespace tovra::app
