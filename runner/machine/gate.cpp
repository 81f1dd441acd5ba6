#include "runner/machine/gate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/home.h"
#include "base/utf8.h"
#include "runner/config/access.h"
#include "runner/config/home.h"
#include "runner/config/shared_helpers.h"
#include "runner/machine/sandbox.h"

namespace runner::machine::approvals {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 39> kAlwaysReadOnly = {
    "ls",     "pwd",     "cat",      "head",   "tail",     "wc",       "stat",     "du",     "df",
    "grep",   "egrep",   "fgrep",    "which",  "whereis",  "whoami",   "id",       "uname",  "sw_vers",
    "mdfind", "mdls",    "cut",      "tr",     "echo",     "printf",   "basename", "dirname", "realpath",
    "readlink", "ps",    "uptime",   "md5",      "shasum",   "sha256sum", "md5sum", "diff",
    "cmp",    "nl",      "column",   "true"};

constexpr std::array<std::string_view, 9> kFindWrites = {"-exec",    "-execdir", "-ok",      "-okdir", "-delete",
                                                         "-fprint",  "-fprint0", "-fprintf", "-fls"};

// Hub path checks one command may cost; past this it simply is not read-only.
constexpr std::size_t kMaxPathChecks = 512;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool any_of_words(std::span<const std::string> args, auto pred) { return std::any_of(args.begin(), args.end(), pred); }

// Whether `word` ("--name" or "--name=value") stands for the long option
// `option` (given with its dashes) the way GNU getopt reads it: any start of
// the name abbreviates it, and a longer spelling counts too. A name that is
// exactly one of `others` (another option of the command) is that one instead.
bool long_option(std::string_view word, std::string_view option, std::initializer_list<std::string_view> others = {}) {
  if (!starts_with(word, "--")) return false;
  std::string_view name = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                    : word.find('=') - 2);
  if (name.empty()) return false;
  if (std::find(others.begin(), others.end(), name) != others.end()) return false;
  std::string_view full = option.substr(2);
  return starts_with(full, name) || starts_with(name, full);
}

bool any_long_option(std::span<const std::string> args, std::string_view option,
                     std::initializer_list<std::string_view> others = {}) {
  return any_of_words(args, [&](const std::string& a) { return long_option(a, option, others); });
}

// `ps` prints other processes' environments with `e` (BSD form), and other
// builds with `-e` / `-E`; any option word carrying the letter may do it.
bool ps_read_only(std::span<const std::string> args) {
  return !any_of_words(args, [](const std::string& a) {
    if (starts_with(a, "--")) return false;
    return a.find('e') != std::string::npos || a.find('E') != std::string::npos;
  });
}

// jq reads modules from a library path (`-L`, `import`, `include`), whole
// files by option (`--rawfile`, `--slurpfile`, `-f`) and the environment (`env`, `$ENV`).
bool jq_read_only(std::span<const std::string> args) {
  return !any_of_words(args, [](const std::string& a) {
    if (starts_with(a, "-L") || long_option(a, "--library-path") || long_option(a, "--rawfile") ||
        long_option(a, "--slurpfile", {"slurp"}) || a == "-f" || long_option(a, "--from-file"))
      return true;
    if (starts_with(a, "-") && !starts_with(a, "--") && a.find('f') != std::string::npos &&
        a.find('L') == std::string::npos && a.size() <= 8)
      return true;
    return a.find("import") != std::string::npos || a.find("include") != std::string::npos ||
           a.find("env") != std::string::npos || a.find("ENV") != std::string::npos ||
           a.find("input_filename") != std::string::npos || a.find("modulemeta") != std::string::npos;
  });
}

bool git_read_only(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i] == "-C") {
      i += 2;
    } else if (args[i] == "--no-pager") {
      ++i;
    } else {
      break;
    }
  }
  if (i >= args.size()) return false;
  const std::string& sub = args[i];
  if (starts_with(sub, "-")) return false;
  auto rest = args.subspan(i + 1);
  if (any_of_words(rest, [](const std::string& a) {
        return long_option(a, "--output") || long_option(a, "--ext-diff") || long_option(a, "--exec") ||
               long_option(a, "--upload-pack");
      }))
    return false;
  static constexpr std::array<std::string_view, 9> kQueries = {"log",     "show",     "diff",     "blame",    "status",
                                                               "ls-files", "shortlog", "describe", "rev-parse"};
  if (std::find(kQueries.begin(), kQueries.end(), sub) != kQueries.end()) return true;
  if (sub == "tag") return config::args_have_list_flag(rest);
  if (sub == "remote") return config::args_have_verbose_flag(rest);
  if (sub == "branch") return config::git_branch_args_are_listing(rest);
  return false;
}

Gate refusal(const std::string& tool, const std::string& word) {
  return Gate::refused(
      fmt::format("`{}` needs a link with more access than `{}` (tavik connect \u2026 --access)", tool, word));
}

bool is_start(const json& arguments) {
  const json* action = arguments.is_object() && arguments.contains("action") ? &arguments["action"] : nullptr;
  return !action || !action->is_string() || action->get<std::string>() == "start";
}

// The stages of an `exec` start, with whether a shell reads them.
struct Parsed {
  std::vector<Stage> stages;
  bool shell = false;
};

std::optional<Parsed> parse_exec(const json& args) {
  if (!args.is_object() || args.empty()) return std::nullopt;
  if (auto env = args.find("env"); env != args.end() && env->is_object() && !env->empty()) return std::nullopt;
  // Input the command is fed can name files or be written out by it (`uniq - FILE`).
  if (args.contains("stdin")) return std::nullopt;
  // Each new app name builds a launcher in the runner home.
  if (args.contains("app_name")) return std::nullopt;
  Parsed out;
  auto command = args.find("command");
  if (command != args.end() && command->is_string()) {
    if (args.contains("argv")) return std::nullopt;
    auto stages = split_command(command->get_ref<const std::string&>());
    if (!stages) return std::nullopt;
    out.stages = std::move(*stages);
    out.shell = true;
    return out;
  }
  auto argv = args.find("argv");
  if (argv == args.end() || !argv->is_array()) return std::nullopt;
  Stage stage;
  for (const auto& w : *argv) {
    if (!w.is_string()) return std::nullopt;
    stage.push_back(Word{w.get<std::string>()});
  }
  out.stages.push_back(std::move(stage));
  return out;
}

// Commands that read whole trees: grep with a recursive option, rg (recursive
// by default), diff -r; some of them also follow the links they meet.
enum class Tree { No, Yes, FollowsLinks };

Tree reads_trees(const Stage& stage) {
  const std::string& cmd = stage[0].text;
  bool grep = cmd == "grep" || cmd == "egrep" || cmd == "fgrep";
  if (!grep && cmd != "diff" && cmd != "rg") return Tree::No;
  Tree out = cmd == "rg" ? Tree::Yes : Tree::No;
  for (std::size_t i = 1; i < stage.size(); ++i) {
    const std::string& w = stage[i].text;
    bool short_opt = starts_with(w, "-") && !starts_with(w, "--");
    if (cmd == "rg") {
      if (w == "--follow" || (short_opt && w.find('L') != std::string::npos)) return Tree::FollowsLinks;
      continue;
    }
    if (grep && (long_option(w, "--dereference-recursive") || (short_opt && w.find('R') != std::string::npos)))
      return Tree::FollowsLinks;
    // grep takes any start of "recurse" for the action too.
    auto recurse = [](std::string_view action) { return !action.empty() && starts_with("recurse", action); };
    bool directories = grep && long_option(w, "--directories") && w.find('=') != std::string::npos &&
                       recurse(std::string_view(w).substr(w.find('=') + 1));
    if (long_option(w, "--recursive") || directories || (short_opt && w.find('r') != std::string::npos))
      out = Tree::Yes;
    if (grep && w == "-d" && i + 1 < stage.size() && recurse(stage[i + 1].text)) out = Tree::Yes;
  }
  return out;
}

// For a hub: the working directory and every word that may name a file pass
// the hub path rule. Relative words count from the working directory; option
// words are tried at their value after "=" and, for short options, at every
// place a value may be glued on ("-f.tavik/x", "-rf.tavik/x"). A command that
// reads whole trees must not start above a secret place either.
bool hub_paths_ok(const json& args, const Parsed& parsed, const config::Origin& origin) {
  const auto protected_places = places::Places::current();
  fs::path cwd;
  if (auto c = args.find("cwd"); c != args.end()) {
    if (!c->is_string()) return false;
    auto r = resolve(c->get_ref<const std::string&>());
    if (!r) return false;
    cwd = *r;
  } else {
    auto home = base::user_home();
    if (!home) return false;
    cwd = *home;
  }
  if (!check_hub_path(origin, cwd, "exec", protected_places)) return false;
  std::size_t checks = 0;
  bool tree = false;
  auto ok = [&](std::string_view cand, bool expand_home) {
    if (cand.empty()) return true;
    if (++checks > kMaxPathChecks) return false;
    fs::path p;
    if (expand_home && starts_with(cand, "~/")) {
      auto r = resolve(cand);
      if (!r) return false;
      p = *r;
    } else if (cand.front() == '/') {
      p = fs::path(cand);
    } else {
      p = cwd / fs::path(cand);
    }
    if (!check_hub_path(origin, p, "exec", protected_places)) return false;
    if (tree && protected_places.of_tree(p).kind == places::Kind::Secret) return false;
    return true;
  };
  for (const auto& stage : parsed.stages) {
    Tree kind = reads_trees(stage);
    // A link met deep in a tree may lead anywhere, the runner home included.
    if (kind == Tree::FollowsLinks) return false;
    tree = kind == Tree::Yes;
    // Which words name the trees is not told apart from patterns here, and
    // with none named they read the working directory: it counts as one.
    if (tree && !ok(".", false)) return false;
    for (std::size_t i = 1; i < stage.size(); ++i) {
      const std::string& w = stage[i].text;
      if (!ok(w, parsed.shell && stage[i].home_tilde)) return false;
      if (!starts_with(w, "-")) continue;
      if (auto eq = w.find('='); eq != std::string::npos && !ok(std::string_view(w).substr(eq + 1), parsed.shell))
        return false;
      if (starts_with(w, "--")) continue;
      for (std::size_t k = 2; k < w.size(); ++k)
        if (!ok(std::string_view(w).substr(k), false)) return false;
    }
  }
  return true;
}

// ---- titles ----

bool hidden_char(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// The text as units the person can see: one per character, escapes for the
// characters that would hide or reorder text, "\\" for a backslash so an
// escape is never ambiguous.
std::vector<std::string> visible_units(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto cp = base::utf8::decode_at(s, pos);
    if (!cp) {
      out.push_back(fmt::format("\\x{:02x}", static_cast<unsigned char>(s[pos])));
      ++pos;
      continue;
    }
    if (*cp == '\\') {
      out.emplace_back("\\\\");
    } else if (*cp == '\n') {
      out.emplace_back("\\n");
    } else if (*cp == '\r') {
      out.emplace_back("\\r");
    } else if (*cp == '\t') {
      out.emplace_back("\\t");
    } else if (hidden_char(*cp)) {
      out.push_back(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp)));
    } else {
      out.emplace_back(s.substr(start, pos - start));
    }
  }
  return out;
}

// At most `limit` units; a longer text keeps its head and tail around "…".
// Only the ends are looked at, whatever the text's length.
std::string shown(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t window = 4 * (limit + 1);  // bytes that hold at least limit + 1 characters
  if (s.size() <= window) {
    auto units = visible_units(s);
    if (units.size() <= limit) {
      for (const auto& u : units) out += u;
      return out;
    }
  }
  std::size_t head = (limit - 1) * 2 / 3;
  std::size_t tail = limit - 1 - head;
  auto first = visible_units(s.substr(0, std::min(s.size(), window)));
  for (std::size_t i = 0; i < head; ++i) out += first[i];
  out += "\u2026";
  std::size_t from = s.size() > 4 * tail ? s.size() - 4 * tail : 0;
  while (from > 0 && from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  auto last = visible_units(s.substr(from));
  for (std::size_t i = last.size() > tail ? last.size() - tail : 0; i < last.size(); ++i) out += last[i];
  return out;
}

std::string string_member(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* member_of(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An argv word as a shell would need it to mean the same: quoted when it holds
// anything but plain characters, so word boundaries stay visible.
std::string argv_word(const std::string& w) {
  bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,+@%^", c) != nullptr ||
           static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain) return w;
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string exec_title(const json& args) {
  std::string cmd;
  if (const json* c = member_of(args, "command"); c && c->is_string()) {
    cmd = c->get<std::string>();
  } else if (const json* a = member_of(args, "argv"); a && a->is_array()) {
    bool first = true;
    for (const auto& w : *a) {
      if (!w.is_string()) continue;
      if (!first) cmd += ' ';
      cmd += argv_word(w.get<std::string>());
      first = false;
    }
  }
  std::string out = "Run: " + shown(cmd, 300);
  if (const json* cwd = member_of(args, "cwd"); cwd && cwd->is_string())
    out += " (in " + shown(cwd->get<std::string>(), 120) + ")";
  if (const json* env = member_of(args, "env"); env && env->is_object() && !env->empty()) {
    std::string keys;
    for (const auto& [k, v] : env->items()) {
      if (!keys.empty()) keys += ", ";
      keys += k;
    }
    out += " with env " + shown(keys, 120);
  }
  if (const json* in = member_of(args, "stdin"); in && in->is_string() && !in->get_ref<const std::string&>().empty())
    out += " with stdin " + shown(in->get<std::string>(), 120);
  if (const json* app = member_of(args, "app_name"); app && app->is_string())
    out += " as app " + shown(app->get<std::string>(), 120);
  return out;
}

std::string write_title(const json& args) {
  std::string out = "Write " + shown(string_member(args, "path"), 200);
  if (const json* c = member_of(args, "content"); c && c->is_string()) {
    return out + fmt::format(" ({} bytes)", c->get_ref<const std::string&>().size());
  }
  if (const json* b = member_of(args, "content_base64"); b && b->is_string()) {
    if (auto bytes = base::base64::decode(b->get_ref<const std::string&>()); bytes.ok())
      return out + fmt::format(" ({} bytes)", bytes->size());
  }
  if (const json* opts = member_of(args, "_tavik")) {
    if (const json* dl = member_of(*opts, "file_download")) {
      if (const json* url = member_of(*dl, "url"); url && url->is_string())
        out += " downloaded from " + shown(url->get<std::string>(), 200);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<Stage>> split_command(std::string_view s) {
  std::vector<Stage> stages(1);
  Word cur;
  bool in_word = false;
  bool redirect = false;
  auto end_word = [&]() {
    if (!in_word) return true;
    if (redirect) {
      if (cur.text != "2>&1" && cur.text != "2>/dev/null") return false;
    } else {
      stages.back().push_back(std::move(cur));
    }
    cur = Word{};
    in_word = false;
    redirect = false;
    return true;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      if (!end_word()) return std::nullopt;
    } else if (c == '\'') {
      std::size_t j = s.find('\'', i + 1);
      if (j == std::string_view::npos) return std::nullopt;
      cur.text.append(s.substr(i + 1, j - i - 1));
      in_word = true;
      i = j;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        char d = s[j];
        if (d == '!' || d == '$' || d == '\\' || d == '`') return std::nullopt;
      }
      if (j >= s.size()) return std::nullopt;
      cur.text.append(s.substr(i + 1, j - i - 1));
      in_word = true;
      i = j;
    } else if (c == '&' || c == '>') {
      cur.text.push_back(c);
      in_word = true;
      redirect = true;
    } else if (c == '|') {
      if (!end_word() || stages.back().empty()) return std::nullopt;
      if (i + 1 < s.size() && s[i + 1] == '|') return std::nullopt;
      stages.emplace_back();
    } else if (c == '#' && !in_word) {
      return std::nullopt;
    } else if (c == '\0' || std::strchr("\n\r!$();<\\`{}", c) != nullptr) {
      return std::nullopt;
    } else {
      if (c == '*' || c == '?' || c == '[') cur.glob = true;
      if (c == '~') {
        bool slash = i + 1 < s.size() && s[i + 1] == '/';
        if (!slash) {
          cur.bare_tilde = true;
        } else if (!in_word) {
          cur.home_tilde = true;
        }
      }
      cur.text.push_back(c);
      in_word = true;
    }
  }
  if (!end_word() || stages.back().empty()) return std::nullopt;
  return stages;
}

bool stage_read_only(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& cmd = words[0];
  std::span<const std::string> args(words.begin() + 1, words.end());
  // Names read from a file or from the input are names nobody has looked at.
  if (any_of_words(args, [](const std::string& a) {
        return a == "-" || long_option(a, "--files0-from", {"file"}) || long_option(a, "--files-from", {"file"}) ||
               long_option(a, "--exclude-from", {"exclude", "exclude-dir"}) || starts_with(a, "-files0-from") ||
               a.ends_with("=-");
      }))
    return false;
  if (cmd == "jq") return jq_read_only(args);
  if (std::find(kAlwaysReadOnly.begin(), kAlwaysReadOnly.end(), cmd) != kAlwaysReadOnly.end())
    return cmd != "ps" || ps_read_only(args);
  if (cmd == "file")
    return !any_long_option(args, "--compile", {"compress"}) &&
           !any_of_words(args, [](const std::string& a) { return a == "-C"; });
  if (cmd == "rg") return !any_of_words(args, [](const std::string& a) { return starts_with(a, "--pre"); });
  if (cmd == "find") {
    return !any_of_words(args, [](const std::string& a) {
      return std::any_of(kFindWrites.begin(), kFindWrites.end(), [&](std::string_view opt) {
        return a == opt || (starts_with(a, opt) && a.size() > opt.size() && a[opt.size()] == '=');
      });
    });
  }
  if (cmd == "tree") return !any_of_words(args, [](const std::string& a) { return a == "-o"; });
  if (cmd == "sort") {
    return !any_of_words(args, [](const std::string& a) {
      if (long_option(a, "--output") || long_option(a, "--compress-program", {"check"}) ||
          long_option(a, "--random-source", {"random-sort"}) || long_option(a, "--temporary-directory"))
        return true;
      return starts_with(a, "-") && !starts_with(a, "--") && a.find('o') != std::string::npos;
    });
  }
  if (cmd == "uniq") {
    // A second operand is the file it writes; "-" and every word after "--" are operands.
    std::size_t operands = 0;
    bool options = true;
    for (const auto& a : args) {
      if (options && a == "--") {
        options = false;
      } else if (!options || a.empty() || a == "-" || a.front() != '-') {
        ++operands;
      }
    }
    return operands < 2;
  }
  if (cmd == "date") {
    return std::all_of(args.begin(), args.end(), [](const std::string& a) {
      return starts_with(a, "+") || a == "-u" || a == "-R" || a == "-r";
    });
  }
  if (cmd == "hostname") return args.empty();
  if (cmd == "git") return git_read_only(args);
  return false;
}

bool read_only_command(const json& arguments, const config::Origin& origin) {
  auto parsed = parse_exec(arguments);
  if (!parsed) return false;
  for (const auto& stage : parsed->stages) {
    if (stage.empty()) return false;
    std::vector<std::string> words;
    words.reserve(stage.size());
    for (const auto& w : stage) {
      // The shell would expand these into names nobody has looked at.
      if (w.glob || w.bare_tilde) return false;
      words.push_back(w.text);
    }
    if (!stage_read_only(words)) return false;
  }
  return origin.is_local() || hub_paths_ok(arguments, *parsed, origin);
}

Gate gate(const config::Config& cfg, const config::Origin& origin, const std::string& tool, const json& arguments,
          bool approvals) {
  using config::Access;
  if (origin.is_local()) return Gate::direct();
  std::string word = config::link_access_word(cfg, origin);
  // A word outside the four grants what "read_only" grants.
  Access level = config::link_access(cfg, origin);
  bool exec = tool == "exec";
  bool start = exec && is_start(arguments);
  bool file_tool = tool == "write" || tool == "edit";
  std::optional<fs::path> path;
  if (file_tool || tool == "read") {
    if (auto p = resolve(string_member(arguments, "path")); p.ok()) path = std::move(*p);
  }
  // A secret is refused before anyone is asked: approving it would not help.
  if (path) {
    if (auto r = check_hub_path(origin, *path, tool); !r) return Gate::refused(r.error().message());
  }
  if (level == Access::Full) return Gate::direct();
  if (tool == "read") return Gate::direct();
  if (level == Access::ReadOnly) return refusal(tool, word);
  // A file run at the next login would make "edit" equal "full" one login later.
  bool login_time = file_tool && path && login_time_write_held(cfg, origin, *path);
  if (level == Access::Edit && file_tool && !login_time) return Gate::direct();
  if (!approvals) {
    if (login_time) return Gate::refused(check_hub_write(cfg, origin, *path, tool).error().message());
    return refusal(tool, word);
  }
  if (exec && !start) return Gate::direct();
  // The read-only test is a guess: what it lets through runs confined, and
  // where no sandbox can be made the person decides.
  if (start && read_only_command(arguments, origin)) {
    if (sandbox::available()) return Gate::sandboxed();
    return Gate::needs_approval(title(tool, arguments));
  }
  if (login_time) {
    // As strong as a command: a session grant of plain writes does not cover it.
    Gate g = Gate::needs_approval(title(tool, arguments));
    g.grant = "exec";
    return g;
  }
  if (file_tool || exec) return Gate::needs_approval(title(tool, arguments));
  return refusal(tool, word);
}

std::string title(const std::string& tool, const json& arguments) {
  if (tool == "edit") return "Edit " + shown(string_member(arguments, "path"), 200);
  if (tool == "write") return write_title(arguments);
  if (tool == "exec") return exec_title(arguments);
  return tool;
}

}  // namespace runner::machine::approvals
