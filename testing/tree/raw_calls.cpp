/*
 * Finds direct file-system and clock use in C++ source by looking at names and their qualifiers,
 * without parsing. raw_calls collects the product files and hands each text to raw_calls_in, which
 * blanks comments and strings through code_only and walks the identifiers that remain. classify
 * judges one identifier at a time from the characters around it. check_raw_calls is a separate
 * step that weighs the collected calls against a list of exceptions, in both directions. The steps
 * share no state beyond the constant name tables.
 */
#include "testing/tree/raw_calls.h"

#include <cctype>
#include <set>

#include "testing/tree/namespaces.h"

namespace corvane_testing::tree {

namespace fs = std::filesystem;

namespace {

// The cast matters: std::isalnum is undefined for a negative char, which a byte outside ASCII can
// be.
bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Ordinary words such as "copy" and "status" are here because classify accepts them only behind a
// filesystem or fs qualifier.
const std::set<std::string>& filesystem_calls() {
  static const std::set<std::string> s = {
      "rename", "remove", "remove_all", "create_directory", "create_directories", "create_symlink",
      "create_directory_symlink", "create_hard_link", "copy", "copy_file", "copy_symlink", "exists", "is_directory",
      "is_regular_file", "is_symlink", "is_empty", "is_fifo", "is_socket", "is_other", "file_size", "last_write_time",
      "status", "symlink_status", "directory_iterator", "recursive_directory_iterator", "directory_entry",
      "permissions", "resize_file", "read_symlink", "canonical", "weakly_canonical", "space", "equivalent",
      "hard_link_count", "current_path", "temp_directory_path"};
  return s;
}
// These count only when written with a leading "::" and called, so Store::open(p) and struct stat
// pass.
const std::set<std::string>& global_file_calls() {
  static const std::set<std::string> s = {"open", "openat", "creat", "rename", "renameat", "renameat2", "unlink",
                                          "unlinkat", "mkdir", "mkdirat", "rmdir", "stat", "lstat", "fstatat",
                                          "opendir", "fopen", "chmod", "symlink", "readlink", "truncate"};
  return s;
}
const std::set<std::string>& timers() {
  static const std::set<std::string> s = {"steady_timer", "system_timer", "deadline_timer", "high_resolution_timer",
                                          "basic_waitable_timer"};
  return s;
}
const std::set<std::string>& time_calls() {
  static const std::set<std::string> s = {"usleep", "nanosleep", "gettimeofday", "clock_gettime", "clock_nanosleep"};
  return s;
}

// What `name` at `code[start]` is called, or "" for no raw call.
std::string classify(const std::string& code, size_t start, size_t end, RawKind& kind) {
  const std::string name = code.substr(start, end - start);
  // The qualifier before the name: "fs", "std::filesystem", "::" alone, "".
  size_t q = start;
  std::string qualifier;
  bool global = false;
  // Walks left one qualifier at a time. For std::chrono::steady_clock::now it collects
  // "steady_clock", then "chrono::steady_clock", then the whole prefix.
  while (q >= 2 && code[q - 1] == ':' && code[q - 2] == ':') {
    size_t b = q - 2;
    size_t a = b;
    while (a > 0 && ident(code[a - 1])) --a;
    // No identifier stands before this "::". With nothing collected yet the name is global, as in
    // ::open; after ::std:: the qualifier "std" already decides.
    if (a == b) {
      global = qualifier.empty();
      break;
    }
    qualifier = code.substr(a, b - a) + (qualifier.empty() ? "" : "::" + qualifier);
    q = a;
  }
  size_t before = q;
  while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
  // Looks past white space, so a member call broken over two lines is still seen as one. Members
  // such as it->file_size belong to some object and are let through.
  const bool member = before > 0 && (code[before - 1] == '.' || (before > 1 && code[before - 1] == '>' &&
                                                                  code[before - 2] == '-'));
  if (member) return "";
  size_t after = end;
  while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after]))) ++after;
  const bool called = after < code.size() && code[after] == '(';
  // Matches whole trailing components: "std::chrono::steady_clock" ends in "steady_clock", while
  // "my_steady_clock" does not.
  auto last = [&](std::string_view want) {
    return qualifier == want || (qualifier.size() >= want.size() + 2 &&
                                 qualifier.compare(qualifier.size() - want.size() - 2, std::string::npos,
                                                   "::" + std::string(want)) == 0);
  };

  // The kind is set before the tests it belongs to, so it means something only when the returned
  // name is not empty.
  kind = RawKind::file;
  // No parenthesis is required, because directory_iterator and its like also appear as types in
  // declarations.
  if ((last("filesystem") || qualifier == "fs") && filesystem_calls().count(name)) return "std::filesystem::" + name;
  if ((name == "ifstream" || name == "ofstream" || name == "fstream") && (qualifier.empty() || qualifier == "std"))
    return "std::" + name;
  if (name == "fopen" && called && (qualifier.empty() || qualifier == "std" || global)) return "fopen";
  if (global && called && global_file_calls().count(name)) return "::" + name;

  kind = RawKind::clock;
  // Cuts the qualifier after its last colon, so each spelling of a clock is reported alike, for
  // example as "steady_clock::now".
  if (name == "now" && (last("steady_clock") || last("system_clock") || last("high_resolution_clock")))
    return qualifier.substr(qualifier.rfind(':') == std::string::npos ? 0 : qualifier.rfind(':') + 1) + "::now";
  if (timers().count(name)) return name;
  if ((name == "sleep_for" || name == "sleep_until") && last("this_thread")) return "this_thread::" + name;
  if (called && time_calls().count(name) && (qualifier.empty() || global)) return name;
  // A bare time( counts only with nullptr right after the parenthesis, since time is a common name
  // for other functions. Testing called first keeps after + 1 within the text's length, which
  // compare needs.
  if (name == "time" && called && (global || qualifier == "std" ||
                                   (qualifier.empty() && code.compare(after + 1, 7, "nullptr") == 0)))
    return "time";
  if (name == "sleep" && called && global) return "::sleep";
  return "";
}

}  // namespace

std::vector<RawCall> raw_calls_in(const std::string& text) {
  const std::string code = code_only(text);
  std::vector<RawCall> out;
  // Lines can be counted on the blanked text because code_only keeps the newlines.
  int line = 1;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    // An identifier starts only where the previous character is not part of a word; in 10ms the
    // "ms" is therefore skipped.
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_') || (i > 0 && ident(code[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < code.size() && ident(code[end])) ++end;
    RawKind kind = RawKind::file;
    std::string call = classify(code, i, end, kind);
    if (!call.empty()) out.push_back({"", line, kind, call});
    // Jumps over the whole identifier. It holds no newline, so the line count stays right.
    i = end;
  }
  return out;
}

// base/ is absent from the folder list, which is what lets the doors themselves make raw calls. A
// new top-level product folder is checked only once it is added here.
std::vector<RawCall> raw_calls(const fs::path& root) {
  std::vector<RawCall> out;
  for (const auto& f :
       product_sources(root, {"platform", "runner", "product", "corvane_host", "desktop-core", "bridge", "updater"})) {
    for (RawCall& c : raw_calls_in(f.text)) {
      c.file = f.file;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The report's stale entries point into `exceptions`, so that vector must outlive the report and
// stay unchanged.
RawReport check_raw_calls(const std::vector<RawCall>& calls, const std::vector<RawException>& exceptions) {
  RawReport r;
  std::vector<bool> used(exceptions.size(), false);
  for (const RawCall& c : calls) {
    bool covered = false;
    // Goes on after a match, so each exception that covers the call is marked used and overlapping
    // entries are not reported as stale.
    for (size_t i = 0; i < exceptions.size(); ++i) {
      // The path must not be empty, since back() is taken from it below.
      const std::string p = exceptions[i].path;
      if (exceptions[i].kind != c.kind || (exceptions[i].call && c.call != exceptions[i].call)) continue;
      // "dir/" is the folder's own files, "dir" the folder and all below it.
      const bool own = p.back() == '/' && c.file.rfind(p, 0) == 0 && c.file.find('/', p.size()) == std::string::npos;
      // The added slash keeps "runner/hub" from covering runner/hubx/a.cpp.
      const bool below = p.back() != '/' && c.file.rfind(p + "/", 0) == 0;
      if (c.file == p || own || below) {
        covered = true;
        used[i] = true;
      }
    }
    if (!covered) r.refused.push_back(c);
  }
  for (size_t i = 0; i < exceptions.size(); ++i)
    if (!used[i]) r.stale.push_back(&exceptions[i]);
  return r;
}

}  // namespace corvane_testing::tree
