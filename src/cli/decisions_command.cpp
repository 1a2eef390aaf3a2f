/*
 * Reads a client's decisions file against its run, keeps a copy in the run and prints a summary;
 * with --revise it then has services::revise_from_comments work through the comments. The order of
 * calls carries the guarantees: arguments first, then the decisions file, then the key, then the
 * kept copy, then the revisions, so a throw at an earlier step leaves the later ones undone. The
 * JSON and the tab-separated output are built from the same decisions and revisions, and the
 * returned status depends on revision errors alone.
 */
#include "cli.h"
#include "commands.h"
#include "progress.h"

#include "client_decisions.h"
#include "records/run_folder.h"

#include <algorithm>
#include <map>

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

const char* const DECISIONS_USAGE =
    "Usage: tovra-vorid-cli decisions RUN_FOLDER FILE.json [--json] [--revise [--output DIR] [--quality Q]\n"
    "                                 [--vertex]]\n"
    "\n"
    "Reads a client's decisions file, saved from the run's proof (the proof command), and\n"
    "checks it against the run: it must answer this run's proof; variants the run does not hold are named and\n"
    "skipped. Keeps a copy as Details/decisions_N.json in the run (a new N each time) and prints each variant's\n"
    "decision, comment and pins, then the counts.\n"
    "\n"
    "  --json         print the summary as one JSON object\n"
    "  --revise       then revise every variant marked \"Changes required\" or \"Approved with changes\" that has\n"
    "                 comments, one revision folder each, with the instruction made from its comments\n"
    "  --output DIR   the folder that receives the revision folders (default: the folder that holds the run)\n"
    "  --quality Q    1K, 2K or 4K (default: each variant's own quality)\n"
    "  --vertex       send the requests through Google Cloud Vertex AI (see tovra-vorid-cli help)\n"
    "\n"
    "Exit status: 0 read (and every revision delivered), 1 a revision failed, 2 nothing read.\n";

namespace {

// One table cell of the client's text: tabs and line breaks would split the
// line, and no control character reaches the terminal.
std::string cell(std::string text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as negative, so
  // below 0x20, and accented text would turn into spaces. Each control character becomes one
  // space, so "a\r\nb" comes out as a and b with two spaces between.
  std::replace_if(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return text;
}

// Tallies the decisions into a map, then walks a fixed list of four, so the order stays the same
// and a decision nobody took still shows as 0. With two variants approved and one pending, the
// counts read 2, 0, 0, 1. A value outside the four would be tallied but not printed.
std::string counts_text(const services::ClientDecisions& decisions) {
  std::map<std::string, int, std::less<>> counts;
  for (const services::VariantDecision& variant : decisions.variants) ++counts[variant.decision];
  std::string text;
  for (const std::string_view decision :
       {services::DECISION_APPROVED, services::DECISION_APPROVED_WITH_CHANGES, services::DECISION_CHANGES_REQUIRED,
        services::DECISION_PENDING}) {
    // Looking up a string_view works without building a string because the map is declared with
    // std::less<>. find, unlike operator[], adds no entry for a missing decision.
    const auto found = counts.find(decision);
    text += (text.empty() ? "" : " \u00b7 ") + services::decision_name(decision) + " " +
            std::to_string(found == counts.end() ? 0 : found->second);
  }
  return text;
}

}  // namespace

// Throws for wrong arguments, a run that is not a folder or a missing key; once the copy is kept,
// a revision that reports an error is shown in the output and turns the status into
// EXIT_SOME_FAILED.
int decisions(const Arguments& arguments, std::ostream& out, std::ostream& err,
              std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  if (arguments.positionals.size() < 2)
    throw UsageError("Give the run folder and the decisions file: tovra-vorid-cli decisions RUN_FOLDER FILE.json.");
  const bool revise = arguments.flag("revise");
  // Without --revise these two would have no effect, so they are refused rather than silently
  // ignored.
  if (!revise && (arguments.value("output") || arguments.value("quality")))
    throw UsageError("--output and --quality go with --revise.");
  std::optional<std::string> quality;
  if (const auto given = arguments.value("quality")) quality = quality_option(*given);
  const fs::path run = resolved_path(arguments.positionals[0]);
  std::error_code ec;
  if (!fs::is_directory(run, ec)) throw Error(run.string() + " is not a run folder.");
  // By default the revision folders land beside the run, not in it: for /work/run_1 the output is
  // /work.
  const fs::path output = arguments.value("output") ? output_folder(*arguments.value("output")) : run.parent_path();

  const services::ClientDecisions decisions =
      services::read_client_decisions(run, resolved_path(arguments.positionals[1]));
  for (const std::string& warning : decisions.warnings) err << warning << '\n';
  // The key is asked for before anything is kept: without one, nothing is written.
  std::optional<records::RequestOptions> options;
  // options stays empty without --revise, so a plain read does not ask for a key, and the block
  // below that revises is skipped.
  if (revise) options = revision_options(keys, quality);
  const fs::path kept = services::keep_client_decisions(run, decisions);

  std::vector<services::CommentRevision> revisions;
  std::shared_ptr<records::UsageLog> usage = std::make_shared<records::UsageLog>();
  if (options) {
    // Both numbers the callback receives are left out of the line. std::endl flushes each one, so
    // progress shows at once even when err is a buffered stream.
    const auto progress = [&](int, int, const records::ResultRecord& record) {
      err << "[revision] " << record.value("format", "") << " " << record.value("language", "") << " "
          << record.value("stage", "") << std::endl;
    };
    revisions = services::revise_from_comments(run, decisions, output, *options, event, progress);
    // The log the requests were given replaces the empty one made above, so the cost printed below
    // is that of these revisions.
    usage = options->_usage_log;
    if (revisions.empty()) err << "No variant asks for changes with a comment; nothing to revise.\n";
  }
  // Without --revise, or with nothing to revise, the list is empty and any_of gives false, so the
  // command ends with EXIT_ALL_COMPLETE.
  const bool failed = std::any_of(revisions.begin(), revisions.end(),
                                  [](const services::CommentRevision& revision) { return !revision.error.empty(); });

  if (arguments.flag("json")) {
    Json summary = services::to_json(decisions);
    summary["kept"] = kept.string();
    summary["warnings"] = decisions.warnings;
    Json done = Json::array();
    for (const services::CommentRevision& revision : revisions)
      done.push_back(Json{{"record", revision.variant.record},
                          {"instruction", revision.instruction},
                          {"folder", revision.result.value("run", std::string())},
                          {"status", revision.error.empty() ? "complete" : "failed"},
                          {"error", revision.error}});
    // Both keys depend on the flag, not on the list: with --revise and nothing to revise,
    // "revisions" is an empty array, while a plain read has neither key.
    if (revise) {
      summary["revisions"] = std::move(done);
      summary["cost_usd"] = usage->spent_usd();
    }
    out << json::dump_indented(summary) << '\n';
  } else {
    out << "Decisions on " << decisions.run << (decisions.reviewer.empty() ? "" : " by " + cell(decisions.reviewer))
        << (decisions.saved.empty() ? "" : ", saved " + cell(decisions.saved)) << '\n';
    out << "record\tformat\tlanguage\tdecision\tcomment\tpins\n";
    for (const services::VariantDecision& variant : decisions.variants) {
      std::string pins;
      // All pins of a variant share one table cell, each as its place, a colon and its comment,
      // parted by spaces. The joined text goes through cell() below, so a line break within a
      // pin's comment cannot split the row.
      for (const services::PinnedComment& pin : variant.pins)
        pins += (pins.empty() ? "" : " ") + services::pin_place(pin.x, pin.y) + ": " + pin.comment;
      out << cell(variant.record) << '\t' << cell(variant.format) << '\t' << cell(variant.language) << '\t'
          << services::decision_name(variant.decision) << '\t' << cell(variant.comment) << '\t' << cell(pins) << '\n';
    }
    out << counts_text(decisions) << '\n' << "Kept as " << kept.string() << '\n';
    // An error and a folder are not exclusive here: a revision that failed but still names a run
    // folder gets a line on each stream.
    for (const services::CommentRevision& revision : revisions) {
      if (!revision.error.empty()) err << revision.variant.record << ": " << revision.error << '\n';
      const std::string folder = revision.result.value("run", std::string());
      if (!folder.empty()) out << folder << '\n';
    }
    if (revise && !revisions.empty()) err << cost_line(*usage) << '\n';
  }
  out.flush();
  return failed ? EXIT_SOME_FAILED : EXIT_ALL_COMPLETE;
}

}  // namespace tovra::cli
