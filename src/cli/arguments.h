#pragma once

#include "errors.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovra::cli {

/// A mistake in the command line itself.
class UsageError : public Error {
public:
  using Error::Error;
};

/// A command's options and plain arguments.
struct Arguments {
  std::map<std::string, std::string> values;  // by option name without "--"
  std::vector<std::string> positionals;
  std::set<std::string> flags;  // options without a value that were given
  bool help = false;

  bool flag(const std::string& name) const { return flags.contains(name); }

  std::optional<std::string> value(const std::string& name) const;
  /// The option's value; a usage error with the sentence `missing` when it
  /// is absent.
  std::string required(const std::string& name, const std::string& missing) const;
};

/// Reads "--name value" and "--name=value" for the `known` names, "--help"
/// or "-h", and up to `positionals` plain arguments. An unknown or repeated
/// option, a missing value (an option where its value should be counts as
/// missing) and a surplus plain argument are usage errors. The `flag_names`
/// take no value ("--dry-run"); one given a value is a usage error.
Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& known,
                          std::size_t positionals = 0, const std::set<std::string>& flag_names = {});

/// The comma-separated items, trimmed, empty ones dropped.
std::vector<std::string> split(const std::string& list);

}  // namespace tovra::cli
