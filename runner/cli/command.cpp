/*
 * Turns the words of a command line into one typed command record. A static table holds a row per
 * command, and that row serves twice: its arguments are declared to the CLI11 parser, and its
 * build function later reads the parsed values back. `parse` drives this: it picks which rows to
 * declare, lets `command` and `Cli::define` build the parser, runs it, then hands the result to
 * `Cli::from_matches`, which finds the row again by name. The string ids tie the two halves
 * together, so an id read in a build function must be declared in the same row. Nothing here
 * prints or exits; texts and exit codes go back to the caller.
 */
#include "runner/cli/command.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "base/version.h"
#include "runner/brand/brand.h"

namespace runner::cli {
namespace {

// Picks how `declare` sets up and checks an argument. It does not decide whether the argument must
// be given, which is `required` alone: kText, kOptText and kDefaulted are declared the same way.
enum class Kind { kText, kOptText, kList, kOptPath, kFlag, kU16, kU32, kU64, kDefaulted };

// The table fills these fields by position, so a new field belongs at the end, with a default, or
// the rows shift.
struct Arg {
  // Written with underscores; it is both the key build functions look up and the source of the
  // option's spelling and its placeholder in help.
  const char* id;
  Kind kind;
  bool positional = false;
  const char* short_name = nullptr;  // "-s", "-m"
  const char* help = "";
  bool required = false;
  // Null means no default. An empty string would still count as one.
  const char* default_value = nullptr;
};

// Declared ahead because a row's build function takes it, while it holds a reference to the row in
// turn.
struct Matches;

// One command: its name and help text, its arguments, and how a parse of it
// becomes its record.
struct Sub {
  const char* name;
  const char* about;
  // Positionals are filled in the order they stand here, so reordering them changes the command's
  // syntax.
  std::vector<Arg> args;
  base::Result<Cmd> (*build)(const Matches&);
  // What the arguments alone cannot declare: nested commands, exclusions, choices.
  void (*refine)(CLI::App&) = nullptr;
  // A twin of the command that help does not list.
  const char* hidden_alias = nullptr;
};

// Every text the tree takes must be valid UTF-8; paths are kept as the system gave them.
CLI::Validator utf8_text() {
  // CLI11 takes an empty result as accepted and anything else as the error text. The empty
  // description keeps the check from adding words to the help.
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return base::utf8::valid(s) ? std::string() : std::string("invalid UTF-8 was detected");
      },
      "");
}

// Decimal digits only (no sign, base prefix or exponent), at most `max`. With
// `plus` a single leading "+" is allowed, as the standard unsigned conversion does.
CLI::Validator decimal(std::uint64_t max, bool plus) {
  // With a max of 65535, "8080" passes, "65536" fails as "65536 is not in 0..=65535", and "-1" or
  // "0x10" fail on a character that is no digit.
  return CLI::Validator(
      [max, plus](std::string& s) -> std::string {
        std::string_view v = s;
        // A lone "+" is empty after this and gets the empty-string message.
        if (plus && !v.empty() && v.front() == '+') v.remove_prefix(1);
        if (v.empty()) return "cannot parse integer from empty string";
        if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return "invalid digit found in string";
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // A number too big for 64 bits comes back as an error code rather than a wrapped value, so
        // it ends in the same range message as one just over `max`.
        if (ec != std::errc() || p != v.data() + v.size() || n > max)
          return fmt::format("{} is not in 0..={}", s, max);
        return "";
      },
      "");
}

std::string upper(std::string_view id) {
  std::string out(id);
  // The cast matters: `toupper` is undefined for a negative char other than EOF. Underscores stay,
  // so "request_id" shows as REQUEST_ID.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "parent_pid" becomes "--parent-pid".
std::string long_name(std::string_view id) {
  std::string out = "--";
  for (char c : id) out.push_back(c == '_' ? '-' : c);
  return out;
}

// Must give the same spelling that `declare` registers, or a lookup finds nothing and the argument
// reads as absent.
std::string lookup_name(const Arg& a) { return a.positional ? std::string(a.id) : long_name(a.id); }

// The parsed values of one command's arguments.
struct Matches {
  // The chosen subcommand's parser, not the root. Both members are references, so a Matches must
  // not outlive the call it is made for.
  const CLI::App& app;
  const Sub& sub;

  // An unknown id is a mistake in the table, not in what the user typed, so it throws instead of
  // returning an error; `parse` has no handler around this step.
  const Arg& arg(const char* id) const {
    for (const auto& a : sub.args)
      if (std::string_view(a.id) == id) return a;
    throw std::logic_error(std::string("undeclared argument ") + id);
  }
  const CLI::Option* find(const char* id) const {
    const auto& a = arg(id);
    return app.get_option_no_throw(lookup_name(a));
  }
  // For required arguments. The parser has already refused a line without them, so the error only
  // shows if a row reads an argument this way without marking it required.
  base::Result<std::string> text(const char* id) const {
    auto* o = find(id);
    if (!o || o->results().empty())
      return base::Error(fmt::format("the following required argument was not provided: {}", id));
    return o->results().front();
  }
  // Absent and empty stay distinct: nullopt means the option was not given, while a stored empty
  // value comes back as empty text.
  Text opt_text(const char* id) const {
    auto* o = find(id);
    if (!o || o->results().empty()) return std::nullopt;
    return o->results().front();
  }
  std::string defaulted(const char* id) const {
    auto* o = find(id);
    if (!o) return arg(id).default_value ? arg(id).default_value : "";
    if (!o->results().empty()) return o->results().front();
    return o->get_default_str();
  }
  // Words in the order typed; empty when none were given, which is no error here.
  std::vector<std::string> list(const char* id) const {
    auto* o = find(id);
    return o ? o->results() : std::vector<std::string>{};
  }
  std::optional<std::filesystem::path> path(const char* id) const {
    auto t = opt_text(id);
    if (!t) return std::nullopt;
    return std::filesystem::path(*t);
  }
  bool flag(const char* id) const {
    auto* o = find(id);
    // Counts how often the flag was given, so repeating it changes nothing.
    return o && o->count() > 0;
  }
  // N must be as wide as the limit of the argument's kind (kU16 with a 16-bit type, and so on). If
  // N were narrower, a value the validator accepted would fail to convert here and read as not
  // given.
  template <class N>
  std::optional<N> number(const char* id) const {
    auto t = opt_text(id);
    if (!t) return std::nullopt;
    std::string_view v = *t;
    // `from_chars` takes no leading plus, yet the 64-bit kind lets one through: "+512" is
    // converted as "512".
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    N n{};
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
  }
};

using Built = base::Result<Cmd>;

// A command whose record is its one required session.
template <class R>
Built session_only(const Matches& m) {
  // R needs a `session` field, and its row must declare a required argument with that id.
  R r;
  BASE_ASSIGN_OR_RETURN(r.session, m.text("session"));
  return Cmd(std::move(r));
}

// What `run` and `chat` both take: the agent and the session it works in.
template <class R>
base::Result<R> agent_session(const Matches& m) {
  // Both rows must declare all six ids read here, since reading an undeclared one throws. The
  // access and effort words are passed on as typed.
  R r;
  BASE_ASSIGN_OR_RETURN(r.agent, m.text("agent"));
  r.session = m.opt_text("session");
  r.cwd = m.path("cwd");
  r.model = m.opt_text("model");
  r.effort = m.opt_text("effort");
  r.access = m.opt_text("access");
  return r;
}

// The commands in the order help lists them, one row each. Long on purpose:
// it is the command table, and each row is short.
const std::vector<Sub>& tree() {
  using K = Kind;
  // Built once, on first use, and never changed after, so pointers to its rows stay valid for the
  // life of the process.
  static const std::vector<Sub> subs = {
      {"run",
       "Send one prompt to an agent and stream the reply (creates or reuses a session)",
       {{"agent", K::kText, true, nullptr, "claude | codex", true},
        {"prompt", K::kList, true, nullptr, "Prompt text; `-` or nothing reads stdin"},
        {"session", K::kOptText, false, "-s", "Session name or id to reuse (created with this name if missing)"},
        {"cwd", K::kOptPath},
        {"model", K::kOptText, false, "-m"},
        {"effort", K::kOptText, false, nullptr, "Reasoning effort, e.g. low | medium | high"},
        {"access", K::kOptText, false, nullptr, "full | edit | ask | read_only (ask/edit prompt you for approvals)"},
        {"resume", K::kOptText, false, nullptr, "Attach to an existing native conversation id"},
        {"app_name", K::kOptText, false, nullptr,
         "Run the agent for this product: its processes carry that name instead of tavik"},
        {"json", K::kFlag, false, nullptr, "Print raw events as JSON lines"}},
       [](const Matches& m) -> Built {
         BASE_ASSIGN_OR_RETURN(Run r, agent_session<Run>(m));
         // Kept as separate words; joining them, or treating `-` and an empty list as standard
         // input, is left to whoever runs the record.
         r.prompt = m.list("prompt");
         r.resume = m.opt_text("resume");
         r.app_name = m.opt_text("app_name");
         r.json = m.flag("json");
         return Cmd(std::move(r));
       }},
      {"send",
       "Send a prompt to an existing session",
       {{"session", K::kText, true, nullptr, "", true},
        {"prompt", K::kList, true},
        {"steer", K::kFlag, false, nullptr, "Inject into the running turn instead of queueing (claude, codex)"},
        {"json", K::kFlag}},
       [](const Matches& m) -> Built {
         Send s;
         BASE_ASSIGN_OR_RETURN(s.session, m.text("session"));
         s.prompt = m.list("prompt");
         s.steer = m.flag("steer");
         s.json = m.flag("json");
         return Cmd(std::move(s));
       }},
      {"approve",
       "Answer a permission request: allow | allow_session | deny",
       {{"session", K::kText, true, nullptr, "", true},
        {"request_id", K::kText, true, nullptr, "", true},
        {"decision", K::kText, true, nullptr, "", true}},
       [](const Matches& m) -> Built {
         Approve a;
         BASE_ASSIGN_OR_RETURN(a.session, m.text("session"));
         BASE_ASSIGN_OR_RETURN(a.request_id, m.text("request_id"));
         // Taken as typed: the row declares no list of allowed words, unlike the state of
         // `computer-use`.
         BASE_ASSIGN_OR_RETURN(a.decision, m.text("decision"));
         return Cmd(std::move(a));
       }},
      {"configure",
       "Change a session's model / effort / access / name (keeps the conversation)",
       {{"session", K::kText, true, nullptr, "", true},
        {"model", K::kOptText, false, "-m"},
        {"effort", K::kOptText},
        {"access", K::kOptText},
        {"name", K::kOptText}},
       [](const Matches& m) -> Built {
         Configure c;
         BASE_ASSIGN_OR_RETURN(c.session, m.text("session"));
         c.model = m.opt_text("model");
         // Options left out stay nullopt, which tells "leave as it is" apart from a new value.
         c.effort = m.opt_text("effort");
         c.access = m.opt_text("access");
         c.name = m.opt_text("name");
         return Cmd(std::move(c));
       }},
      {"models",
       "List the models an agent can run",
       {{"agent", K::kText, true, nullptr, "", true},
        {"json", K::kFlag},
        {"refresh", K::kFlag, false, nullptr, "Bypass the local models cache and query the agent now"}},
       [](const Matches& m) -> Built {
         Models x;
         BASE_ASSIGN_OR_RETURN(x.agent, m.text("agent"));
         x.json = m.flag("json");
         x.refresh = m.flag("refresh");
         return Cmd(std::move(x));
       }},
      {"chat",
       "Interactive chat with an agent",
       {{"agent", K::kText, true, nullptr, "", true},
        {"session", K::kOptText, false, "-s"},
        {"cwd", K::kOptPath},
        {"model", K::kOptText, false, "-m"},
        {"effort", K::kOptText},
        {"access", K::kOptText}},
       [](const Matches& m) -> Built {
         BASE_ASSIGN_OR_RETURN(Chat c, agent_session<Chat>(m));
         return Cmd(std::move(c));
       }},
      {"sessions",
       "List sessions",
       {{"json", K::kFlag}},
       [](const Matches& m) -> Built { return Cmd(Sessions{m.flag("json")}); },
       nullptr,
       "ls"},
      {"history",
       "Show a session's transcript",
       {{"session", K::kText, true, nullptr, "", true}, {"json", K::kFlag}},
       [](const Matches& m) -> Built {
         History h;
         BASE_ASSIGN_OR_RETURN(h.session, m.text("session"));
         h.json = m.flag("json");
         return Cmd(std::move(h));
       }},
      {"attach",
       "Follow a session's events live (all sessions when omitted)",
       {{"session", K::kOptText, true}},
       [](const Matches& m) -> Built { return Cmd(Attach{m.opt_text("session")}); }},
      {"abort",
       "Interrupt the running turn and drop queued prompts",
       {{"session", K::kText, true, nullptr, "", true}},
       &session_only<Abort>},
      {"close",
       "Close a session and stop its agent process",
       {{"session", K::kText, true, nullptr, "", true}},
       &session_only<Close>},
      {"gc",
       "Run garbage collection now",
       {{"idle", K::kFlag, false, nullptr, "Also suspend every idle agent process, regardless of idle timeout"}},
       [](const Matches& m) -> Built { return Cmd(Gc{m.flag("idle")}); }},
      {"agents",
       "Detect installed agents (no daemon needed)",
       {{"json", K::kFlag, false, nullptr, "Print the detection as JSON (`AgentInfo[]`, as `agents.list` returns it)"},
        {"check_updates", K::kFlag, false, nullptr, "Also look up each agent's newest published version (network)"}},
       [](const Matches& m) -> Built { return Cmd(Agents{m.flag("json"), m.flag("check_updates")}); }},
      {"daemon",
       "Run the daemon in the foreground",
       {{"port", K::kU16, false, nullptr, "Port on 127.0.0.1 (0 = any free port; see daemon.json)"},
        {"parent_pid", K::kU32, false, nullptr, "Exit when this process exits (for apps bundling tavik as a sidecar)"},
        {"token", K::kOptText, false, nullptr, "Local API token (default: random, written to daemon.json)"}},
       [](const Matches& m) -> Built {
         Daemon d;
         // Nullopt when no port was named, which differs from an explicit 0, the request for any
         // free port.
         d.port = m.number<std::uint16_t>("port");
         d.parent_pid = m.number<std::uint32_t>("parent_pid");
         d.token = m.opt_text("token");
         return Cmd(std::move(d));
       }},
      {"start", "Start the daemon in the background", {}, [](const Matches&) -> Built { return Cmd(Start{}); }},
      {"stop", "Stop the background daemon", {}, [](const Matches&) -> Built { return Cmd(Stop{}); }},
      {"status",
       "Show daemon and hub link status",
       {{"json", K::kFlag, false, nullptr, "Print it as JSON, for apps that manage tavik (works without a daemon)"}},
       [](const Matches& m) -> Built { return Cmd(Status{m.flag("json")}); }},
      {"connect",
       "Link this machine to a hub (web app); several hubs can be linked",
       {{"url", K::kText, true, nullptr, "Hub URL, e.g. https://hub.example.com", true},
        {"code", K::kOptText, false, nullptr, "One-time pairing code from the hub (exchanged for a machine token)"},
        {"token", K::kOptText, false, nullptr, "Long-lived machine (or hub) token"},
        {"name", K::kOptText, false, nullptr, "Display name on the hub (defaults to hostname)"},
        {"access", K::kOptText, false, nullptr, "Access for sessions this hub creates without naming one (default: ask)"},
        {"private", K::kFlag, false, nullptr, "Do not let this hub see sessions started locally"},
        {"transport", K::kOptText, false, nullptr,
         "How to reach the hub: `ws` (one WebSocket, default) or `http` (long polling)"},
        {"app_name", K::kOptText, false, nullptr,
         "The product behind this hub: its sessions' processes carry that name instead of tavik (`\"\"` clears it)"},
        {"computer_use", K::kFlag, false, nullptr, "Let this hub see and operate the screen (computer use, X11 desktop)"}},
       [](const Matches& m) -> Built {
         Connect c;
         BASE_ASSIGN_OR_RETURN(c.url, m.text("url"));
         // At most one of code and token is set: the row's refine step makes the parser refuse
         // both together. Giving neither is accepted here.
         c.code = m.opt_text("code");
         c.token = m.opt_text("token");
         c.name = m.opt_text("name");
         c.access = m.opt_text("access");
         c.private_ = m.flag("private");
         c.transport = m.opt_text("transport");
         c.app_name = m.opt_text("app_name");
         c.computer_use = m.flag("computer_use");
         return Cmd(std::move(c));
       },
       [](CLI::App& sub) { sub.get_option("--code")->excludes(sub.get_option("--token")); }},
      {"computer-use",
       "Turn computer use (seeing and operating the screen, X11 desktop) on or off for a hub (the only one, or the named "
       "one)",
       {{"state", K::kText, true, nullptr, "", true}, {"url", K::kOptText, true}},
       [](const Matches& m) -> Built {
         ComputerUse c;
         // Only "on" or "off" gets this far, since the refine step checks the word during parsing.
         BASE_ASSIGN_OR_RETURN(c.state, m.text("state"));
         c.url = m.opt_text("url");
         return Cmd(std::move(c));
       },
       [](CLI::App& sub) { sub.get_option("state")->check(CLI::IsMember({"on", "off"})); }},
      {"disconnect",
       "Unlink this machine from a hub (the only one, or the named one)",
       {{"url", K::kOptText, true}, {"all", K::kFlag}},
       [](const Matches& m) -> Built { return Cmd(Disconnect{m.opt_text("url"), m.flag("all")}); }},
      {"update",
       "Update tavik to the newest release and restart the daemon on it",
       {{"check", K::kFlag, false, nullptr, "Only say whether a newer release exists"},
        {"json", K::kFlag, false, nullptr, "Print the result as JSON"},
        {"if_idle", K::kFlag, false, nullptr, "Leave it for later while a session runs a turn (for unattended updates)"},
        {"to", K::kOptText, false, nullptr, "Install this version instead of the newest (also to go back)"}},
       [](const Matches& m) -> Built {
         Update u;
         // No exclusions are declared between these options, so `--check --to X` arrives with both
         // set and the command decides which one wins.
         u.check = m.flag("check");
         u.json = m.flag("json");
         u.if_idle = m.flag("if_idle");
         u.to = m.opt_text("to");
         return Cmd(std::move(u));
       }},
      {"service",
       "Manage autostart: the daemon as a systemd user service, started at each login",
       {},
       [](const Matches& m) -> Built {
         // Without a filter this returns the nested commands that were actually given, not those
         // declared. `parse` answers an empty list with help before building, so the check below
         // guards other callers.
         auto nested = m.app.get_subcommands();
         if (nested.empty()) return base::Error("a subcommand is required but one was not provided");
         const std::string& n = nested.front()->get_name();
         // These names must match the ones added in the refine step below; a nested command added
         // there needs a branch here too.
         if (n == "install") return Cmd(Service{ServiceAction::kInstall});
         if (n == "uninstall") return Cmd(Service{ServiceAction::kUninstall});
         if (n == "status") return Cmd(Service{ServiceAction::kStatus});
         return base::Error(fmt::format("the subcommand '{}' wasn't recognized", n));
       },
       [](CLI::App& sub) {
         // Zero is allowed so that a bare `service` passes the parser and `parse` can show its
         // help instead of a bare error.
         sub.require_subcommand(0, 1);
         sub.add_subcommand("install", "Write the user service, enable it and (re)start the daemon through it");
         sub.add_subcommand("uninstall", "Stop the daemon's user service, disable it and remove its file");
         sub.add_subcommand("status", "Say whether the user service is installed and running");
       }},
      {"hub",
       "Run a reference hub: web UI + install script + relay between browsers and machines",
       {{"listen", K::kDefaulted, false, nullptr, "", false, "0.0.0.0:8787"},
        {"public_url", K::kOptText, false, nullptr, "Public URL used in install commands (defaults to the request's Host)"},
        {"token", K::kOptText, false, nullptr, "Access token (generated and saved when omitted)"},
        {"dist", K::kOptPath, false, nullptr,
         "Directory with prebuilt binaries named tavik-<os>-<arch> (e.g. tavik-linux-x64)"},
        {"release_url", K::kDefaulted, false, nullptr, "Redirect downloads not found in --dist here (\"\" to disable)",
         false, kDefaultReleaseUrl},
        {"max_body", K::kU64, false, nullptr,
         "Refuse request bodies over this many bytes and tell HTTP machines so (to try a hub that sits behind a "
         "WAF)"}},
       [](const Matches& m) -> Built {
         Hub h;
         // Always has text, because the row declares a default; the same holds for the release URL
         // below, where an empty value the user gave is kept.
         h.listen = m.defaulted("listen");
         h.public_url = m.opt_text("public_url");
         h.token = m.opt_text("token");
         h.dist = m.path("dist");
         h.release_url = m.defaulted("release_url");
         h.max_body = m.number<std::uint64_t>("max_body");
         return Cmd(std::move(h));
       }},
  };
  return subs;
}

// The row of a chosen command, or of the command whose hidden twin it is.
const Sub* row(std::string_view name) {
  // Matches whole names only. "ls" gives the `sessions` row, so both names share one build
  // function.
  for (const auto& s : tree())
    if (name == s.name || (s.hidden_alias && name == s.hidden_alias)) return &s;
  return nullptr;
}

void declare(CLI::App& app, const Arg& a) {
  if (a.kind == Kind::kFlag) {
    // A flag has no value, so the validator, default and required steps below do not apply. They
    // also skip `short_name`: a row that gives a flag one would see no effect.
    app.add_flag(long_name(a.id))->description(a.help);
    return;
  }
  std::string names = a.positional ? std::string(a.id) : long_name(a.id);
  // CLI11 takes all spellings in one comma-separated string, such as "-s,--session".
  if (a.short_name) names = std::string(a.short_name) + "," + names;
  // The callback is empty because nothing is bound to a variable; Matches reads the stored results
  // after the parse.
  auto* opt = app.add_option(names, CLI::callback_t{}, std::string(a.help));
  opt->type_name(upper(a.id));
  switch (a.kind) {
    case Kind::kList:
      // One or more words when present. As the argument is not required, leaving it out altogether
      // is still fine.
      opt->expected(1, CLI::detail::expected_max_vector_size);
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      opt->allow_extra_args(true);
      opt->check(utf8_text());
      break;
    case Kind::kU16:
      opt->check(decimal(std::numeric_limits<std::uint16_t>::max(), false));
      break;
    case Kind::kU32:
      opt->check(decimal(std::numeric_limits<std::uint32_t>::max(), false));
      break;
    case Kind::kU64:
      // The limit is the type's own maximum, so only the conversion's overflow error can refuse a
      // string of digits. This is the one kind that takes a leading plus.
      opt->check(decimal(std::numeric_limits<std::uint64_t>::max(), true));
      break;
    case Kind::kOptPath:
      break;
    // Covers kText, kOptText and kDefaulted; a new kind lands here too unless it gets its own
    // case.
    default:
      opt->check(utf8_text());
      break;
  }
  // Sets only the text that help shows and `defaulted` falls back on. It adds no result, so
  // `opt_text` on such an argument still says it was not given.
  if (a.default_value) opt->default_str(a.default_value);
  if (a.required) opt->required();
}

// The parser's own subcommand: `help` alone is the root help, `help CMD` that command's.
constexpr const char* kHelp = "help";

}  // namespace

CLI::App& Cli::define(CLI::App& root, std::string_view only) {
  root.description("Tavik Relay: talk to local coding agents from the CLI or a remote web app");
  // Exactly one command per run; without one the parse fails.
  root.require_subcommand(1);
  for (const auto& s : tree()) {
    // An empty `only` declares every row. Either name of a row selects it, and both names are then
    // declared, so a run of `ls` finds its twin.
    if (!only.empty() && only != s.name && !(s.hidden_alias && only == s.hidden_alias)) continue;
    auto* sub = root.add_subcommand(s.name, s.about);
    for (const auto& a : s.args) declare(*sub, a);
    // Comes after the arguments, because refine functions look options up by name and CLI11 throws
    // for one that does not exist yet.
    if (s.refine) s.refine(*sub);
    if (s.hidden_alias) {
      // The twin gets the same arguments but not the refine step; the one row with an alias,
      // `sessions`, has none.
      auto* alias = root.add_subcommand(s.hidden_alias, s.about);
      // An empty group name is how CLI11 leaves a subcommand out of the help listing.
      alias->group("");
      for (const auto& a : s.args) declare(*alias, a);
    }
  }
  // Gives `help` its line in the listing; when it is the first word, `parse` answers it without
  // running the parser.
  root.add_subcommand(kHelp, "Print this message or the help of the given subcommand(s)")->allow_extras();
  return root;
}

base::Result<Cli> Cli::from_matches(const CLI::App& root) {
  auto chosen = root.get_subcommands();
  if (chosen.empty()) return base::Error("a subcommand is required but one was not provided");
  const CLI::App* sub = chosen.front();
  // An alias arrives as its twin, which has the same arguments.
  const Sub* s = row(sub->get_name());
  if (!s) return base::Error(fmt::format("the subcommand '{}' wasn't recognized", sub->get_name()));
  // The temporary Matches lives until the build call has returned, and the records own their
  // strings, so nothing in the result points into the parser.
  BASE_ASSIGN_OR_RETURN(auto cmd, s->build(Matches{*sub, *s}));
  return Cli{std::move(cmd)};
}

std::unique_ptr<CLI::App> command(std::string_view only) {
  const auto& brand = runner::brand::get();
  auto root = std::make_unique<CLI::App>("", "tavik");
  Cli::define(*root, only);
  // Renames the root after it was built, so usage lines carry the brand's command name.
  root->name(brand.cli_name);
  // A branded product shows its own version, any other run the runner's.
  std::string version = brand.product ? brand.product->version : std::string(base::runner_version());
  root->set_version_flag("-V,--version", brand.cli_name + " " + version, "Print version");
  // Replaces the description set by `define` unless both brand names are the default one; a change
  // in either is enough.
  if (!(brand.cli_name == "tavik" && brand.display_name == "tavik"))
    root->description(fmt::format("{}: run local coding agents for a remote web app", brand.display_name));
  return root;
}

namespace {
// A subcommand that `help` may name (the hidden alias included).
const CLI::App* known_sub(const CLI::App& app, const std::string& name) {
  // `help help` is therefore reported as an unknown command.
  if (name == kHelp) return nullptr;
  // The filter makes CLI11 return all declared subcommands; without one it would return only those
  // parsed, and nothing has been parsed at this point.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (sub->get_name() == name) return sub;
  return nullptr;
}
}  // namespace

// Returns the command to run, or the exit code when the run ends here: 0 for help and version, 2
// for usage errors. Text is appended to `out` or `err` for the caller to write.
std::variant<Cli, int> parse(const std::vector<std::string>& args, std::string& out, std::string& err) {
  // A run that names its command (every daemon start) parses against that
  // command alone: building the whole tree was a tenth of a start's CPU. The
  // root's help and `help CMD` still see every command.
  std::string_view only;
  // Views a string owned by `args`, which outlives it. A first word that is an option or names no
  // command leaves this empty, and the whole tree is built.
  if (!args.empty() && args.front() != kHelp && row(args.front())) only = args.front();
  auto app = command(only);
  if (args.empty()) {
    err += app->help();
    return 2;
  }
  // A first word that names no command is reported as such, not as a missing command.
  if (const std::string& first = args.front(); !first.empty() && first.front() != '-') {
    bool known = row(first) != nullptr;
    if (first == kHelp) {
      // Only the first word is checked, so `--help` and `help` take different paths: the option
      // goes through the parser below.
      if (args.size() == 1) {
        out += app->help();
        return 0;
      }
      const CLI::App* sub = known_sub(*app, args[1]);
      // One name is accepted: `help run` prints that command's help, while `help run x` reports
      // "x" and `help x` reports "x" as well.
      if (!sub || args.size() > 2) {
        err += fmt::format("The subcommand '{}' wasn't recognized\nRun with --help for more information.\n",
                           sub ? args[2] : args[1]);
        return 2;
      }
      // The root's name is passed as a prefix so the usage line shows the full command, program
      // name first.
      out += sub->help(app->get_name());
      return 0;
    }
    if (!known) {
      err += fmt::format("The subcommand '{}' wasn't recognized\nRun with --help for more information.\n", first);
      return 2;
    }
  }
  // CLI11 takes its words from the back of the vector, so they must be handed over last first. The
  // program's name is not among them.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::ostringstream o, e;
  // ExtrasError is a kind of ParseError, so its handler has to stand first or the general one
  // would take it.
  try {
    app->parse(reversed);
  } catch (const CLI::ExtrasError&) {
    // The parser lists extras last word first; a person reads them as typed.
    std::vector<std::string> extra = app->remaining(true);
    err += fmt::format("{}: {}\nRun with --help for more information.\n",
                       extra.size() > 1 ? "The following arguments were not expected"
                                        : "The following argument was not expected",
                       fmt::join(extra, " "));
    return 2;
  } catch (const CLI::ParseError& ex) {
    // Help and version requests arrive here as exceptions too; `exit` writes them to the first
    // stream and gives 0. Errors go to the second stream, and CLI11's own codes are folded into 2.
    int code = app->exit(ex, o, e);
    out += o.str();
    err += e.str();
    return code == 0 ? 0 : 2;
  }
  // A command made of nested commands, given none, shows its help.
  for (auto* sub : app->get_subcommands()) {
    // The filtered call counts the nested commands declared, the plain one below those given. For
    // a bare `service` that is three and none, so its help goes to `err` with code 2.
    bool nests = !sub->get_subcommands([](const CLI::App*) { return true; }).empty();
    if (nests && sub->get_subcommands().empty()) {
      err += sub->help();
      return 2;
    }
  }
  // The parser has accepted the line by now, so required arguments, number ranges and exclusions
  // hold for the build functions.
  auto cli = Cli::from_matches(*app);
  if (!cli) {
    err += fmt::format("{}\nRun with --help for more information.\n", cli.error().message());
    return 2;
  }
  return std::move(*cli);
}

}  // namespace runner::cli
