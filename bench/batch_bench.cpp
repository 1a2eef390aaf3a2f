// The batch's own cost per variant, with the protocol simulator answering at
// once. bench/batch runs it and prints the table.
//
//   batch_bench cost QUALITY MASTER OUTPUT
//     Runs a batch of 3 formats x "en", "ms" in-process against the simulator
//     and prints one line per finished variant: "<own seconds> <wall seconds>"
//     where own = wall minus the simulator's time answering (decoding the
//     request, making and encoding its image, sampling the review). That is
//     the application's cost: validation, payloads, decoding, the checks,
//     review images, hashing and writes.
//   batch_bench steps MASTER CANDIDATE FOLDER
//     Times, once each, the client's steps for one candidate: reading the
//     answer (JSON and base64), saving it (full decode and write), the two
//     review images (the candidate and the review master), hashing, and
//     sending the candidate inline as the next request's reference. Prints
//     "<step> <seconds>" lines. The steps after "sha256_candidate" are the
//     ones the batch takes: the answer read without a parsed copy of its
//     image, one decode for the check and the review image, and the request
//     body written with the base64 in place; the ones before them are the
//     whole-document and two-decode ways, kept as the yardstick.
//   batch_bench project MASTER FILE
//     Writes the bench project (a headline translated and approved into
//     every language of the installed catalogue) for a whole batch run by the command line.

#include "files/files.h"
#include "files/hashing.h"
#include "gemini/content.h"
#include "project/project.h"
#include "generation/fidelity_review.h"
#include "recovery/batch.h"
#include "imaging/imaging.h"
#include "imaging/memory.h"
#include "model_config.h"
#include "services.h"
#include "support/gemini_simulator.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tovra;
namespace fs = std::filesystem;

core::Project bench_project(const std::string& master) {
  core::Project project;
  project.source = fs::absolute(master).string();
  project.translations_approved = true;
  core::TextRegion headline;
  headline.source = "Fresh every day";
  headline.role = "headline";
  headline.translate = true;
  headline.box = {0.08, 0.1, 0.6, 0.14};
  headline.translations["ms"] = "Segar setiap hari";
  headline.translations["zh-CN"] = "每天新鲜";
  headline.translations["zh-TW"] = "每天新鮮";
  // Further catalogue languages, so that a localizations-at-once batch can
  // run in eight languages or more.
  const std::pair<const char*, const char*> further[] = {
      {"id", "Segar setiap hari"}, {"th", "สดใหม่ทุกวัน"},     {"vi", "Tươi mới mỗi ngày"},
      {"fil", "Sariwa araw-araw"}, {"ta", "தினமும் புதியது"}, {"ja", "毎日新鮮"},
      {"ko", "매일 신선하게"},     {"hi", "हर दिन ताज़ा"},      {"ar", "طازج كل يوم"},
      {"es", "Fresco cada día"},   {"fr", "Frais chaque jour"}, {"de", "Jeden Tag frisch"},
      {"pt-BR", "Fresco todos os dias"}, {"it", "Fresco ogni giorno"}};
  for (const auto& [code, text] : further) headline.translations[code] = text;
  core::TextRegion note;
  note.source = "Open daily 8 am to 8 pm";
  note.box = {0.08, 0.8, 0.5, 0.08};
  project.regions = {headline, note};
  return project;
}

int cost(const std::string& quality, const std::string& master, const fs::path& output) {
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base_url(simulator.base_url());
  records::RequestOptions options;
  options.api_key = "bench-key";
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = quality;
  options.quality_retries = 0;
  std::vector<generation::Target> targets;
  // The master is 16:9, so none of these is a plain copy.
  for (const char* ratio : {"1:1", "4:5", "9:16"}) targets.push_back({ratio, generation::native_size(ratio, quality)});

  auto mark = std::chrono::steady_clock::now();
  auto answering = simulator.handling_time();
  int failed = 0;
  const auto progress = [&](int done, int, const records::ResultRecord& record) {
    if (done == 0) return;  // a stage report
    if (record.value("status", std::string()) != "complete") ++failed;
    const auto now = std::chrono::steady_clock::now();
    const auto now_answering = simulator.handling_time();
    const std::chrono::duration<double> wall = now - mark;
    const std::chrono::duration<double> own = wall - (now_answering - answering);
    std::printf("%.6f %.6f\n", own.count(), wall.count());
    mark = now;
    answering = now_answering;
  };
  services::run_batch(bench_project(master), targets, {"en", "ms"}, output, options,
                      std::make_shared<records::CancellationEvent>(), progress);
  if (failed > 0) {
    std::fprintf(stderr, "batch_bench: %d variants did not complete\n", failed);
    return 1;
  }
  return 0;
}

template <typename Step>
void timed(const char* name, Step step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%s %.6f\n", name, elapsed.count());
}

int steps(const std::string& master_path, const std::string& candidate_path, const fs::path& folder) {
  const QByteArray master = core::read_file(master_path);
  const QByteArray candidate = core::read_file(candidate_path);
  const std::string answer = json::Json{{"candidates", json::Json::array({{{"content", {{"parts", json::Json::array({
      {{"inlineData", {{"mimeType", "image/png"}, {"data", candidate.toBase64().toStdString()}}}}})}}}}})}}.dump(2);
  timed("answer_json_and_base64", [&] {
    const json::Json parsed = json::parse(answer, "The answer");
    const std::string data = parsed["candidates"][0]["content"]["parts"][0]["inlineData"]["data"].get<std::string>();
    if (QByteArray::fromBase64(QByteArray::fromStdString(data)).size() != candidate.size()) throw std::runtime_error("bad");
  });
  timed("save_candidate", [&] { recovery::save_candidate(candidate, folder, "step"); });
  timed("review_image_candidate", [&] { generation::review_image(candidate, "The candidate"); });
  timed("review_image_master", [&] { generation::review_image(master, "The review master"); });
  timed("sha256_candidate", [&] { core::sha256_hex(candidate); });
  timed("request_inline_candidate", [&] {
    const std::string body = json::Json{{"inlineData", {{"mimeType", "image/png"},
                                                        {"data", candidate.toBase64().toStdString()}}}}.dump();
    if (body.empty()) throw std::runtime_error("bad");
  });
  timed("answer_read", [&] {
    const std::optional<QByteArray> image = model::gemini::read_answer(answer).image();
    if (!image || image->size() != candidate.size()) throw std::runtime_error("bad");
  });
  timed("save_and_review_candidate", [&] {
    const imaging::Picture opened = imaging::Picture::from_bytes(candidate, "The candidate", imaging::Access::once);
    const recovery::SavedCandidate saved = recovery::save_candidate(candidate, opened, folder, "once");
    if (!saved.review_image || saved.review_image->isEmpty()) throw std::runtime_error("bad");
  });
  timed("request_body_candidate", [&] {
    const std::string body = model::gemini::request_body({model::gemini::Part::of_inline(candidate, "image/png")},
                                                         json::Json::object());
    if (body.empty()) throw std::runtime_error("bad");
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "cost" && argc == 5) || (mode == "steps" && argc == 5) || (mode == "project" && argc == 4))) {
    std::fprintf(stderr,
                 "usage: batch_bench cost QUALITY MASTER OUTPUT | batch_bench steps MASTER CANDIDATE FOLDER | "
                 "batch_bench project MASTER FILE\n");
    return 2;
  }
  imaging::keep_one_allocator_arena();  // as the command line does
  imaging::initialise(argv[0]);
  try {
    if (mode == "project") {
      bench_project(argv[2]).save(argv[3]);
      return 0;
    }
    if (mode == "steps") return steps(argv[2], argv[3], argv[4]);
    return cost(argv[2], argv[3], argv[4]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "batch_bench: %s\n", error.what());
    return 1;
  }
}
