/*
 * Finds source files that declare things in a namespace belonging to another folder.
 * namespace_mismatches collects the sources, derives a namespace from each folder path and
 * compares it with the namespaces each text declares in. That text is first blanked of comments,
 * literals and preprocessor lines, so the brace matching sees only code. It is a light scan rather
 * than a parser: it tracks braces and the word `namespace`, and a regex decides whether a body
 * holds more than forward declarations.
 */
#include "testing/tree/namespaces.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace corvane_testing::tree {

namespace fs = std::filesystem;

namespace {

// The layered folders and their root namespaces.
const std::map<std::string, std::string>& roots() {
  // This table serves three ends: the top folders to walk, the first part of a folder's namespace,
  // and the filter for which declared namespaces are checked at all.
  static const std::map<std::string, std::string> r = {
      {"base", "base"},           {"platform", "platform"},     {"runner", "runner"},
      {"product", "product"}, {"corvane_host", "corvane_host"}, {"desktop-core", "desktop_core"},
  };
  return r;
}

// The cast matters because isalnum is undefined for negative values, which bytes of UTF-8 text can
// be where char is signed.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string code_only(const std::string& t) {
  std::string out(t.size(), ' ');
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '\n') {
      out[i++] = '\n';
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      end = end == std::string::npos ? t.size() : end + 2;
      for (; i < end; ++i) if (t[i] == '\n') out[i] = '\n';
    } else if (c == 'R' && i + 1 < t.size() && t[i + 1] == '"' && (i == 0 || !ident_char(t[i - 1]) ||
                                                                     t[i - 1] == '8' || t[i - 1] == 'u' ||
                                                                     t[i - 1] == 'U' || t[i - 1] == 'L')) {
      size_t open = t.find('(', i + 2);
      if (open == std::string::npos) { i = t.size(); break; }
      // The closing mark repeats the delimiter: for R"ab(...)ab" it is `)ab"`, so a plain `)"`
      // inside the literal does not end it.
      std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
      size_t end = t.find(close, open);
      end = end == std::string::npos ? t.size() : end + close.size();
      for (; i < end; ++i) if (t[i] == '\n') out[i] = '\n';
      out[i - 1] = '"';
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(t[i - 1])) &&
                                           i + 1 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1]))))) {
      // A quote; a digit separator (1'000) is not one.
      ++i;
      while (i < t.size() && t[i] != c && t[i] != '\n') i += t[i] == '\\' ? 2 : 1;
      ++i;
      out[i - 1] = '"';
    } else if (c == '#' ) {
      // Preprocessor lines (with continuations) hold no declarations we check.
      while (i < t.size() && t[i] != '\n') {
        // A backslash before the newline carries the directive on to the next line, so braces in a
        // multi-line macro are skipped too.
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\n') { out[i + 1] = '\n'; i += 2; continue; }
        ++i;
      }
    } else {
      out[i] = c;
      ++i;
    }
  }
  return out;
}

std::set<std::string> declaring_namespaces(const std::string& text) {
  const std::string code = code_only(text);
  struct Frame {
    bool ns;
    std::string name;  // the qualified namespace; "" for an unnamed one or a plain brace
    std::string body;  // what the namespace holds outside nested namespaces
  };
  std::vector<Frame> stack;
  std::set<std::string> out;
  // Plain braces are passed over, so text inside a function or class body counts for the namespace
  // around it.
  auto innermost = [&]() -> Frame* {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (it->ns) return &*it;
    return nullptr;
  };
  // A body that matches in full holds only whitespace and forward declarations of types, so it
  // declares nothing. `class A; struct B;` matches, while `void f();` does not.
  static const std::regex fwd(R"(((class|struct|union)\s+\w+\s*;|enum\s+(class|struct)\s+\w+(\s*:\s*[\w:]+)?\s*;|\s)*)");
  size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    // Both neighbours are checked so that a longer identifier such as `my_namespace` or
    // `namespaces` is not taken for the keyword.
    if (c == 'n' && (i == 0 || !ident_char(code[i - 1])) && code.compare(i, 9, "namespace") == 0 &&
        (i + 9 >= code.size() || !ident_char(code[i + 9]))) {
      size_t j = i + 9;
      while (j < code.size() && std::isspace(static_cast<unsigned char>(code[j]))) ++j;
      size_t start = j;
      while (j < code.size() && (ident_char(code[j]) || code[j] == ':')) ++j;
      std::string name = code.substr(start, j - start);
      if (name.rfind("inline", 0) == 0 && name.size() == 6) name.clear();
      while (j < code.size() && std::isspace(static_cast<unsigned char>(code[j]))) ++j;
      if (j < code.size() && code[j] == '{') {
        Frame* parent = innermost();
        // Names build up from the enclosing namespace: `namespace b::c` inside `namespace a`
        // becomes a::b::c in a single frame.
        std::string full = name.empty() ? "" : (parent && !parent->name.empty() ? parent->name + "::" + name : name);
        if (!name.empty() && parent && parent->name.empty()) full = "";  // inside an unnamed namespace
        stack.push_back({true, full, ""});
        // An unnamed namespace's contents count for the namespace around it.
        i = j + 1;
        continue;
      }
      // `namespace x = y;` or `using namespace x;`: ordinary content.
      if (Frame* f = innermost()) f->body += code.substr(i, j - i);
      i = j;
      continue;
    }
    if (c == '{') {
      if (Frame* f = innermost()) f->body += '{';
      // Plain braces need a frame as well, or the end of a function would be taken for the end of
      // its namespace.
      stack.push_back({false, "", ""});
    } else if (c == '}') {
      if (!stack.empty()) {
        Frame top = std::move(stack.back());
        stack.pop_back();
        if (top.ns) {
          // Nested namespaces keep their own bodies, so in `namespace a { namespace b { int x; }
          // }` the body of `a` is blank and only a::b is reported.
          bool declares = !std::regex_match(top.body, fwd);
          if (top.name.empty()) {
            // The unnamed namespace's contents belong to the enclosing one.
            if (declares)
              if (Frame* f = innermost()) f->body += "x;";
          } else if (declares) {
            out.insert(top.name);
          }
        } else if (Frame* f = innermost()) {
          f->body += '}';
        }
      }
    } else if (Frame* f = innermost()) {
      if (!std::isspace(static_cast<unsigned char>(c)) || (!f->body.empty() && f->body.back() != ' ')) f->body += c;
    }
    ++i;
  }
  return out;
}

std::string folder_namespace(const std::string& folder) {
  std::vector<std::string> parts;
  std::stringstream ss(folder);
  for (std::string p; std::getline(ss, p, '/');)
    if (!p.empty()) parts.push_back(p);
  if (parts.empty()) return "";
  auto root = roots().find(parts[0]);
  if (root == roots().end()) return "";
  std::string ns = root->second;
  // `k` is the first path part still to be appended. So desktop-core/kernel/model gives
  // desktop_core, and runner/my-tool gives runner::my_tool.
  size_t k = 1;
  // The desktop core's kernel is the core's own namespace, and its records
  // (kernel/model/) are the core's vocabulary.
  if (parts[0] == "desktop-core" && parts.size() > 1 && parts[1] == "kernel") {
    k = 2;
    if (parts.size() > 2 && parts[2] == "model") k = 3;
  }
  for (; k < parts.size(); ++k) {
    std::string p = parts[k];
    std::replace(p.begin(), p.end(), '-', '_');
    ns += "::" + p;
  }
  return ns;
}

std::vector<SourceFile> product_sources(const fs::path& root, const std::vector<std::string>& tops) {
  std::vector<SourceFile> out;
  for (const auto& top : tops) {
    if (!fs::is_directory(root / top)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().filename().string();
      if (it->is_directory() && (name == "tests" || name == "fuzz" || name == "node_modules" || name == "corpus")) {
        // This has to happen before the iterator advances, as the increment is what would enter
        // the folder.
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension();
      if (!it->is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // Paths are relative to the root with forward slashes, the form folder_namespace splits.
      out.push_back({fs::relative(it->path(), root).generic_string(), text.str()});
    }
  }
  return out;
}

std::vector<Mismatch> namespace_mismatches(const fs::path& root) {
  // The folders with sources, by namespace, to find each namespace's owner.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> files_by_folder;
  std::vector<std::string> tops;
  for (const auto& [top, ns] : roots()) tops.push_back(top);
  for (auto& f : product_sources(root, tops))
    files_by_folder[fs::path(f.file).parent_path().generic_string()].push_back({f.file, std::move(f.text)});
  std::map<std::string, std::string> owner;  // namespace -> folder
  // Several folders can share a namespace, and emplace keeps the first in sorted order:
  // desktop-core/kernel wins over desktop-core/kernel/model.
  for (const auto& [folder, files] : files_by_folder) owner.emplace(folder_namespace(folder), folder);
  std::vector<Mismatch> out;
  for (const auto& [folder, files] : files_by_folder) {
    for (const auto& [file, text] : files) {
      for (const auto& name : declaring_namespaces(text)) {
        const auto first = name.substr(0, name.find("::"));
        bool ours = false;
        for (const auto& [top, ns] : roots()) ours = ours || ns == first;
        // A namespace outside the table, such as `std` reopened for a specialisation, may appear
        // in any folder.
        if (!ours) continue;
        // The owner: the folder whose namespace is the longest prefix of `name`.
        std::string belongs;
        size_t best = 0;
        for (const auto& [ns, f] : owner) {
          // The added `::` keeps base::io from claiming base::iostream. For base::process::detail,
          // both base and base::process fit, and the longer one wins.
          if ((name == ns || name.rfind(ns + "::", 0) == 0) && ns.size() > best) {
            best = ns.size();
            belongs = f;
          }
        }
        // Namespaces are compared rather than folders, since folders sharing one may each declare
        // in it. A name that no folder owns is reported with an empty owner.
        if (belongs.empty() || folder_namespace(belongs) != folder_namespace(folder))
          out.push_back({file, name, belongs});
      }
    }
  }
  return out;
}

}  // namespace corvane_testing::tree
