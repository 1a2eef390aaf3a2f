/*
 * Converts a project to its JSON file form and back. Saving builds an ordered JSON object, dumps
 * it to text and writes that exclusively. Loading runs the other way, through a bounded read, a
 * parse and a member-by-member conversion in which `Reader` checks types, and then adjusts the
 * result before validating it. Members absent from the file keep the defaults of their structs,
 * while unknown ones are refused. A new member therefore has to be added to both the writing and
 * the reading side.
 */
#include "project/project.h"

#include "errors.h"
#include "files/exclusive_write.h"
#include "files/files.h"
#include "project/validation.h"

namespace tovra::core {

using json::Json;

namespace {

// Keeps the map's order in the JSON object. `convert` turns one value into JSON and may itself
// call this function, which is how the two-level text placements are written.
template <typename Value, typename Convert>
Json map_json(const OrderedMap<Value>& map, Convert convert) {
  // A map's keys are unique already.
  Json out = Json::object();
  for (const auto& [key, value] : map) json::append_member(out, key, convert(value));
  return out;
}

// Reading: every member is checked for its JSON type, and a wrong one is an
// error naming the member, so a hand-edited file never half-loads.
class Reader {
public:
  // `what` opens the error sentences, as in: The project file member "layered" must be true or
  // false.
  explicit Reader(std::string what) : what_(std::move(what)) {}

  // Marked noreturn because callers rely on it to stop: the code after a failed type check assumes
  // the right type.
  [[noreturn]] void fail(const std::string& member, const std::string& expected) const {
    throw Error(what_ + " member \"" + member + "\" must be " + expected + ".");
  }

  std::string text(const Json& value, const std::string& member) const {
    if (!value.is_string()) fail(member, "text");
    return value.get<std::string>();
  }

  bool boolean(const Json& value, const std::string& member) const {
    if (!value.is_boolean()) fail(member, "true or false");
    return value.get<bool>();
  }

  // Checks the outer type and copies the content as it stands; nothing inside the object is
  // examined here.
  Json object(const Json& value, const std::string& member) const {
    if (!value.is_object()) fail(member, "an object");
    return value;
  }

  // Checks that the elements are numbers, not how many there are or their range. An empty list
  // comes back as an empty box.
  Box box(const Json& value, const std::string& member) const {
    if (!value.is_array()) fail(member, "a list of numbers");
    Box box;
    for (const Json& element : value) {
      // True for signed and unsigned integers alike, so this branch takes both.
      if (element.is_number_integer()) {
        Number n(static_cast<double>(element.get<std::int64_t>()));
        // A value above the signed 64-bit range would come out negative from the read above, so
        // unsigned numbers are read again in their own type.
        if (element.is_number_unsigned()) n.value = static_cast<double>(element.get<std::uint64_t>());
        // Set by hand, because constructing from a double marks the number as fractional. Without
        // it a 1 in the file would be saved as 1.0.
        n.integral = true;
        box.push_back(n);
      } else if (element.is_number_float()) {
        box.push_back(element.get<double>());
      } else {
        fail(member, "a list of numbers");
      }
    }
    return box;
  }

  // Appending without a lookup is sound because a parsed object holds a key once. The joined name
  // gives errors a full path, such as "regions[0].translations.ms".
  OrderedMap<std::string> texts(const Json& value, const std::string& member) const {
    if (!value.is_object()) fail(member, "an object of texts");
    OrderedMap<std::string> out;
    for (const auto& [key, element] : value.items()) out.append(key, text(element, member + "." + key));
    return out;
  }

  OrderedMap<Box> boxes(const Json& value, const std::string& member) const {
    if (!value.is_object()) fail(member, "an object of boxes");
    OrderedMap<Box> out;
    for (const auto& [key, element] : value.items()) out.append(key, box(element, member + "." + key));
    return out;
  }

  [[noreturn]] void unknown(const std::string& member) const {
    throw Error(what_ + " has an unknown member \"" + member + "\".");
  }

  const std::string& what() const { return what_; }

private:
  std::string what_;
};

// Starts from a default region and overwrites what the file names, so a region without "box" keeps
// 0.1, 0.1, 0.8, 0.15. The order of members in the file does not matter. `index` counts from 0 and
// serves the error messages.
TextRegion region_from_json(const Json& value, const Reader& read, std::size_t index) {
  const std::string where = "regions[" + std::to_string(index) + "]";
  if (!value.is_object()) read.fail(where, "an object");
  TextRegion region;
  for (const auto& [key, member] : value.items()) {
    const std::string name = where + "." + key;
    if (key == "source") region.source = read.text(member, name);
    else if (key == "translations") region.translations = read.texts(member, name);
    else if (key == "box") region.box = read.box(member, name);
    else if (key == "translate") region.translate = read.boolean(member, name);
    else if (key == "font") region.font = read.text(member, name);
    else if (key == "cjk_font") region.cjk_font = read.text(member, name);
    else if (key == "color") region.color = read.text(member, name);
    else if (key == "fill") region.fill = read.text(member, name);
    else if (key == "bold") region.bold = read.boolean(member, name);
    else if (key == "italic") region.italic = read.boolean(member, name);
    else if (key == "alignment") region.alignment = read.text(member, name);
    else if (key == "role") region.role = read.text(member, name);
    else read.unknown(where + "." + key);
  }
  return region;
}

// The window stores absolute paths; a project written by hand or by a script
// beside its artwork names them relative to itself, wherever it is run from.
void resolve_relative_paths(Project& project, const std::filesystem::path& folder) {
  const auto resolve = [&](std::string& path) {
    // An empty path means none was given and must stay empty; joined, it would become the folder
    // itself. With the folder /work/ad, "../art/logo.png" becomes "/work/art/logo.png".
    // Normalizing works on the text alone, so the artwork need not exist.
    if (!path.empty() && std::filesystem::path(path).is_relative()) path = (folder / path).lexically_normal().string();
  };
  for (std::string* path : {&project.source, &project.background, &project.product, &project.logo, &project.icons})
    resolve(*path);
  // The map's iterators are read-only, so its paths cannot be changed in place. The loop edits a
  // copy of each pair and fills a new map in the same order.
  OrderedMap<std::string> backgrounds;
  for (auto [format, path] : project.generated_backgrounds) {
    resolve(path);
    backgrounds[format] = path;
  }
  project.generated_backgrounds = std::move(backgrounds);
}

}  // namespace

Json to_json(const Box& box) {
  Json out = Json::array();
  for (const Number& n : box) {
    // Writes each number in the kind it was read: an integral 1 as 1, a fractional 1.0 as 1.0.
    if (n.integral) out.push_back(static_cast<std::int64_t>(n.value));
    else out.push_back(n.value);
  }
  return out;
}

Json to_json(const TextRegion& region) {
  Json out = Json::object();
  // The order of these assignments is the order of members in the file, since the JSON object
  // keeps insertion order. Moving a line changes the bytes of saved projects.
  out["source"] = region.source;
  out["translations"] = map_json(region.translations, [](const std::string& s) { return Json(s); });
  out["box"] = to_json(region.box);
  out["translate"] = region.translate;
  out["font"] = region.font;
  out["cjk_font"] = region.cjk_font;
  out["color"] = region.color;
  out["fill"] = region.fill;
  out["bold"] = region.bold;
  out["italic"] = region.italic;
  out["alignment"] = region.alignment;
  out["role"] = region.role;
  return out;
}

Json to_json(const Project& project) {
  Json out = Json::object();
  out["source"] = project.source;
  out["background"] = project.background;
  out["product"] = project.product;
  out["logo"] = project.logo;
  out["icons"] = project.icons;
  out["adaptation_mode"] = project.adaptation_mode;
  out["campaign_brief"] = project.campaign_brief;
  out["background_color"] = project.background_color;
  out["layered"] = project.layered;
  out["patch_approved"] = project.patch_approved;
  out["translations_approved"] = project.translations_approved;
  Json regions = Json::array();
  for (const TextRegion& region : project.regions) regions.push_back(to_json(region));
  out["regions"] = std::move(regions);
  // `to_json` is overloaded, so its bare name cannot be passed to a template; the lambda picks the
  // overload for boxes.
  const auto box_json = [](const Box& box) { return to_json(box); };
  out["placements"] = map_json(project.placements, box_json);
  out["text_placements"] =
      map_json(project.text_placements, [&](const OrderedMap<Box>& inner) { return map_json(inner, box_json); });
  out["export_settings"] = project.export_settings;
  out["generated_backgrounds"] = map_json(project.generated_backgrounds, [](const std::string& s) { return Json(s); });
  out["preservation"] = project.preservation;
  out["preservation_notes"] = project.preservation_notes;
  // Optional and newer than the file form: a project without placements
  // keeps the bytes it always had.
  if (!project.ad_placements.empty()) out["ad_placements"] = project.ad_placements;
  return out;
}

// Checks types and member names but not the project's rules, so a caller other than `load` has to
// validate for itself. Relative paths also come back as written.
Project project_from_json(const Json& document, const std::string& what) {
  if (!document.is_object()) throw Error(what + " must hold one JSON object.");
  const Reader read(what);
  Project project;
  for (const auto& [key, member] : document.items()) {
    if (key == "source") project.source = read.text(member, key);
    else if (key == "background") project.background = read.text(member, key);
    else if (key == "product") project.product = read.text(member, key);
    else if (key == "logo") project.logo = read.text(member, key);
    else if (key == "icons") project.icons = read.text(member, key);
    else if (key == "adaptation_mode") project.adaptation_mode = read.text(member, key);
    else if (key == "campaign_brief") project.campaign_brief = read.text(member, key);
    else if (key == "background_color") project.background_color = read.text(member, key);
    else if (key == "layered") project.layered = read.boolean(member, key);
    else if (key == "patch_approved") project.patch_approved = read.boolean(member, key);
    else if (key == "translations_approved") project.translations_approved = read.boolean(member, key);
    else if (key == "regions") {
      if (!member.is_array()) read.fail(key, "a list");
      // Goes by index rather than by element so that an error can say which region is at fault.
      for (std::size_t i = 0; i < member.size(); ++i) project.regions.push_back(region_from_json(member[i], read, i));
    } else if (key == "placements") project.placements = read.boxes(member, key);
    else if (key == "text_placements") {
      // Two levels: the outer key joins the member name, so a bad box is reported under
      // "text_placements", then the outer key, then the inner one.
      if (!member.is_object()) read.fail(key, "an object");
      for (const auto& [format, inner] : member.items())
        project.text_placements.append(format, read.boxes(inner, key + "." + format));
    } else if (key == "export_settings") project.export_settings = read.object(member, key);
    else if (key == "generated_backgrounds") project.generated_backgrounds = read.texts(member, key);
    else if (key == "preservation") project.preservation = read.object(member, key);
    else if (key == "preservation_notes") project.preservation_notes = read.text(member, key);
    else if (key == "ad_placements") {
      if (!member.is_array()) read.fail(key, "a list of placement keys");
      for (std::size_t i = 0; i < member.size(); ++i)
        project.ad_placements.push_back(read.text(member[i], key + "[" + std::to_string(i) + "]"));
    } else read.unknown(key);
  }
  return project;
}

// The text is complete before the write begins, so a value that cannot be dumped throws without
// creating a file. Nothing is validated here.
void Project::save(const std::filesystem::path& destination) const {
  exclusive_write(destination, json::dump_indented(to_json(*this)));
}

Project Project::load(const std::filesystem::path& path) {
  const std::string what = "The project file";
  const FileRead file = read_bounded(path, MAX_JSON_FILE_BYTES);
  // Tested before the general failure, which would otherwise hide the size limit behind a plain
  // "could not be read".
  if (file.failure == ReadFailure::too_large)
    throw Error(what + " is larger than " + byte_count(MAX_JSON_FILE_BYTES) + ".");
  if (file.failure != ReadFailure::none) throw Error("The project file could not be read: " + path.string() + ".");

  Project project = project_from_json(json::parse(file.bytes.toStdString(), what), what);
  // Made absolute before the parent is taken: a bare "job.json" has an empty parent, which would
  // leave its artwork paths relative. This runs before validation, so the rules see the resolved
  // paths.
  resolve_relative_paths(project, std::filesystem::absolute(path).parent_path());
  // A project the window saved is always a full-visual project: whatever the
  // layered fields say, they are switched off before the rules run.
  const Json& settings = project.export_settings;
  // `contains` must come first, as indexing a constant JSON object with a missing key is
  // undefined. The settings are an object by now, either by default or because the reader insisted
  // on it.
  if (settings.contains("workflow") && settings["workflow"] == "full_visual_generation") {
    project.layered = false;
    project.generated_backgrounds.clear();
  }
  // Last, so that the rules judge the project as it will be returned, not as it stood in the file.
  validate_project(project);
  return project;
}

}  // namespace tovra::core
