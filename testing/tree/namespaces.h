#pragma once
// The namespace rule of the source tree: a namespace is its folder. A product
// file under one of the layered folders may put declarations only in its own
// folder's namespace or below it, where a namespace belongs to the folder whose
// namespace is its longest prefix (so `desktop_core::storage::inbox` is
// `desktop-core/storage/`'s even when opened in `desktop-core/messages/`). Blocks that
// only forward-declare classes are references, not declarations, and pass.
// Namespaces of other code (std, nlohmann, CLI, ...) are not checked; tests/ and
// fuzz/ folders are test code and not checked either.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvane_testing::tree {

// The text with comments, strings, character literals and preprocessor lines
// blanked (newlines kept), so only code is left to scan.
std::string code_only(const std::string& text);

// A product source (.h or .cpp) under one of `tops`, tests/, fuzz/,
// node_modules/ and corpus/ folders left out: its path relative to the root.
struct SourceFile {
  std::string file;
  std::string text;
};
std::vector<SourceFile> product_sources(const std::filesystem::path& root, const std::vector<std::string>& tops);

// The named namespaces with declarations in a C++ text (fully qualified, nested
// blocks joined with "::"), skipping comments, strings and character literals.
std::set<std::string> declaring_namespaces(const std::string& text);

// Each folder's namespace: the root's own (`desktop-core/` is `desktop_core`,
// `corvane_host/` is `corvane_host`), each sub-folder adding its name, and the kernel
// of the desktop core being the core's own namespace.
std::string folder_namespace(const std::string& folder);

struct Mismatch {
  std::string file;       // relative to the root
  std::string name;       // the namespace the file declares in
  std::string belongs;    // the folder that owns it, or "" for none
};

// Every mismatch under `root`: there are no exceptions.
std::vector<Mismatch> namespace_mismatches(const std::filesystem::path& root);

}  // namespace corvane_testing::tree
