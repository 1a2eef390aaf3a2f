// The gallery of the real window while results arrive at 4K, against the
// protocol simulator (in-process, or the one GOOGLE_GEMINI_BASE_URL names),
// on the offscreen platform. Each mode is its own process; both print one
// line of figures. bench/gallery runs both and prints the table.
//
//   gallery_bench responsiveness MASTER FOLDER [AT_ONCE [LANGUAGES]]
//     Runs a batch of 1:1 and 16:9 in "en" and "ms" at 4K from the window's
//     Generate button (with AT_ONCE above 1, "Requests at once" set to it and
//     1:1, 4:5, 9:16 and 16:9, so that that many formats are drawn at once), with a 1 ms timer on the GUI thread.
//     With LANGUAGES "all", every preset in every catalogue language instead
//     (180 variants with the installed catalogue). Prints
//     "<max gap ms> <its GUI-thread CPU ms> <99th percentile gap ms>
//     <largest GUI-thread CPU ms in one gap> <turns> <seconds>
//     <first layout and paint ms> <its GUI-thread CPU ms>": the longest
//     and the 99th-percentile interval between two of its timeouts, that is
//     how long the event loop was kept from turning, and the processor time
//     the GUI thread itself spent in a gap (on a loaded machine a long gap
//     with little CPU is the scheduler's, not the window's). The project's
//     first layout and paint are settled before the timer starts and
//     reported last.
//   gallery_bench rebuild MASTER FOLDER [AT_ONCE [LANGUAGES]]
//     Runs a batch of every preset and the custom size in all four languages
//     at 4K (44 variants), then unticks one ratio and ticks it again: the
//     second click rebuilds the gallery, the ratio's cards made anew, each
//     given its 4K result. Then the quality goes to 1K and back, which makes
//     every card anew, each given its 4K result. With LANGUAGES "all", every
//     preset in every catalogue language (180). Prints "<cards> " first, then
//     "<rebuild ms> <its GUI-thread CPU ms> <peak RSS MB of the batch>
//     <peak RSS MB from the rebuild on, the previews in view decoded>
//     <next turn ms> <its GUI-thread CPU ms>
//     <every card anew: click ms> <its CPU ms> <next turn ms> <its CPU ms>",
//     the next turn being the new cards' first layout and paint.

#include "app.h"
#include "controls/controls.h"
#include "dialogs/key_store.h"
#include "imaging/imaging.h"
#include "imaging/memory.h"
#include "notices/notice.h"
#include "project/languages.h"
#include "project/project.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "widgets/image_well.h"
#include "window/adapt_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tovra;
namespace fs = std::filesystem;

class MemoryKeys : public app::dialogs::KeyStore {
public:
  std::map<std::string, std::string> entries{{"gemini", "bench-key"}};
  std::optional<std::string> read(std::string_view account) override {
    const auto it = entries.find(std::string(account));
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  }
  void write(std::string_view account, const std::string& secret) override { entries[std::string(account)] = secret; }
  void remove(std::string_view account) override { entries.erase(std::string(account)); }
};

// A 4K project of `master` whose headline is translated and approved.
fs::path write_project(const fs::path& folder, const std::string& master, const std::vector<std::string>& ratios,
                       const std::vector<std::string>& languages, bool custom) {
  core::Project project;
  project.source = fs::absolute(master).string();
  core::TextRegion headline = tovra::test::approved_headline();
  headline.translations["zh-TW"] = "每天新鮮";
  for (const core::LanguageEntry& language : core::language_catalogue())
    if (language.code != "en" && !headline.translations.find(language.code))
      headline.translations[language.code] = "Fresh every day · " + language.native;
  project.regions = {headline};
  project.translations_approved = true;
  project.export_settings = json::Json{{"ratios", ratios},       {"languages", languages},
                                       {"custom", custom},       {"width", 1080},
                                       {"height", 1350},         {"quality", "4K"},
                                       {"quality_retries", 0},   {"output", (folder / "outputs").string()}};
  const fs::path path = folder / "gallery.tovraadapt.json";
  project.save(path);
  return path;
}

QPushButton* button(const QWidget& window, const QString& text) {
  for (QPushButton* each : window.findChildren<QPushButton*>())
    if (each->text() == text) return each;
  return nullptr;
}

// Clicks Generate and turns the event loop until the batch has ended.
bool run_batch(app::AdaptWindow& window) {
  QPushButton* generate = button(window, QStringLiteral("Generate adaptations"));
  if (!generate) return false;
  generate->click();
  while (window.is_busy()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return true;
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// VmHWM: getrusage's maximum cannot be reset, this one can.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// From here on the peak counts again from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Window {
  Window() {
    window.show();
    while (!window.windowHandle() || !window.windowHandle()->isExposed()) QApplication::processEvents();
  }
  void open(const fs::path& project) { window.open_project_file(QString::fromStdString(project.string())); }
  app::AdaptWindow window;
};

std::vector<std::string> every_preset(const app::AdaptWindow& window) {
  std::vector<std::string> presets;
  for (const auto& [key, tile] : window.inputs_view().ratios) presets.push_back(key);
  return presets;
}

std::vector<std::string> every_language() {
  std::vector<std::string> codes;
  for (const core::LanguageEntry& language : core::language_catalogue()) codes.push_back(language.code);
  return codes;
}

struct Timed {
  double wall_ms;
  double cpu_ms;
};

// The wall-clock and GUI-thread processor time of `action`.
template <typename Action>
Timed timed(Action&& action) {
  const double cpu_start = thread_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  action();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), thread_cpu_ms() - cpu_start};
}

// The turn after a click, as the window's own event loop takes it: the
// discarded cards deleted (a loop the bench turns by hand defers that
// forever), the new ones laid out and painted.
Timed next_turn() {
  return timed([] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    QApplication::processEvents();
  });
}

void wait_for_previews() {
  while (app::widgets::ImageWell::decode_pool().activeThreadCount() > 0) QApplication::processEvents();
  QApplication::processEvents();
}

int responsiveness(const std::string& master, const fs::path& folder, int at_once, bool all_languages) {
  Window shown;
  const std::vector<std::string> formats = all_languages ? every_preset(shown.window)
                                           : at_once > 1 ? std::vector<std::string>{"1:1", "4:5", "9:16", "16:9"}
                                                         : std::vector<std::string>{"1:1", "16:9"};
  shown.open(write_project(folder, master, formats,
                           all_languages ? every_language() : std::vector<std::string>{"en", "ms"}, false));
  // The cards' first layout and paint belong to opening the project, not to
  // the batch: settled before the clock starts (and measured on its own).
  const Timed opened = next_turn();
  // Each gap between two turns: its wall-clock and GUI-thread processor time.
  std::vector<Timed> gaps;
  QElapsedTimer clock;
  double cpu_at = thread_cpu_ms();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const double cpu = thread_cpu_ms();
    gaps.push_back({static_cast<double>(clock.nsecsElapsed()) / 1e6, cpu - cpu_at});
    cpu_at = cpu;
    clock.restart();
  });
  clock.start();
  tick.start();
  const auto start = std::chrono::steady_clock::now();
  if (!run_batch(shown.window)) return 1;
  // The last previews land after the batch has ended.
  wait_for_previews();
  tick.stop();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (gaps.empty()) return 1;
  std::sort(gaps.begin(), gaps.end(), [](const Timed& a, const Timed& b) { return a.wall_ms < b.wall_ms; });
  const double p99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)].wall_ms;
  const double busiest = std::max_element(gaps.begin(), gaps.end(), [](const Timed& a, const Timed& b) {
                           return a.cpu_ms < b.cpu_ms;
                         })->cpu_ms;
  std::printf("%.3f %.3f %.3f %.3f %zu %.3f %.3f %.3f\n", gaps.back().wall_ms, gaps.back().cpu_ms, p99, busiest,
              gaps.size(), elapsed.count(), opened.wall_ms, opened.cpu_ms);
  return 0;
}

int rebuild(const std::string& master, const fs::path& folder, bool all_languages) {
  Window shown;
  const auto& ratios = shown.window.inputs_view().ratios;
  const std::vector<std::string> presets = every_preset(shown.window);
  const std::vector<std::string> languages =
      all_languages ? every_language() : std::vector<std::string>{"en", "ms", "zh-CN", "zh-TW"};
  shown.open(write_project(folder, master, presets, languages, !all_languages));
  const std::size_t expected = (presets.size() + (all_languages ? 0 : 1)) * languages.size();
  const std::size_t cards = shown.window.gallery_view().cards.size();
  if (cards != expected || ratios.empty()) {
    std::fprintf(stderr, "gallery_bench: expected %zu cards, got %zu\n", expected, cards);
    return 1;
  }
  if (!run_batch(shown.window)) return 1;
  wait_for_previews();
  QPushButton* tile = ratios.begin()->second;
  tile->click();
  next_turn();
  wait_for_previews();
  const double batch_peak = peak_rss_mb();
  reset_peak_rss();
  // The format ticked again: its cards are made, each given its result.
  const Timed click = timed([tile] { tile->click(); });
  const Timed turn = next_turn();
  wait_for_previews();
  // Every card made anew, each given its 4K result: another quality and back.
  auto* quality = shown.window.inputs_view().quality;
  const QString chosen = quality->currentText();
  quality->setCurrentText(QStringLiteral("1K"));
  next_turn();
  const Timed all_click = timed([&] { quality->setCurrentText(chosen); });
  const Timed all_turn = next_turn();
  wait_for_previews();
  if (shown.window.gallery_view().cards.size() != cards) return 1;
  std::printf("%zu %.3f %.3f %.1f %.1f %.3f %.3f %.3f %.3f %.3f %.3f\n", cards, click.wall_ms, click.cpu_ms,
              batch_peak, peak_rss_mb(), turn.wall_ms, turn.cpu_ms, all_click.wall_ms, all_click.cpu_ms,
              all_turn.wall_ms, all_turn.cpu_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int at_once = argc >= 5 ? std::atoi(argv[4]) : 1;
  const std::string languages = argc == 6 ? argv[5] : "seed";
  if (argc < 4 || argc > 6 || (mode != "responsiveness" && mode != "rebuild") || at_once < 1 ||
      (languages != "seed" && languages != "all")) {
    std::fprintf(stderr, "usage: gallery_bench responsiveness|rebuild MASTER FOLDER [AT_ONCE [seed|all]]\n");
    return 2;
  }
  const bool all_languages = languages == "all";
  // As the window's own start does.
  imaging::keep_one_allocator_arena();
  imaging::return_large_buffers_to_the_system();
  QApplication application(argc, argv);
  app::configure_application(application);
  imaging::initialise(argv[0]);
  // The window's own setting, in the bench's scratch home.
  QSettings().setValue(QString::fromUtf8(app::PARALLEL_SETTING), at_once);
  MemoryKeys keys;
  app::dialogs::set_key_store(&keys);
  // A notice would wait for a click; the bench reports it and goes on.
  app::notices::set_notice_responder([](const QString& title, const QString& text, auto, auto) {
    std::fprintf(stderr, "gallery_bench: notice %s: %s\n", qPrintable(title), qPrintable(text));
    return 0;
  });
  int status = 1;
  try {
    // With GOOGLE_GEMINI_BASE_URL set (bench/gallery starts the standalone
    // simulator), the process holds only the window and its batch: the
    // in-process simulator keeps every request it was sent.
    std::optional<test::GeminiSimulator> simulator;
    std::optional<test::ScopedBaseUrl> base_url;
    if (qEnvironmentVariableIsEmpty("GOOGLE_GEMINI_BASE_URL")) {
      simulator.emplace();
      base_url.emplace(simulator->base_url());
    }
    status = mode == "responsiveness" ? responsiveness(argv[2], argv[3], at_once, all_languages)
                                      : rebuild(argv[2], argv[3], all_languages);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gallery_bench: %s\n", error.what());
  }
  app::notices::set_notice_responder(nullptr);
  app::dialogs::set_key_store(nullptr);
  return status;
}
