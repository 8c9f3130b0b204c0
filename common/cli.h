// Declarative command-line parser of both programs: a command declares its options, flags and
// subcommands; the parser matches the arguments against it and builds the help, version and
// usage-error texts in the layout users know from Rust command-line tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velloc::cli {

enum class ArgKind {
  Option,  // takes exactly one value: "-c X", "-cX", "-c=X", "--config X", "--config=X"
  Flag,    // takes no value; present means true; "--flag=x" is a usage error
};

// One declared option or flag. At least one of `short_name` and `long_name` is set.
struct Arg {
  std::string id{};           // key in Matches
  ArgKind kind = ArgKind::Option;
  char short_name = 0;        // 'c' for "-c"; 0 for none
  std::string long_name{};    // "config" for "--config"; empty for none
  std::string value_name{};   // shown as <VALUE_NAME>; empty: `id` in upper case
  std::string help{};         // one line
  std::optional<std::string> default_value{};  // options only; shown as [default: ...]
  std::vector<std::string> possible_values{};  // options only; empty: any value
  // Options only: accept values that are not valid UTF-8 (operating-system path text). Other
  // values must be valid UTF-8, else the parse ends with a usage error.
  bool allow_non_utf8 = false;
};

// A command or subcommand. The parser adds "-h"/"--help" to every command, "-V"/"--version" to
// a command with a version, and the "help" subcommand to a command with subcommands.
// Options belong to the command that declares them: they are not passed down to subcommands.
struct Command {
  std::string name{};
  std::string version{};  // empty: no version option
  std::string about{};  // first line of the help text
  std::vector<Arg> args{};
  std::vector<Command> subcommands{};  // listed in this order, "help" last
};

// Help, version or a usage error: what the process writes before it ends with `status`.
// Help and version: status 0, text in `out` (standard output). Usage error: status 2, text in
// `err` (standard error). Texts end with a line feed.
struct ExitRequest {
  int status = 0;
  std::string out;
  std::string err;

  bool operator==(const ExitRequest&) const = default;
};

struct MatchesAccess;

// The result of a successful parse of one command level.
class Matches {
 public:
  // An option's value as given, else its default; nullopt when it has neither. For a flag,
  // "true" when given, else nullopt.
  std::optional<std::string> value(std::string_view id) const;
  // Whether a flag (or an option) was given on the command line.
  bool flag(std::string_view id) const;
  // The matched subcommand's name, or nullopt when none was given.
  std::optional<std::string> subcommand_name() const;
  // The matched subcommand's own matches, or null when none was given.
  const Matches* subcommand_matches() const;

 private:
  friend struct MatchesAccess;
  struct Entry {
    std::string id;
    std::string value;
    bool given;  // from the command line, not a default
  };
  const Entry* find(std::string_view id) const;

  std::vector<Entry> entries_;
  std::optional<std::string> subcommand_name_;
  std::vector<Matches> subcommand_;  // zero or one element
};

// Matches `args` against `command`. `args[0]` is the program path (it may be missing): its final
// path component is the program name shown in usage lines, else `command.name` is shown.
// Never ends the process and never writes anything: help, version and every usage error come
// back as an ExitRequest. Arguments are raw bytes; text that is not valid UTF-8 is shown with
// U+FFFD in messages.
std::variant<Matches, ExitRequest> parse(const Command& command,
                                         const std::vector<std::string>& args);

// The help text of `command` as "-h" prints it, with `program` as the name in the usage line.
std::string help_text(const Command& command, std::string_view program);

}  // namespace velloc::cli
