// Setting a damaged store aside when the file system refuses a step: whatever
// stays in place, a new store never opens beside it, and the marker stays so
// the next start tries again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/files/tests/fault_env.h"
#include "desktop-core/storage/damage.h"
#include "desktop-core/storage/store.h"
#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
namespace storage = desktop_core::storage;
using base::files::testing::Op;
using base::files::testing::ScopedFaultEnv;

void put(const fs::path& p, const std::string& text) {
  auto fd = base::files::open_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << p;
  ASSERT_FALSE(base::files::write_all(fd.get(), text));
}

TEST(StoreDamageFaults, ARefusedStepKeepsTheMarkerAndNeverOpensBesideWhatStayed) {
  struct Case {
    const char* name;
    std::vector<std::tuple<Op, int, std::string>> faults;
    bool opens;              // a new store opens
    bool marker_stays;       // the next start tries again
    bool log_stays;          // the old "-wal" is still beside the database
  } cases[] = {
      // The log cannot be renamed: it is removed instead, and the new store opens.
      {"log rename", {{Op::rename, EACCES, "db.sqlite.corrupt-wal"}}, true, false, false},
      // Neither renamed nor removed: no new store beside the old log.
      {"log rename and unlink", {{Op::rename, EACCES, "db.sqlite.corrupt-wal"}, {Op::unlink, EACCES, "db.sqlite-wal"}},
       false, true, true},
      // The damaged database itself stays: it is not opened as if it were whole.
      {"database rename", {{Op::rename, EIO, "db.sqlite.corrupt"}}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreEnv env;
    auto db = dir.path / "db.sqlite";
    put(db, "this is not a database, just some text that is long enough to have a header...........");
    put(storage::path_with_suffix(db, "-wal"), std::string(4096, 'x'));
    put(storage::path_with_suffix(db, ".rebuild"), "damage");
    ScopedFaultEnv faults;
    for (const auto& [op, err, part] : c.faults) faults.fail(op, err, part);
    auto s = Store::open(db, env.rev, env.pool, env.clock);
    EXPECT_GE(faults.injected(), c.faults.size());
    EXPECT_EQ(s.ok(), c.opens) << (s.ok() ? "" : s.error().to_string());
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, "db_open_writer_failed");
      EXPECT_NE(s.error().to_string().find(std::strerror(std::get<1>(c.faults.back()))), std::string::npos)
          << s.error().to_string();
    }
    EXPECT_EQ(base::files::path_exists(storage::path_with_suffix(db, ".rebuild")), c.marker_stays);
    // A new store has a log of its own: the old one is told by its bytes.
    auto wal = base::files::read_file(storage::path_with_suffix(db, "-wal"));
    EXPECT_EQ(wal.ok() && *wal == std::string(4096, 'x'), c.log_stays);
    if (s.ok()) env.run(s->close(1s));
  }
}

// The marker written on the first damage goes through the file layer, and a
// marker that cannot be written costs no crash and no second report.
TEST(StoreDamageFaults, AMarkerThatCannotBeWrittenIsWarnedAndReportedOnce) {
  TempDir dir;
  storage::DamageState d;
  d.marker = dir.path / "db.sqlite.rebuild";
  storage::SqlFailure corrupt(11, "database disk image is malformed");
  {
    ScopedFaultEnv faults;
    faults.fail(Op::open, ENOSPC, "db.sqlite.rebuild");
    storage::report_if_damage(d, corrupt);
    storage::report_if_damage(d, corrupt);
    EXPECT_EQ(faults.injected(), 1u);
  }
  EXPECT_FALSE(base::files::path_exists(*d.marker));
  storage::DamageState fresh;
  fresh.marker = d.marker;
  storage::report_if_damage(fresh, corrupt);
  EXPECT_EQ(base::files::read_file(*d.marker).value_or(""), "database disk image is malformed");
}

}  // namespace
