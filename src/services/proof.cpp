/*
 * Builds a run's proof page as one HTML text from templates compiled into the program.
 * `make_proof` takes the finished records, keeps the delivered ones, turns each into a variant's
 * HTML and gathers these under their formats; the format blocks then go into the page with the
 * policy, the option lists, the script and the style. The helpers that return HTML escape the
 * texts they are given, so their results are inserted as they stand and only plain values are
 * escaped at the point of use. The manifest is required, while the project copy is optional:
 * without it the approved copy is left out and the folder's name stands in for the project's.
 */
#include "proof.h"

#include "contact_sheet.h"
#include "errors.h"
#include "files/files.h"
#include "files/hashing.h"
#include "generation/prompts.h"
#include "imaging/imaging.h"
#include "json/json_form.h"
#include "previews/delivered_previews.h"
#include "project/languages.h"
#include "project/project.h"
#include "records/run_folder.h"
#include "result_state.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

namespace tovra::services {

namespace fs = std::filesystem;
using json::Json;

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// One file of the page's template, compiled into the program.
std::string page_part(const char* name) {
  // The ":/" prefix names a Qt resource, so a failure to open it points to the build, whatever the
  // run folder holds.
  QFile file(QStringLiteral(":/proof/") + QString::fromLatin1(name));
  if (!file.open(QIODevice::ReadOnly)) throw Error("The proof page's template could not be read.");
  return file.readAll().toStdString();
}

// An absent key and a value of another type both come back as empty text, so callers have one case
// to test and a malformed record does not stop the page.
std::string text_of(const Json& holder, const char* key) {
  const auto it = holder.find(key);
  return it != holder.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A CSP source for inline text: the page's own script and style run only
// because their exact bytes are named.
std::string csp_hash(const std::string& text) {
  // The policy takes the base64 of the raw digest, not of its hex form, inside single quotes. It
  // covers the text exactly as given: one changed space or line end between the hash and the page
  // makes the browser refuse the block.
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toBase64();
  return "'sha256-" + digest.toStdString() + "'";
}

std::string content_security_policy(const std::string& script, const std::string& style) {
  // Everything starts forbidden, then embedded images and the two hashed blocks are let in.
  // `form-action` and `base-uri` do not fall back to `default-src`, so they must be named. The
  // hashes cover whole script and style blocks: a style attribute or an inline event handler added
  // to a template would be ignored by the browser.
  return "default-src 'none'; img-src data:; script-src " + csp_hash(script) + "; style-src " + csp_hash(style) +
         "; connect-src 'none'; font-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; "
         "worker-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'";
}

// "ltr", "rtl", or "auto" for a code the catalogue does not hold.
std::string direction_of(const std::string& code) {
  const core::LanguageEntry* language = core::find_language(code);
  return language ? language->direction : std::string("auto");
}

// The caption as HTML: the language's own name isolated in its own
// direction, so an Arabic name reads right to left inside a left-to-right line.
std::string caption_html(const SheetTile& tile) {
  const core::LanguageEntry* language = core::find_language(tile.language);
  if (!language || language->native == language->name) return html_escaped(tile_caption(tile));
  const std::string plain = tile_caption(tile);
  // This relies on `tile_caption` ending with the native name whenever it differs from the other
  // name; a change of that order there would cut the wrong text. Both sizes count bytes, so a
  // caption of 20 bytes with a native name of 7 leaves a head of 13, and no character is split.
  const std::string head = plain.substr(0, plain.size() - language->native.size());
  return html_escaped(head) + "<bdi lang=\"" + html_escaped(language->code) + "\" dir=\"" +
         html_escaped(language->direction) + "\">" + html_escaped(language->native) + "</bdi>";
}

// The run's own copy of its project, when it has one that reads.
std::optional<core::Project> run_project(const fs::path& run) {
  const fs::path file = run / records::DETAILS_FOLDER / records::PROJECT_COPY_FILE;
  const core::FileRead read = core::read_bounded(file, core::MAX_JSON_FILE_BYTES, core::Links::refuse);
  // A copy that is absent, too large or not a valid project is treated as no copy at all, because
  // the proof can be made without it.
  if (read.failure != core::ReadFailure::none) return std::nullopt;
  try {
    return core::project_from_json(json::parse(read.bytes.toStdString(), "The project copy"), "The project copy");
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string copy_html(const std::optional<core::Project>& project, const std::string& language) {
  if (!project) return "";
  std::string items;
  for (const Json& region : generation::reference_led_copy_list(*project, language)) {
    const std::string text = text_of(region, "output");
    // Regions without an output text are passed over; when that leaves no items, the whole section
    // goes, so its heading never stands alone.
    if (!text.empty()) items += "<li>" + html_escaped(text) + "</li>";
  }
  if (items.empty()) return "";
  return "<section class=\"copy\"><h4>Approved copy</h4><ul lang=\"" + html_escaped(language) + "\" dir=\"" +
         html_escaped(direction_of(language)) + "\">" + items + "</ul></section>";
}

// An item of a record's list as text: a string as it is, anything else in
// its compact JSON form.
std::string item_text(const Json& item) { return item.is_string() ? item.get<std::string>() : json::dump_line(item); }

// A list in `language` and its direction; without one (what a model read
// back, a check's own words), each item takes the direction of its text.
std::string list_html(const Json& list, const std::string& language) {
  // Anything but a filled array gives no markup, so a caller may hand over a record's value
  // without checking its type first.
  if (!list.is_array() || list.empty()) return "";
  std::string items;
  for (const Json& item : list)
    items += (language.empty() ? "<li dir=\"auto\">" : "<li>") + html_escaped(item_text(item)) + "</li>";
  const std::string attributes =
      language.empty() ? "" : " lang=\"" + html_escaped(language) + "\" dir=\"" + html_escaped(direction_of(language)) + "\"";
  return "<ul" + attributes + ">" + items + "</ul>";
}

std::string checks_html(const Json& record, const std::string& language) {
  std::string lines;
  // Only "match" and "mismatch" produce a verdict line. Another status stays silent here, though
  // what was read back is still listed below.
  if (const auto check = record.find("text_check"); check != record.end() && check->is_object()) {
    const std::string status = text_of(*check, "status");
    if (status == "match") {
      lines += "<p class=\"check-good\">\u2713 Text read back \u00b7 matches approved copy</p>";
    } else if (status == "mismatch") {
      lines += "<p class=\"check-bad\">Text read back \u00b7 does not match the approved copy</p>";
      if (const auto missing = check->find("missing"); missing != check->end() && missing->is_array() && !missing->empty())
        lines += "<p>Missing or misspelled:</p>" + list_html(*missing, language);
    }
    // The words read back are shown whatever the verdict. They may be in another language than the
    // variant's, so no language is passed and each item finds its own direction.
    if (const auto read = check->find("read"); read != check->end() && read->is_array() && !read->empty())
      lines += "<p class=\"check-muted\">Read back:</p>" + list_html(*read, "");
  }
  if (const auto zone = record.find("safe_zone"); zone != record.end() && zone->is_object()) {
    const std::string status = text_of(*zone, "status");
    // Here any status but the two known ones, an absent one included, is reported as not checked,
    // so a record holding a safe zone object never looks as if it had passed by default.
    if (status == "inside") lines += "<p class=\"check-good\">\u2713 Safe zone \u00b7 every placement inside</p>";
    else if (status == "outside") lines += "<p class=\"check-bad\">Safe zone \u00b7 a placement lies outside</p>";
    else lines += "<p class=\"check-muted\">Safe zone \u00b7 not checked</p>";
    if (const auto faults = zone->find("faults"); faults != zone->end()) lines += list_html(*faults, "");
  }
  if (lines.empty()) return "";
  return "<section class=\"checks\"><h4>Checks</h4>" + lines + "</section>";
}

// The date the run ended: when its manifest was written.
std::string run_date(const fs::path& manifest) {
  std::error_code ec;
  const auto written = fs::last_write_time(manifest, ec);
  if (ec) return "date unknown";
  // The file clock may have another epoch and a finer tick than the system clock. It is converted
  // first and then cast to the system clock's own duration, which `to_time_t` requires.
  const std::time_t moment = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
  std::tm parts{};
  char text[32] = {};
  // `strftime` returns 0 when the text does not fit. This form takes 20 characters for a
  // four-digit year, well within the 32 bytes.
  if (!gmtime_r(&moment, &parts) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0)
    return "date unknown";
  return text;
}

std::string option_html(const std::string& value, const std::string& label) {
  return "<option value=\"" + html_escaped(value) + "\">" + html_escaped(label) + "</option>";
}

}  // namespace

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it adds are not escaped again. Calling it on text
  // already escaped would do just that, so pass raw text once. Bytes of UTF-8 characters outside
  // ASCII never equal these five signs and go through unchanged.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string proof_identity(const fs::path& run) {
  // The hash is over the file's bytes, not its parsed content, so even a rewrite that changes only
  // spacing gives the run a new identity and earlier decisions files no longer match it.
  return core::sha256_hex(
      core::read_file(run / records::DETAILS_FOLDER / records::MANIFEST_FILE, core::MAX_JSON_FILE_BYTES));
}

Proof make_proof(const fs::path& run, int long_edge) {
  // Checked before anything is read, so a bad size fails at once. Both limits are accepted: 200
  // and 4096 pass, 199 and 4097 do not.
  if (long_edge < PROOF_SMALLEST_EDGE || long_edge > PROOF_LARGEST_EDGE)
    throw Error("The proof's long edge must be from " + std::to_string(PROOF_SMALLEST_EDGE) + " to " +
                std::to_string(PROOF_LARGEST_EDGE) + " pixels.");
  const std::vector<FinishedRecord> records = finished_records(run);
  const std::string identity = proof_identity(run);
  const std::optional<core::Project> project = run_project(run);
  const std::string variant_template = page_part("variant.html");
  const std::string format_template = page_part("format.html");

  // Groups in the order their formats first appear; languages likewise.
  std::vector<std::pair<std::string, std::string>> groups;  // format key, its variants' HTML
  std::vector<std::string> languages;
  int count = 0;
  for (const FinishedRecord& finished : records) {
    const SheetTile tile = sheet_tile(finished, run);
    // Skipped before the preview and the count, so the numbers have no gaps: of three records with
    // the second undelivered, the others become 1 and 2. "record" still carries the record's own
    // name, which keeps its place in the manifest.
    if (!tile.delivered) continue;
    const previews::Preview preview = previews::preview_of(tile.image, long_edge);
    const QByteArray& jpeg = preview.jpeg;
    const imaging::Size shown = preview.size;
    ++count;
    // "caption", "copy" and "checks" are finished HTML and must not be escaped again. The image's
    // base64 alphabet holds no character that HTML treats specially. Any new value taken from a
    // record or the project needs `html_escaped` here.
    const Values values{
        {"number", std::to_string(count)},
        {"record", html_escaped(finished.name)},
        {"format", html_escaped(tile.format)},
        {"language", html_escaped(tile.language)},
        {"caption", caption_html(tile)},
        {"plain caption", html_escaped(tile_caption(tile))},
        {"size", html_escaped(size_caption(tile.size))},
        {"state", html_escaped(tile.state)},
        {"image", jpeg.toBase64().toStdString()},
        {"width", std::to_string(shown.width)},
        {"height", std::to_string(shown.height)},
        {"copy", copy_html(project, tile.language)},
        {"checks", checks_html(finished.record, tile.language)},
    };
    const std::string html = generation::fill_placeholders(variant_template, values);
    // A linear search keeps the order of first appearance, which a map would replace with sorted
    // keys. Records in 4:5, 1:1, 4:5 give the group 4:5 with variants 1 and 3, then 1:1 with
    // variant 2.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& known) { return known.first == tile.format; });
    if (group == groups.end()) group = groups.insert(groups.end(), {tile.format, ""});
    group->second += html;
    if (std::find(languages.begin(), languages.end(), tile.language) == languages.end())
      languages.push_back(tile.language);
  }
  // Also reached when the manifest holds an empty list, which `finished_records` accepts.
  if (count == 0) throw Error("The run has no delivered variants to proof.");

  std::string formats;
  std::string format_options;
  int number = 0;
  for (const auto& [format, html] : groups) {
    // Only the visible caption changes; the option's value and the block's "format" keep the key
    // as recorded, so the two still agree.
    const std::string caption = format == "custom" ? std::string("Custom") : format;
    formats += generation::fill_placeholders(
        format_template, Values{{"format", html_escaped(format)},
                                {"number", std::to_string(++number)},
                                {"format caption", html_escaped(caption)},
                                {"variants", html}});
    format_options += option_html(format, caption);
  }
  std::string language_options;
  for (const std::string& code : languages) {
    const core::LanguageEntry* language = core::find_language(code);
    // A code the catalogue does not hold is its own label, so its variants can still be picked
    // from the list.
    language_options += option_html(code, language ? language->name : code);
  }

  // The same two strings are hashed for the policy and inserted into the page. Any change to them
  // must come before both uses, or the hashes no longer fit.
  const std::string script = page_part("proof.js");
  const std::string style = page_part("proof.css");
  const std::string run_name = run.filename().string();
  const std::string master = project ? fs::path(project->source).filename().string() : std::string();
  const Values values{
      {"content security policy", html_escaped(content_security_policy(script, style))},
      {"run name", html_escaped(run_name)},
      {"proof identity", identity},
      {"project", html_escaped(master.empty() ? run_name : master)},
      {"run date", html_escaped(run_date(run / records::DETAILS_FOLDER / records::MANIFEST_FILE))},
      {"variant count", std::to_string(count) + (count == 1 ? " variant" : " variants")},
      {"language options", language_options},
      {"format options", format_options},
      {"formats", formats},
      {"style", style},
      {"script", script},
  };
  return {QByteArray::fromStdString(generation::fill_placeholders(page_part("proof.html"), values)), count, identity};
}

}  // namespace tovra::services
