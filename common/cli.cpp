/*
 * Turns a list of command-line words into matched argument values for a declared command tree, or
 * into an exit request that carries help, version or a usage error. parse builds a Level for the
 * top command (its declared arguments plus the built-in help and version flags and the "help"
 * subcommand) and runs a LevelParser over the words after the program path. The parser settles
 * each argument through react, holding a value-taking option in pending_ until its value arrives.
 * It hands every word after a subcommand name to a fresh parser for that subcommand and nests that
 * parser's Matches into its own. Help and usage text are rendered from the same Level, and error
 * messages offer Jaro-similarity suggestions for misspelled names and values.
 */
#include "common/cli.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/text.h"

namespace velloc::cli {

// Writes the members of Matches that the parser fills in; set_subcommand clears any earlier nested
// result, so a Matches holds at most one subcommand.
struct MatchesAccess {
  static void add(Matches& m, std::string id, std::string value, bool given) {
    m.entries_.push_back({std::move(id), std::move(value), given});
  }
  static void set_subcommand(Matches& m, std::string name, Matches sub) {
    m.subcommand_name_ = std::move(name);
    m.subcommand_.clear();
    m.subcommand_.push_back(std::move(sub));
  }
};

// Linear search in insertion order, where the first entry with the id wins; nullptr means the
// argument neither appeared nor had a default.
const Matches::Entry* Matches::find(std::string_view id) const {
  for (const auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Returns defaults too: an option filled from its default_value gives that value although it was
// not on the command line.
std::optional<std::string> Matches::value(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr) return std::nullopt;
  return e->value;
}

// True only for entries taken from the command line; an entry filled from a default has given set
// to false.
bool Matches::flag(std::string_view id) const {
  const Entry* e = find(id);
  return e != nullptr && e->given;
}

std::optional<std::string> Matches::subcommand_name() const { return subcommand_name_; }

// nullptr when no subcommand was matched; otherwise the single nested result stored by
// set_subcommand.
const Matches* Matches::subcommand_matches() const {
  return subcommand_.empty() ? nullptr : &subcommand_.front();
}

namespace {

// Help is laid out for a fixed width; the text is never wrapped, but the width decides when
// help texts move to their own line.
constexpr size_t kTermWidth = 100;
constexpr std::string_view kTab = "  ";
// Must equal the length of kTab; the column arithmetic in option_lines and subcommand_lines uses
// this number instead of measuring kTab.
constexpr size_t kTabWidth = 2;
constexpr std::string_view kNextLineIndent = "        ";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpArgs = "[COMMAND]...";
constexpr std::string_view kHelpArgsHelp = "Print help for the subcommand(s)";
// Minimum Jaro score for a name or value to be offered as a suggestion; "MARTHA" against "MARHTA"
// scores about 0.944 and passes.
constexpr double kSuggestionCutoff = 0.7;

// Set and SetTrue come from declared options and flags; Help and Version are only added by
// make_level and never reach Matches.
enum class Action { Set, SetTrue, Help, Version };

struct LevelArg {
  Arg spec;
  Action action;
};

// One command level as the parser sees it: the declaration plus the parser's own additions.
struct Level {
  std::string name;
  // Unset when no program name could be derived, in which case usage lines fall back to name.
  std::optional<std::string> bin_name;
  std::string about;
  std::string version;
  std::vector<LevelArg> args;
  std::vector<const Command*> subcommands;
  bool help_subcommand = false;     // "help" is accepted and listed
  bool is_help_subcommand = false;  // this level is "help" itself
  // False only for the built-in help level, so its errors cannot point to '--help'.
  bool help_flag = true;

  std::string usage_name() const { return bin_name.value_or(name); }
  // Follows whether the declaration listed subcommands; the built-in help level reports false.
  bool has_subcommands() const { return help_subcommand; }
};

bool takes_value(const LevelArg& a) { return a.action == Action::Set; }

// Arguments are ordered as declared, then help, then version. matched_ and the usage lists store
// indices into this vector, so its order must stay fixed while parsing. The subcommand pointers
// point into c, so the Level must not outlive the Command.
Level make_level(const Command& c, std::optional<std::string> bin_name) {
  Level lv;
  lv.name = c.name;
  lv.bin_name = std::move(bin_name);
  lv.about = c.about;
  lv.version = c.version;
  for (const auto& a : c.args) {
    lv.args.push_back({a, a.kind == ArgKind::Option ? Action::Set : Action::SetTrue});
  }
  lv.args.push_back(
      {Arg{.id = "help", .kind = ArgKind::Flag, .short_name = 'h', .long_name = "help",
           .help = "Print help"},
       Action::Help});
  if (!c.version.empty()) {
    lv.args.push_back({Arg{.id = "version", .kind = ArgKind::Flag, .short_name = 'V',
                           .long_name = "version", .help = "Print version"},
                       Action::Version});
  }
  for (const auto& s : c.subcommands) lv.subcommands.push_back(&s);
  lv.help_subcommand = !c.subcommands.empty();
  return lv;
}

// Parent bin_name "velloc" and name "run" give "velloc run"; a parent without a bin_name gives
// just "run".
std::string child_bin_name(const Level& parent, std::string_view name) {
  if (!parent.bin_name) return std::string(name);
  return *parent.bin_name + " " + std::string(name);
}

// args stays empty, so this level's help shows "help [COMMAND]..." with an Arguments section and
// no Options section.
Level help_level(const Level& parent) {
  Level lv;
  lv.name = "help";
  lv.bin_name = child_bin_name(parent, "help");
  lv.about = std::string(kHelpAbout);
  lv.help_flag = false;
  lv.is_help_subcommand = true;
  return lv;
}

// Declared subcommands are tried before the built-in one, so a declared "help" shadows it; each
// hit builds a fresh Level that the caller owns.
std::optional<Level> find_subcommand(const Level& lv, std::string_view name) {
  for (const Command* s : lv.subcommands) {
    if (s->name == name) return make_level(*s, child_bin_name(lv, s->name));
  }
  if (lv.help_subcommand && name == "help") return help_level(lv);
  return std::nullopt;
}

// Candidate names for suggestions, with "help" last when it is accepted.
std::vector<std::string> subcommand_names(const Level& lv) {
  std::vector<std::string> names;
  for (const Command* s : lv.subcommands) names.push_back(s->name);
  if (lv.help_subcommand) names.emplace_back("help");
  return names;
}

// ---- text helpers ----

size_t display_width(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), one per code point start:
  // "é" (C3 A9) counts 1, "ab" counts 2.
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool has_whitespace(std::string_view s) {
  return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

std::string quoted_if_spaced(std::string_view s) {
  return has_whitespace(s) ? text::debug_quote(s) : std::string(s);
}

void trim_end(std::string& s) {
  while (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
    s.pop_back();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[k], or 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t k) {
  const auto c = static_cast<unsigned char>(s[k]);
  size_t len = 0;
  // The lead byte fixes the expected length: 0xC3 expects 2, while a lone continuation byte such
  // as 0xA9, or any byte from 0xF8 up, is ill-formed at once.
  if (c < 0x80) {
    len = 1;
  } else if (c >= 0xC0 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF7) {
    len = 4;
  } else {
    return 0;
  }
  // A lead byte with too few bytes left after it, or a slice that text::is_valid_utf8 rejects,
  // gives 0.
  if (k + len > s.size() || !text::is_valid_utf8(s.substr(k, len))) return 0;
  return len;
}

std::u32string code_points(std::string_view s) {
  // Ill-formed bytes are replaced first by utf8_lossy, so next_code_point only sees valid text.
  const std::string valid = text::utf8_lossy(s);
  std::u32string out;
  size_t i = 0;
  while (i < valid.size()) out.push_back(text::next_code_point(valid, i));
  return out;
}

// Jaro similarity in [0, 1].
double jaro(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The matching window is max(len)/2 - 1, floored at 0: for two 6-letter strings a character may
  // match one up to 2 positions away.
  size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  size_t matches = 0;
  // Each character of a takes the first unmatched equal character of b within the window; the hit
  // flags keep a character of b from matching twice.
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both strings in order, and each differing pair counts half a
  // transposition. For "MARTHA"/"MARHTA" all 6 match and T/H and H/T differ, so t = 1 and the
  // score is (1 + 1 + 5/6) / 3, about 0.944.
  size_t mismatched = 0;
  size_t j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++mismatched;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(mismatched) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

// The candidates similar to `v`, least similar first (the best one is last).
std::vector<std::string> similar(std::string_view v, const std::vector<std::string>& candidates) {
  const std::u32string target = code_points(v);
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    const double score = jaro(target, code_points(c));
    if (score >= kSuggestionCutoff) scored.emplace_back(score, c);
  }
  // The sort is stable, so candidates with equal scores keep their given order, and callers take
  // back() as the best.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

// ---- help and usage ----

std::string value_name(const Arg& a) {
  // Uppercases ASCII letters of the id only: id "config" shows as <CONFIG> unless value_name is
  // set.
  if (!a.value_name.empty()) return a.value_name;
  std::string upper = a.id;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The argument as messages name it: "--config <CONFIG>", "-x", "--autostart".
std::string arg_display(const LevelArg& a) {
  // Prefers the long name; a short-only argument shows as "-x".
  std::string s = a.spec.long_name.empty() ? std::string("-") + a.spec.short_name
                                           : "--" + a.spec.long_name;
  if (takes_value(a)) s += " <" + value_name(a.spec) + ">";
  return s;
}

// Only declared arguments count; the built-in help and version flags alone do not add "[OPTIONS]".
bool needs_options_tag(const Level& lv) {
  return std::any_of(lv.args.begin(), lv.args.end(), [](const LevelArg& a) {
    return a.action == Action::Set || a.action == Action::SetTrue;
  });
}

// The usage line without its "Usage: " title. With `used` given (arguments already on the
// command line), the line names those arguments instead of the general form.
std::string usage_body(const Level& lv, const std::vector<size_t>& used) {
  std::string s = lv.usage_name() + " ";
  if (used.empty()) {
    if (needs_options_tag(lv)) s += "[OPTIONS] ";
    if (lv.is_help_subcommand) s += std::string(kHelpArgs) + " ";
    if (lv.has_subcommands()) s += "[COMMAND]";
  } else {
    // Repeated indices are shown once, in order of first use: used {2, 0, 2} lists argument 2,
    // then argument 0.
    std::vector<size_t> seen;
    for (size_t idx : used) {
      if (std::find(seen.begin(), seen.end(), idx) != seen.end()) continue;
      seen.push_back(idx);
      s += arg_display(lv.args[idx]) + " ";
    }
  }
  // Drops the space left after the last part.
  trim_end(s);
  return s;
}

std::string usage_line(const Level& lv, const std::vector<size_t>& used = {}) {
  return "Usage: " + usage_body(lv, used);
}

std::string spec_values(const Arg& a, bool value_taking) {
  std::vector<std::string> parts;
  // A default is listed only for value-taking options, since run adds defaults only for those.
  if (value_taking && a.default_value) {
    parts.push_back("[default: " + quoted_if_spaced(*a.default_value) + "]");
  }
  if (!a.possible_values.empty()) {
    std::vector<std::string> names;
    for (const auto& v : a.possible_values) names.push_back(quoted_if_spaced(v));
    parts.push_back("[possible values: " + join(names, ", ") + "]");
  }
  return join(parts, " ");
}

// Whether a help text is too long to stand beside a column of width `taken`.
bool forces_next_line(size_t taken, size_t help_width) {
  // The first clause keeps kTermWidth - taken from wrapping below zero. With taken 50 (50% of the
  // width), a 60-wide help text exceeds the 50 left and moves to the next line; with taken 30
  // (30%), help never moves however long it is.
  return kTermWidth >= taken &&
         static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
         help_width > kTermWidth - taken;
}

std::string help_column(std::string help, const std::string& spec) {
  if (!spec.empty()) {
    if (!help.empty()) help += " ";
    help += spec;
  }
  return help;
}

std::string option_lines(const Level& lv) {
  size_t longest = 2;
  for (const auto& a : lv.args) {
    // A short-only flag does not widen the column.
    if (takes_value(a) || !a.spec.long_name.empty() || a.spec.short_name == 0) {
      // Measures the display without its "-x, " prefix; that prefix is added into taken below.
      longest = std::max(longest, display_width(arg_display(a)));
    }
  }
  // The column start covers the two-space tab, the "-x, " or four-space prefix and the tab before
  // the help text; a longest display of "--config <CONFIG>" (17) gives taken 25.
  const size_t taken = longest + kTabWidth * 2 + 4;
  // One decision for the whole block: if any argument's help would not fit, every help text moves
  // to its own line.
  bool next_line = false;
  for (const auto& a : lv.args) {
    const std::string spec = spec_values(a.spec, takes_value(a));
    if (forces_next_line(taken, display_width(a.spec.help) + display_width(spec))) {
      next_line = true;
    }
  }
  std::vector<std::string> lines;
  for (const auto& a : lv.args) {
    std::string line(kTab);
    if (a.spec.short_name != 0) {
      line += std::string("-") + a.spec.short_name;
    } else if (!a.spec.long_name.empty()) {
      line += "    ";
    }
    if (!a.spec.long_name.empty()) {
      if (a.spec.short_name != 0) line += ", ";
      line += "--" + a.spec.long_name;
    }
    if (takes_value(a)) line += " <" + value_name(a.spec) + ">";
    if (next_line) {
      line += "\n" + std::string(kTab) + std::string(kNextLineIndent);
    } else {
      // arg_display leaves out the four-character prefix that a line with a long name carries, and
      // a short-only line has no such prefix, so its pad grows by 4 to end at the same column.
      const size_t pad = a.spec.long_name.empty() ? kTabWidth + 4 : kTabWidth;
      line += std::string(longest + pad - display_width(arg_display(a)), ' ');
    }
    line += help_column(a.spec.help, spec_values(a.spec, takes_value(a)));
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

// Called only when the level has subcommands; the built-in "help" row is always appended last.
std::string subcommand_lines(const Level& lv) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command* s : lv.subcommands) rows.emplace_back(s->name, s->about);
  rows.emplace_back("help", std::string(kHelpAbout));
  size_t longest = 2;
  for (const auto& r : rows) longest = std::max(longest, display_width(r.first));
  bool next_line = false;
  for (const auto& r : rows) {
    // The column here is the tab, the longest name and one more tab, with no option prefix to
    // count.
    if (forces_next_line(longest + kTabWidth * 2, display_width(r.second))) next_line = true;
  }
  std::vector<std::string> lines;
  for (const auto& [name, about] : rows) {
    std::string line = std::string(kTab) + name;
    if (next_line) {
      line += "\n" + std::string(kTab) + std::string(kNextLineIndent);
    } else {
      line += std::string(longest + kTabWidth - display_width(name), ' ');
    }
    line += about;
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

std::string render_help(const Level& lv) {
  // Sections follow a fixed order (Commands, then Arguments for the built-in help level only, then
  // Options), separated by blank lines.
  std::string out;
  if (!lv.about.empty()) out += lv.about + "\n";
  out += "\n" + usage_line(lv);
  std::vector<std::string> sections;
  if (lv.has_subcommands()) sections.push_back("Commands:\n" + subcommand_lines(lv));
  if (lv.is_help_subcommand) {
    sections.push_back("Arguments:\n" + std::string(kTab) + std::string(kHelpArgs) +
                       std::string(kTab) + std::string(kHelpArgsHelp));
  }
  if (!lv.args.empty()) sections.push_back("Options:\n" + option_lines(lv));
  if (!sections.empty()) out += "\n\n" + join(sections, "\n\n");
  // Without an about text the layout starts with a blank line, which is dropped.
  if (out.starts_with("\n")) out.erase(0, 1);
  // The text ends in exactly one newline.
  trim_end(out);
  out += "\n";
  return out;
}

// ---- usage errors ----

struct UsageError {
  std::string message;            // after "error: "
  std::vector<std::string> tips;  // each after "  tip: "
  std::optional<std::string> usage;
};

// Always exit status 2, with the text in the third field of ExitRequest and the second left empty.
// The closing hint points to '--help' where the level has that flag, to 'help' where only the
// subcommand exists, and is otherwise left out. Message "x" with one tip and a usage gives "error:
// x\n\n  tip: ...\n\nUsage: ...\n\nFor more information, try '--help'.\n".
ExitRequest render_error(const Level& lv, const UsageError& e) {
  std::string s = "error: " + e.message;
  for (size_t i = 0; i < e.tips.size(); ++i) {
    s += i == 0 ? "\n\n" : "\n";
    s += "  tip: " + e.tips[i];
  }
  if (e.usage) s += "\n\n" + *e.usage;
  if (lv.help_flag) {
    s += "\n\nFor more information, try '--help'.\n";
  } else if (lv.has_subcommands()) {
    s += "\n\nFor more information, try 'help'.\n";
  } else {
    s += "\n";
  }
  return ExitRequest{2, "", std::move(s)};
}

// Empty when the argument has no fixed values; otherwise an extra line appended to the error
// message.
std::string values_list(const Arg& a) {
  if (a.possible_values.empty()) return "";
  std::vector<std::string> names;
  for (const auto& v : a.possible_values) names.push_back(quoted_if_spaced(v));
  return "\n  [possible values: " + join(names, ", ") + "]";
}

std::string similar_subcommands_tip(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back("'" + n + "'");
  return (names.size() == 1 ? "a similar subcommand exists: " : "some similar subcommands exist: ") +
         join(quoted, ", ");
}

ExitRequest unrecognized_subcommand(const Level& lv, const std::string& name) {
  UsageError e{"unrecognized subcommand '" + name + "'", {}, usage_line(lv)};
  const auto names = similar(name, subcommand_names(lv));
  if (!names.empty()) e.tips.push_back(similar_subcommands_tip(names));
  return render_error(lv, e);
}

// Parses one command level from args[pos]; a subcommand's level takes over the rest.
class LevelParser {
 public:
  // The parser keeps references to lv and args, so both must outlive it; pos is the first word
  // this level reads.
  LevelParser(const Level& lv, const std::vector<std::string>& args, size_t pos)
      : lv_(lv), args_(args), pos_(pos) {}

  std::variant<Matches, ExitRequest> run() {
    bool awaiting_value = false;  // the pending option still needs its value
    bool trailing = false;        // after "--"
    std::optional<Level> sub;
    size_t sub_pos = 0;
    for (size_t i = pos_; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (!trailing) {
        // A word right after a value-taking option is its value, even if it names a
        // subcommand.
        if (!awaiting_value && text::is_valid_utf8(a)) {
          // A subcommand name ends this level's loop: every later word, options included, is
          // parsed by the subcommand's own parser.
          if (auto s = find_subcommand(lv_, a)) {
            // "help" answers at once with help text, without settling an option that is still
            // pending.
            if (s->is_help_subcommand) return help_subcommand(i + 1);
            sub = std::move(s);
            sub_pos = i + 1;
            break;
          }
        }
        if (a == "--") {
          trailing = true;
          continue;
        }
        if (a.starts_with("--")) {
          if (auto exit = parse_long(std::string_view(a).substr(2), i, awaiting_value)) {
            return std::move(*exit);
          }
          continue;
        }
        if (a.size() > 1 && a[0] == '-') {
          if (auto exit = parse_short(std::string_view(a).substr(1), awaiting_value)) {
            return std::move(*exit);
          }
          continue;
        }
        // Only a plain word reaches here as an awaited value; "-5" after an option is parsed as a
        // short cluster instead, and "--" as the end of options.
        if (awaiting_value) {
          pending_->values.push_back(a);
          awaiting_value = false;
          continue;
        }
      }
      (void)resolve_pending();
      // Reached for a plain word that nothing waits for, or for any word after "--"; a pending
      // option is settled first, but its error is dropped, so the message names this word.
      return positional_error(a, trailing);
    }

    Matches m;
    if (sub) {
      // The subcommand is parsed before this level's last option is settled, so its help, version
      // or error takes precedence; this level's remaining errors only show once the subcommand
      // parsed cleanly.
      auto r = LevelParser(*sub, args_, sub_pos).run();
      if (auto* exit = std::get_if<ExitRequest>(&r)) return std::move(*exit);
      MatchesAccess::set_subcommand(m, sub->name, std::get<Matches>(std::move(r)));
    }
    // Settles an option whose value came last or never came: "--config" as the final word fails
    // here with "a value is required".
    if (auto exit = resolve_pending()) return std::move(*exit);
    // Entries follow declaration order, not command-line order; help and version never appear, and
    // an unused option with a default is added with given set to false.
    for (size_t idx = 0; idx < lv_.args.size(); ++idx) {
      const LevelArg& a = lv_.args[idx];
      if (a.action != Action::Set && a.action != Action::SetTrue) continue;
      if (const std::string* v = matched_value(idx)) {
        MatchesAccess::add(m, a.spec.id, *v, true);
      } else if (a.action == Action::Set && a.spec.default_value) {
        MatchesAccess::add(m, a.spec.id, *a.spec.default_value, false);
      }
    }
    return m;
  }

 private:
  // One option waiting on its value; values holds at most the one word pushed in run.
  struct Pending {
    size_t arg;
    std::vector<std::string> values;
  };

  std::optional<size_t> find_long(std::string_view name) const {
    for (size_t i = 0; i < lv_.args.size(); ++i) {
      if (!lv_.args[i].spec.long_name.empty() && lv_.args[i].spec.long_name == name) return i;
    }
    return std::nullopt;
  }

  std::optional<size_t> find_short(char32_t c) const {
    for (size_t i = 0; i < lv_.args.size(); ++i) {
      const char s = lv_.args[i].spec.short_name;
      // Compares the code point with the byte value of short_name, so only a one-byte short name
      // can match.
      if (s != 0 && static_cast<char32_t>(static_cast<unsigned char>(s)) == c) return i;
    }
    return std::nullopt;
  }

  const std::string* matched_value(size_t idx) const {
    for (const auto& [arg, value] : matched_) {
      if (arg == idx) return &value;
    }
    return nullptr;
  }

  // Argument indices in the order they were settled, for the usage lines of errors.
  std::vector<size_t> used() const {
    std::vector<size_t> out;
    for (const auto& entry : matched_) out.push_back(entry.first);
    return out;
  }

  ExitRequest error(UsageError e) const { return render_error(lv_, e); }

  // Records one occurrence of an argument with its values. A pending option is settled first,
  // so an option left without its value fails as soon as the next known argument comes.
  std::optional<ExitRequest> react(size_t idx, std::vector<std::string> values) {
    // Settling the pending option first keeps command-line order: in "--config -v", --config fails
    // before -v is recorded. resolve_pending clears pending_ before calling react, so this
    // recursion goes at most one level deep.
    if (auto exit = resolve_pending()) return exit;
    const LevelArg& a = lv_.args[idx];
    switch (a.action) {
      // Help and version end the parse as soon as they are settled, with exit status 0 and the
      // text in the second field; later words are not examined.
      case Action::Help:
        return ExitRequest{0, render_help(lv_), ""};
      case Action::Version:
        return ExitRequest{0, lv_.name + " " + lv_.version + "\n", ""};
      case Action::SetTrue:
        if (matched_value(idx) != nullptr) return conflict(a);
        // Flags are stored with the value "true"; a second occurrence is refused.
        matched_.emplace_back(idx, "true");
        return std::nullopt;
      case Action::Set:
        break;
    }
    // Checks run in this order: missing value, repeated use, UTF-8, then the list of possible
    // values.
    if (values.empty()) {
      return error({"a value is required for '" + arg_display(a) + "' but none was supplied" +
                        values_list(a.spec),
                    {},
                    std::nullopt});
    }
    if (matched_value(idx) != nullptr) return conflict(a);
    std::string& v = values.front();
    // Bytes that are not UTF-8 are allowed only when the argument sets allow_non_utf8 and has no
    // fixed value list.
    const bool text_only = !a.spec.allow_non_utf8 || !a.spec.possible_values.empty();
    if (text_only && !text::is_valid_utf8(v)) {
      return error({"invalid UTF-8 was detected in one or more arguments", {}, usage_line(lv_)});
    }
    const auto& allowed = a.spec.possible_values;
    // Exact byte comparison; the tip names the single most similar allowed value.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
      UsageError e{"invalid value '" + v + "' for '" + arg_display(a) + "'" + values_list(a.spec),
                   {},
                   std::nullopt};
      auto best = similar(v, allowed);
      if (!best.empty()) e.tips.push_back("a similar value exists: '" + best.back() + "'");
      return error(std::move(e));
    }
    matched_.emplace_back(idx, std::move(v));
    return std::nullopt;
  }

  std::optional<ExitRequest> resolve_pending() {
    // Returns nullopt when nothing waits; otherwise the option is settled with whatever value
    // arrived, or with none.
    if (!pending_) return std::nullopt;
    Pending p = std::move(*pending_);
    pending_.reset();
    return react(p.arg, std::move(p.values));
  }

  ExitRequest conflict(const LevelArg& a) const {
    return error(
        {"the argument '" + arg_display(a) + "' cannot be used multiple times", {}, usage_line(lv_)});
  }

  // An option's value given in the same argument, or the start of a wait for the next one.
  std::optional<ExitRequest> option_value(size_t idx, std::optional<std::string> attached,
                                          bool& awaiting_value) {
    // An attached value, even the empty one from "--config=", is used at once; otherwise the
    // option waits for the next word.
    if (attached) return react(idx, {std::move(*attached)});
    if (auto exit = resolve_pending()) return exit;
    pending_ = Pending{idx, {}};
    awaiting_value = true;
    return std::nullopt;
  }

  std::optional<ExitRequest> parse_long(std::string_view body, size_t i, bool& awaiting_value) {
    // Splits at the first "=" only: "--config=a=b" gives name "config" and value "a=b".
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
    if (!text::is_valid_utf8(name)) return unknown_long(text::utf8_lossy(name), i);
    const auto idx = find_long(name);
    if (!idx) return unknown_long(std::string(name), i);
    // A known option stops any wait, so an option still waiting for its value fails when it is
    // settled.
    awaiting_value = false;
    if (takes_value(lv_.args[*idx])) return option_value(*idx, std::move(value), awaiting_value);
    // A flag given with "=value" is refused; the usage line lists the arguments settled so far
    // plus this flag.
    if (value) {
      // The usage names what was settled so far; a pending option is not counted yet.
      std::vector<size_t> shown = used();
      shown.push_back(*idx);
      (void)resolve_pending();
      return error({"unexpected value '" + text::utf8_lossy(*value) + "' for '" +
                        arg_display(lv_.args[*idx]) + "' found; no more were expected",
                    {},
                    usage_line(lv_, shown)});
    }
    return react(*idx, {});
  }

  std::optional<ExitRequest> parse_short(std::string_view body, bool& awaiting_value) {
    size_t k = 0;
    // Walks a cluster one code point at a time. With -v a flag and -c an option, "-vcfoo",
    // "-vc=foo" and "-vc foo" all set v and give c the value "foo".
    while (k < body.size()) {
      const size_t len = utf8_sequence_length(body, k);
      // Ill-formed bytes end the cluster with an error that shows the rest of it through
      // utf8_lossy.
      if (len == 0) return unknown_short("-" + text::utf8_lossy(body.substr(k)));
      size_t pos = k;
      const char32_t c = text::next_code_point(body, pos);
      const auto idx = find_short(c);
      if (!idx) return unknown_short("-" + std::string(body.substr(k, len)));
      awaiting_value = false;
      if (!takes_value(lv_.args[*idx])) {
        if (auto exit = react(*idx, {})) return exit;
        k += len;
        continue;
      }
      std::string_view rest = body.substr(k + len);
      if (rest.empty()) return option_value(*idx, std::nullopt, awaiting_value);
      // Only one "=" is stripped: "-c==x" gives the value "=x".
      if (rest.front() == '=') rest.remove_prefix(1);
      return option_value(*idx, std::string(rest), awaiting_value);
    }
    return std::nullopt;
  }

  ExitRequest unknown_short(const std::string& shown) {
    (void)resolve_pending();
    return error({"unexpected argument '" + shown + "' found", {}, usage_line(lv_)});
  }

  ExitRequest unknown_long(const std::string& name, size_t i) {
    (void)resolve_pending();
    UsageError e{"unexpected argument '--" + name + "' found", {}, std::nullopt};
    std::vector<size_t> shown = used();
    std::vector<std::string> longs;
    std::vector<size_t> long_args;
    for (size_t idx = 0; idx < lv_.args.size(); ++idx) {
      if (lv_.args[idx].spec.long_name.empty()) continue;
      longs.push_back(lv_.args[idx].spec.long_name);
      long_args.push_back(idx);
    }
    // The level's own long names, help and version included, are tried first, and the best match
    // is also added to the usage line; only without such a match is a subcommand's flag looked
    // for.
    const auto own = similar(name, longs);
    if (!own.empty()) {
      const auto at = std::find(longs.begin(), longs.end(), own.back()) - longs.begin();
      shown.push_back(long_args[static_cast<size_t>(at)]);
      e.tips.push_back("a similar argument exists: '--" + own.back() + "'");
    } else if (auto tip = subcommand_flag_tip(name, i)) {
      e.tips.push_back(*tip);
    }
    e.usage = usage_line(lv_, shown);
    return error(std::move(e));
  }

  // A long flag of a subcommand named later on the command line ("'run --help' exists").
  std::optional<std::string> subcommand_flag_tip(const std::string& name, size_t i) const {
    std::optional<std::pair<size_t, std::string>> best;
    for (const Command* s : lv_.subcommands) {
      // Built without a program name, since only its long names are needed.
      const Level sub = make_level(*s, std::nullopt);
      std::vector<std::string> longs;
      for (const auto& a : sub.args) {
        if (!a.spec.long_name.empty()) longs.push_back(a.spec.long_name);
      }
      const auto candidates = similar(name, longs);
      if (candidates.empty()) continue;
      // Only subcommand names after the unknown flag count, and the one named earliest wins:
      // "--verbos run" suggests "'run --verbose' exists" when run declares --verbose.
      const auto at = std::find(args_.begin() + static_cast<std::ptrdiff_t>(i) + 1, args_.end(),
                                s->name);
      if (at == args_.end()) continue;
      const auto position = static_cast<size_t>(at - args_.begin());
      if (!best || position < best->first) {
        best.emplace(position, "'" + s->name + " --" + candidates.back() + "' exists");
      }
    }
    if (!best) return std::nullopt;
    return best->second;
  }

  ExitRequest positional_error(const std::string& a, bool trailing) const {
    const std::string shown = text::utf8_lossy(a);
    // After "--", a word naming a subcommand gets a tip to drop the "--"; otherwise a level with
    // subcommands treats the word as a mistyped subcommand and suggests similar names.
    if (trailing && text::is_valid_utf8(a) && find_subcommand(lv_, a)) {
      return error({"unexpected argument '" + shown + "' found",
                    {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"},
                    usage_line(lv_)});
    }
    if (lv_.has_subcommands()) return unrecognized_subcommand(lv_, shown);
    return error({"unexpected argument '" + shown + "' found", {}, usage_line(lv_)});
  }

  // "help [COMMAND]...": the help of the named subcommand, or of this command.
  ExitRequest help_subcommand(size_t from) const {
    // Walks "help a b" down the tree: each word must name a subcommand of the level reached so
    // far, and the help of the last one is returned; "help" alone gives this level's help.
    Level target = lv_;
    for (size_t j = from; j < args_.size(); ++j) {
      std::optional<Level> next;
      if (text::is_valid_utf8(args_[j])) next = find_subcommand(target, args_[j]);
      if (!next) return unrecognized_subcommand(target, text::utf8_lossy(args_[j]));
      target = std::move(*next);
    }
    return ExitRequest{0, render_help(target), ""};
  }

  const Level& lv_;
  const std::vector<std::string>& args_;
  size_t pos_;
  std::vector<std::pair<size_t, std::string>> matched_;  // settled arguments, first use first
  std::optional<Pending> pending_;                       // option whose value may follow
};

// The final component of the program path, as shown in usage lines.
std::optional<std::string> program_name(std::string_view path) {
#ifdef _WIN32
  // Backslashes also separate components on Windows.
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  std::optional<std::string_view> last;
  size_t start = 0;
  // Using <= lets the text after the last separator, or an empty path, be looked at once. Empty
  // parts and "." are skipped, so "/usr/bin/velloc" gives "velloc", "bin/" gives "bin" and "./"
  // gives nullopt.
  while (start <= path.size()) {
    size_t end = path.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // A last part of "..", or one that is not valid UTF-8, gives no program name, and usage lines
  // then use the command's own name.
  if (!last || *last == ".." || !text::is_valid_utf8(*last)) return std::nullopt;
#ifdef _WIN32
  // A bare drive ("C:") is a prefix, not a file name.
  if (last->size() == 2 && (*last)[1] == ':' && last->data() == path.data()) return std::nullopt;
#endif
  return std::string(*last);
}

}  // namespace

std::variant<Matches, ExitRequest> parse(const Command& command,
                                         const std::vector<std::string>& args) {
  std::optional<std::string> bin;
  if (!args.empty()) bin = program_name(args.front());
  const Level top = make_level(command, std::move(bin));
  // args.front() is taken as the program path, so parsing starts at index 1; with no words at all
  // there is no program name and parsing starts at 0.
  return LevelParser(top, args, args.empty() ? 0 : 1).run();
}

std::string help_text(const Command& command, std::string_view program) {
  // The given program name appears in usage lines as it is, not reduced to its final component.
  return render_help(make_level(command, std::string(program)));
}

}  // namespace velloc::cli
