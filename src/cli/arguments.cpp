/*
 * Turns the raw words of a command line into an Arguments record that commands then query by
 * option name. parse_arguments walks the words once, sorts each into help, flag, value or plain
 * argument, and throws a UsageError at the first one that breaks a rule. Whether a required option
 * is present is checked only later, through required(), so a help request is not refused for
 * lacking one.
 */
#include "arguments.h"

#include "text/text.h"

namespace tovra::cli {

std::optional<std::string> Arguments::value(const std::string& name) const {
  const auto it = values.find(name);
  return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string Arguments::required(const std::string& name, const std::string& missing) const {
  const auto it = values.find(name);
  if (it == values.end()) throw UsageError(missing);
  return it->second;
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& known,
                          std::size_t positionals, const std::set<std::string>& flag_names) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after a help request, so a wrong option beside it is still refused.
      parsed.help = true;
    } else if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      // For "--quality=2K" equals is 9, so the name is the 7 characters from position 2; without
      // "=" the rest of the word is the name.
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      if (flag_names.contains(name)) {
        if (equals != std::string::npos) throw UsageError("The option --" + name + " takes no value.");
        if (!parsed.flags.insert(name).second)
          throw UsageError("The option --" + name + " is given more than once.");
        continue;
      }
      if (!known.contains(name)) throw UsageError("Unknown option --" + name + ".");
      if (parsed.values.contains(name)) throw UsageError("The option --" + name + " is given more than once.");
      if (equals != std::string::npos) {
        parsed.values[name] = arg.substr(equals + 1);
      } else {
        // A value that looks like an option is taken for a forgotten value;
        // "--name=--text" passes such a value on purpose.
        if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
          throw UsageError("The option --" + name + " needs a value.");
        parsed.values[name] = args[++i];
      }
    } else if (parsed.positionals.size() < positionals) {
      // A single dash does not make an option: "-x" lands here as a plain argument.
      parsed.positionals.push_back(arg);
    } else {
      throw UsageError("Unexpected argument \u201c" + arg + "\u201d.");
    }
  }
  return parsed;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // A trailing comma leaves start equal to the size, where substr still yields an empty item: "a,
  // ,b," gives "a" and "b".
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string item = core::trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace tovra::cli
