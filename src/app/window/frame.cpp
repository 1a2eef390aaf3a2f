// The window's construction and its fixed frame: header bar, splitter with
// the sidebar pane, and the canvas side with gallery, progress, status line
// and action row.
#include "window/adapt_window.h"

#include "design/icon.h"
#include "design/style.h"
#include "design/widgets.h"
#include "project/languages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QThreadPool>
#include <QVBoxLayout>

namespace tovra::app {

namespace {

/// The packaged macOS application takes its icon from the bundle.
bool runs_as_bundle() {
#ifdef Q_OS_MACOS
  return QCoreApplication::applicationDirPath().endsWith(QStringLiteral(".app/Contents/MacOS"));
#else
  return false;
#endif
}

}  // namespace

QString default_output_folder() {
  return QDir(QDir::homePath()).filePath(QStringLiteral("Pictures/Tovra Vorid Outputs"));
}

AdaptWindow::AdaptWindow(QWidget* parent)
    : QMainWindow(parent), settings(QString::fromUtf8(SETTINGS_ORGANISATION), QString::fromUtf8(SETTINGS_APPLICATION)) {
  setWindowTitle(QStringLiteral("Tovra Vorid 2026[*] · Tovra Creative Studio"));
  if (!runs_as_bundle())
    setWindowIcon(design::svg_file_icon(
        design::BRAND() + QStringLiteral("/Logo_AppIcon.svg"),
        {QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64), QSize(128, 128), QSize(256, 256)}));
  resize(1480, 980);
  setMinimumSize(1040, 720);

  // The keychain's answer is awaited for a few seconds at most; a keychain
  // that cannot be reached means "no key". It is asked here, on the GUI
  // thread: the keychain library queues every job through one object that
  // belongs to the thread that made the first, so a first job on another
  // thread would leave every later one waiting.
  credentials = dialogs::load_credentials();
  model_provider = dialogs::load_provider_choice(settings);
  if (model_provider.vertex) connect_provider(false);
  job_state.pool = new QThreadPool(this);
  job_state.pool->setMaxThreadCount(1);
  estimate_pool = new QThreadPool(this);
  estimate_pool->setMaxThreadCount(1);

  build();
  build_menu();
  loading = false;
  rebuild_gallery();
  // A user's language file that could not be used is said once, where the
  // window says everything else it noticed on the way.
  if (const std::string warning = core::language_catalogue_warning(); !warning.empty())
    set_status(QString::fromStdString(warning) + QLatin1Char(' ') + status_text());
  dirty = false;
}

AdaptWindow::~AdaptWindow() {
  // A forecast still running posts to this window: it ends first.
  estimate_pool->clear();
  estimate_pool->waitForDone();
}

QString AdaptWindow::saved_output_folder() const {
  return settings.value(QString::fromUtf8(OUTPUT_SETTING), default_output_folder()).toString();
}

void AdaptWindow::build() {
  auto* central = new QWidget();
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  setCentralWidget(central);

  // Containers join the window before they are filled: a filled widget that
  // changes parent is restyled with everything inside it.
  auto* header = new QWidget();
  root->addWidget(header);
  header->setObjectName(QStringLiteral("header"));
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(24, 16, 24, 16);
  header_row->setSpacing(12);
  auto* logo = new QLabel();
  logo->setFixedSize(46, 46);
  logo->setPixmap(
      design::render_svg(design::BRAND() + QStringLiteral("/Logo_OrangeVersion.svg"), 46, devicePixelRatioF()));
  header_row->addWidget(logo);
  auto* names = new QVBoxLayout();
  names->setContentsMargins(0, 0, 0, 0);
  names->setSpacing(2);
  names->addWidget(design::label(QStringLiteral("TOVRA CREATIVE STUDIO 2026"), QStringLiteral("eyebrow")));
  names->addWidget(design::label(QStringLiteral("Tovra Vorid"), QStringLiteral("brandTitle")));
  header_row->addLayout(names);
  header_row->addSpacing(12);
  header_row->addWidget(design::label(QStringLiteral("2026"), QStringLiteral("badge")));
  header_row->addStretch();
  open_button = design::button(QStringLiteral("Open project"), QStringLiteral("folder"));
  save_button = design::button(QStringLiteral("Save a copy"), QStringLiteral("save"));
  keys_button = design::button(QStringLiteral("API settings"), QStringLiteral("settings"));
  header_row->addWidget(open_button);
  header_row->addWidget(save_button);
  header_row->addWidget(keys_button);

  splitter = new QSplitter(Qt::Horizontal);
  root->addWidget(splitter, 1);

  auto* left = new QScrollArea();
  splitter->addWidget(left);
  left->setWidgetResizable(true);
  left->setMinimumWidth(375);
  left->setMaximumWidth(580);
  left->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sidebar = new QWidget();
  sidebar->setObjectName(QStringLiteral("sidebar"));
  auto* sidebar_column = new QVBoxLayout(sidebar);
  sidebar_column->setContentsMargins(24, 24, 24, 24);
  sidebar_column->setSpacing(13);
  left->setWidget(sidebar);
  build_sidebar(sidebar_column);

  auto* canvas = new QWidget();
  splitter->addWidget(canvas);
  canvas->setObjectName(QStringLiteral("canvas"));
  auto* canvas_column = new QVBoxLayout(canvas);
  canvas_column->setContentsMargins(24, 24, 24, 18);
  canvas_column->setSpacing(14);

  auto* heading = new QHBoxLayout();
  auto* heading_text = new QVBoxLayout();
  heading_text->setSpacing(4);
  heading_text->addWidget(design::label(QStringLiteral("Your adaptations"), QStringLiteral("brandTitle")));
  heading_text->addWidget(
      design::label(QStringLiteral("A new perspective. The same creative direction."), QStringLiteral("muted")));
  heading->addLayout(heading_text);
  heading->addStretch();
  count = design::label(QString(), QStringLiteral("badge"));
  heading->addWidget(count);

  gallery_scroll = new QScrollArea();
  canvas_column->addLayout(heading);
  canvas_column->addWidget(gallery_scroll, 1);
  gallery_scroll->setObjectName(QStringLiteral("galleryScroll"));
  gallery_scroll->setWidgetResizable(true);
  gallery_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  gallery = new QWidget();
  gallery->setObjectName(QStringLiteral("canvas"));
  grid = new QGridLayout(gallery);
  grid->setContentsMargins(0, 0, 2, 0);
  grid->setSpacing(16);
  grid->setAlignment(Qt::AlignTop);
  gallery_scroll->setWidget(gallery);
  // The gallery reflows its columns when the viewport changes width.
  gallery_scroll->viewport()->installEventFilter(this);

  progress = new QProgressBar();
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setFixedHeight(5);
  canvas_column->addWidget(progress);

  auto* status_row = new QHBoxLayout();
  status_row->setSpacing(16);
  status = design::label(QStringLiteral("Choose your master visual to begin."), QStringLiteral("muted"), true);
  status_row->addWidget(status, 1);
  batch_cost = design::label(QString(), QStringLiteral("muted"));
  batch_cost->setAlignment(Qt::AlignRight | Qt::AlignTop);
  batch_cost->setAccessibleName(QStringLiteral("Batch cost"));
  batch_cost->hide();
  status_row->addWidget(batch_cost);
  build_resume(status_row);
  canvas_column->addLayout(status_row);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(12);
  reveal = design::button(QStringLiteral("Output folder"), QStringLiteral("folder"));
  cancel_button = design::button(QStringLiteral("Stop after current step"), QStringLiteral("stop"));
  cancel_button->hide();
  generate = design::button(QStringLiteral("Generate adaptations"), QStringLiteral("spark"), true);
  // The factory fixes the height at 40; this button stands out a little.
  generate->setMinimumHeight(45);
  // The cost is read where the batch is started; it wraps rather than
  // crowding the buttons at the smallest window size.
  estimated_cost = design::label(QString(), QStringLiteral("muted"), true);
  estimated_cost->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  estimated_cost->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  estimated_cost->setToolTip(QStringLiteral("Estimated cost of generating the selection, from the listed prices"));
  show_estimate(QStringLiteral("Estimated cost appears once the batch can start"));
  actions->addWidget(reveal);
  actions->addWidget(estimated_cost, 1);
  actions->addWidget(cancel_button);
  actions->addWidget(generate);
  canvas_column->addLayout(actions);

  splitter->setSizes({435, 1045});
  connect(splitter, &QSplitter::splitterMoved, this, [this] { relayout(); });

  connect(open_button, &QPushButton::clicked, this, [this] { open_project(); });
  connect(save_button, &QPushButton::clicked, this, [this] { save_project(); });
  connect(keys_button, &QPushButton::clicked, this, [this] { configure_keys(); });
  connect(reveal, &QPushButton::clicked, this, [this] { open_output(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
  connect(generate, &QPushButton::clicked, this, [this] { generate_all(); });
}

void AdaptWindow::section(QBoxLayout* layout, const QString& number, const QString& title) {
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  row->addWidget(design::label(number, QStringLiteral("badge")));
  row->addWidget(design::label(title, QStringLiteral("sectionTitle")), 1);
  layout->addLayout(row);
}

void AdaptWindow::divider(QBoxLayout* layout) {
  layout->addSpacing(5);
  auto* line = new QFrame();
  line->setObjectName(QStringLiteral("divider"));
  line->setFixedHeight(1);
  layout->addWidget(line);
  layout->addSpacing(5);
}

}  // namespace tovra::app
