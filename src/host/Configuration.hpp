#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::host {

/// A start-up configuration problem: an unreadable settings file or a value that does not
/// convert. It ends start-up.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The host configuration: flat `Section:Key` keys gathered at start from, in rising priority,
/// the host settings file "appsettings.json" beside the program, the environment variables and
/// the command line. Keys compare ignoring (ASCII) letter case.
///
/// - appsettings.json: optional; comments and trailing commas allowed; nested objects give
///   `Section:Key`, arrays `Key:0`, `Key:1`…; strings as written, numbers with their own text,
///   true and false as "True" and "False", null as an empty value.
/// - environment: every variable, "__" in a name standing for ':'.
/// - command line: `--Key value`, `--Key=value`, `/Key value`, `/Key=value` and `Key=value`; a
///   switch with no value after it and arguments of any other shape are ignored.
///
/// Threading: immutable after construction; every member may be called from any thread.
class Configuration {
 public:
  /// `environment` holds "NAME=value" entries; `programDir` is the folder of appsettings.json.
  /// Throws ConfigurationError when appsettings.json exists but cannot be read as JSON.
  Configuration(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                const std::filesystem::path& programDir);

  /// This process's environment as "NAME=value" entries.
  static std::vector<std::string> ProcessEnvironment();

  /// The value of a key, or none when no source sets it.
  std::optional<std::string> Get(std::string_view key) const;
  /// A boolean key: "true" or "false" in any case, surrounding white space allowed; a missing or
  /// empty value gives `defaultValue`. Throws ConfigurationError for any other text.
  bool GetBool(std::string_view key, bool defaultValue) const;
  /// An integer key: optional sign and decimal digits, surrounding white space allowed; a missing
  /// or empty value gives none. Throws ConfigurationError for any other text or a value outside
  /// the 32-bit range.
  std::optional<std::int32_t> GetInt32(std::string_view key) const;
  /// The values of `key:0`, `key:1`, … (the numbered children that hold a value), in index order.
  std::vector<std::string> GetChildren(std::string_view key) const;

  /// One argument, or a switch and its value, of a command line as the configuration reads it.
  struct CommandLinePart {
    /// The setting's key; empty for a word that sets nothing (a short switch, a bare word, a
    /// last switch with no value after it).
    std::string_view Key;
    std::string_view Value;
    /// The arguments it takes: args[First] up to args[First + Count - 1].
    std::size_t First = 0;
    std::size_t Count = 1;
  };
  /// The parts of `args` in order, every argument in exactly one of them.
  static std::vector<CommandLinePart> SplitCommandLine(const std::vector<std::string>& args);
  /// Whether two keys name the same setting, as Get compares them (ignoring ASCII letter case).
  static bool SameKey(std::string_view a, std::string_view b);

  /// The conversions behind GetBool and GetInt32, for values read elsewhere.
  static bool ConvertBool(std::string_view key, std::string_view value);
  static std::int32_t ConvertInt32(std::string_view key, std::string_view value);

 private:
  struct KeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using Values = std::map<std::string, std::string, KeyLess>;

  void AddJsonFile(const std::filesystem::path& file);
  void AddEnvironment(const std::vector<std::string>& environment);
  void AddCommandLine(const std::vector<std::string>& args);

  Values values_;
};

}  // namespace aislewing::host
