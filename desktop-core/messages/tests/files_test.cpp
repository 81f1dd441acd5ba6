// The small file services: the installation id, the daily log scan, the state
// file error codes, and the gateway reads with query parameters.
#include <sys/stat.h>

#include <fstream>

#include "base/crypto.h"
#include "desktop-core/kernel/install_id.h"
#include "desktop-core/messages/gateway_reads.h"
#include "desktop-core/messages/log_files.h"
#include "desktop-core/messages/state_file_errors.h"
#include "desktop-core/messages/tests/fixture.h"

namespace desktop_core::messages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode on both helpers keeps the bytes as they are, so contents can be compared exactly,
// line ends included.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Each case runs against its own file. A readable form comes back in lower case with hyphens while
// the file keeps its original bytes; other content, or no file, leads to a new id that is stored
// and found again on the next load.
TEST(InstallId, ReadsAnyOfTheFourFormsAsTheHyphenatedOneAndReplacesEverythingElse) {
  corvane_testing::TempDir dir("install-id");
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> kept;     // none: replaced by a fresh id
  };
  std::vector<Case> cases = {
      {"upper case with a line end", "0123ABCD-89ab-4def-8123-456789ABCDEF\n", "0123abcd-89ab-4def-8123-456789abcdef"},
      {"32 digits", "  0123456789abcdef0123456789abcdef ", "01234567-89ab-cdef-0123-456789abcdef"},
      {"braces", "{0123abcd-89ab-4def-8123-456789ABCDEF}", "0123abcd-89ab-4def-8123-456789abcdef"},
      {"urn form", "URN:UUID:0123abcd-89ab-4def-8123-456789abcdef", "0123abcd-89ab-4def-8123-456789abcdef"},
      {"braces around 32 digits", "{0123456789ABCDEF0123456789ABCDEF}", "01234567-89ab-cdef-0123-456789abcdef"},
      {"empty", "", std::nullopt},
      {"garbled", "not-a-uuid", std::nullopt},
      {"a hyphen misplaced", "0123abcd8-9ab-4def-8123-456789abcdef", std::nullopt},
      {"invalid UTF-8", "\xff\xfe", std::nullopt},
      {"far too large", std::string(1 << 20, 'a'), std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (auto& c : cases) {
    // A numbered directory per case (d0, d1, ...) keeps one case's file from being read by the
    // next. For "missing" the directory exists but the file does not.
    fs::path file = dir.path() / ("d" + std::to_string(n++)) / "install_id.txt";
    fs::create_directories(file.parent_path());
    if (c.content) write_file(file, *c.content);
    std::string got = load_install_id(file);
    if (c.kept) {
      EXPECT_EQ(got, *c.kept) << c.what;
      // Compared with the raw content, not the returned id: the upper-case file must still hold
      // its capitals and line end.
      EXPECT_EQ(read_file(file), *c.content) << c.what << ": the file is not rewritten";
      continue;
    }
    EXPECT_EQ(got.size(), 36u) << c.what;
    EXPECT_TRUE(base::crypto::canonical_uuid(got) == got) << c.what;
    // Index 14 is the UUID's version digit: 8 digits, a hyphen, 4 digits and a hyphen take up 0 to
    // 13. A 4 marks a random UUID.
    EXPECT_EQ(got[14], '4') << c.what;
    EXPECT_EQ(read_file(file), got) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also holds. 0600 lets the owner alone read
    // and write the id.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    EXPECT_EQ(load_install_id(file), got) << c.what << ": later starts read it back";
  }
  // A parent that does not exist yet is made; one that cannot be made leaves the id for this run.
  fs::path deep = dir.path() / "a" / "b" / "install_id.txt";
  std::string made = load_install_id(deep);
  EXPECT_EQ(read_file(deep), made);
  // "file" is a regular file, so no directory can be made at that path. The id can't be stored
  // there, and just its form is checked.
  write_file(dir.path() / "file", "x");
  std::string once = load_install_id(dir.path() / "file" / "install_id.txt");
  EXPECT_TRUE(base::crypto::canonical_uuid(once) == once);
}

// The link's target holds no valid id, so a new one has to be written. Opening the name for
// writing would follow the link and overwrite the target; the checks demand an untouched target
// and a regular file in the link's place.
TEST(InstallId, AFreshIdReplacesALinkAtTheNameWithoutWritingThroughIt) {
  corvane_testing::TempDir dir("install-id-link");
  fs::path victim = dir.path() / "victim.txt";
  write_file(victim, "someone else's file");
  fs::path file = dir.path() / "install_id.txt";
  fs::create_symlink(victim, file);
  std::string id = load_install_id(file);
  EXPECT_TRUE(base::crypto::canonical_uuid(id) == id);
  EXPECT_EQ(read_file(victim), "someone else's file");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), id);
}

// The name needs the exact-case prefix `corvane-` and the ending `.log`; the part between is not
// checked, so `corvane-.log` counts. A directory and a symlink with fitting names are left out,
// even though the link points to a listed log.
TEST(LogFiles, OnlyRegularDailyLogFiles) {
  corvane_testing::TempDir dir("logs");
  write_file(dir.path() / "corvane-2026-12-01.log", "a");
  write_file(dir.path() / "corvane-.log", "b");
  write_file(dir.path() / "notes.txt", "c");
  write_file(dir.path() / "Corvane-2026-12-02.log", "d");
  write_file(dir.path() / "corvane-2026-12-03.log.gz", "e");
  fs::create_directories(dir.path() / "corvane-2026-12-04.log");
  fs::create_symlink(dir.path() / "corvane-2026-12-01.log", dir.path() / "corvane-2026-12-05.log");
  // A set, so the order in which the directory is listed does not matter.
  std::set<std::string> seen;
  for (const auto& f : log_files_in(dir.path())) {
    EXPECT_EQ(f.path.parent_path(), dir.path());
    EXPECT_GT(f.modified.time_since_epoch().count(), 0);
    seen.insert(f.path.filename().string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"corvane-2026-12-01.log", "corvane-.log"}));

  corvane_testing::TempDir empty("logs-empty");
  EXPECT_TRUE(log_files_in(empty.path()).empty());
  // A missing directory gives an empty list, the same as an empty one.
  EXPECT_TRUE(log_files_in(empty.path() / "missing").empty());
}

TEST(StateFileErrors, CodeNamesRoleAndStep) {
  auto e = io_error_to_core(kHostPrefsRole, std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.code, "host_prefs_rename_failed");
  // The expected text comes from the same error code, because the system's wording differs between
  // platforms.
  EXPECT_EQ(e.message, std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(e.category, ErrorCategory::kInternal);
  EXPECT_FALSE(e.retryable);
  EXPECT_FALSE(e.retry_after_ms);
  EXPECT_FALSE(e.request_id);
  EXPECT_EQ(state_file_error(kLastRunRole, "sync", "disk gone").code, "last run_sync_failed");
  EXPECT_EQ(state_file_error(kAccountsIndexRole, "dir", "x").code, "accounts_index_dir_failed");
}

class Reads : public testing::Account {};

// The third case gives z before a and expects a first, with the space sent as + and the ampersand
// as %26, so that it cannot split the value into another parameter. With `cursor` given as a and
// then b, just b is sent.
TEST_F(Reads, QueryParametersInNameOrderTheLastOfARepeatWinning) {
  struct Case {
    QueryParams params;
    std::string query;  // as the fake saw it
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"cursor", "a"}, {"cursor", "b"}}, "cursor=b"},
      {{{"z", "1"}, {"a", "x y&"}}, "a=x+y%26&z=1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/api/app/views/inbox";
    auto got = run(group_request(env_, scope_, path, "ws_1", cases[i].params));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    auto seen = api_.requests_to(path);
    // All cases use one path and the fake keeps earlier requests, so after case `i` there are `i +
    // 1` of them and `seen[i]` is the current one.
    ASSERT_EQ(seen.size(), i + 1);
    std::string full = seen[i]["path"].get<std::string>();
    auto q = full.find('?');
    // A path without a question mark counts as an empty query, as the first case expects.
    EXPECT_EQ(q == std::string::npos ? "" : full.substr(q + 1), cases[i].query) << i;
    // The workspace id travels as a header and so does not show up in the expected queries.
    EXPECT_EQ(seen[i]["headers"]["x-workspace-id"], "ws_1");
  }
}

}  // namespace
}  // namespace desktop_core::messages
