/*
 * Builds a finished run folder on disk, so that tests can read one back without producing it
 * through a request.
 */
#include "support/run_fixture.h"

#include "files/hashing.h"
#include "imaging/imaging.h"
#include "records/result_record.h"
#include "records/run_folder.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

namespace tovra::test {

namespace fs = std::filesystem;

// The folder name is fixed, so a second call with the same parent writes into the same folder and
// replaces its manifest. With no variants the manifest is still written, as an empty array.
fs::path finished_run(const fs::path& parent, const std::vector<DeliveredVariant>& variants) {
  const fs::path run = parent / (std::string(records::RUN_FOLDER_PREFIX) + "0123456789ab");
  fs::create_directories(run / records::DETAILS_FOLDER);
  json::Json manifest = json::Json::array();
  int position = 0;
  for (const DeliveredVariant& variant : variants) {
    const std::string bytes = read_file(test_image(variant.image));
    // The explicit length keeps image bytes after a zero byte, which a plain C string would lose.
    const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const imaging::Picture picture = imaging::Picture::from_bytes(data, variant.image);
    const imaging::Size size = picture.upright_size();
    // Positions count from 1 in the order of the list, because the increment comes before the use.
    const std::string prefix = records::variant_prefix(variant.format, variant.language, ++position);
    const std::string file = records::native_file_name(prefix, 1, picture.format());
    write_file(run / file, bytes);
    records::ResultRecord record =
        records::new_result_record(variant.format, variant.language, size.width, size.height, "1K");
    record["native_file"] = file;
    record["native_size"] = {size.width, size.height};
    record["status"] = records::STATUS_COMPLETE;
    record["file"] = file;
    // Hashed from the same bytes that were written above, so record and file agree.
    record["image_sha256"] = core::sha256_hex(data);
    record["warnings"] = {records::AI_GENERATED_WARNING};
    manifest.push_back(record);
  }
  records::write_json_file(run / records::DETAILS_FOLDER / records::MANIFEST_FILE, manifest);
  return run;
}

}  // namespace tovra::test
