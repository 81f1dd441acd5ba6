#include "desktop-core/storage/damage.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <sqlite3.h>

#include "base/files/env.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::storage {
namespace fs = std::filesystem;

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void report_if_damage(DamageState& d, const SqlFailure& f) {
  if (!f.is_damage()) return;
  if (d.reported.exchange(true)) return;
  desktop_core::log(desktop_core::LogLevel::kError, kStoreTarget, "the message store reports damage ({}); it is rebuilt at the next start", f.text);
  if (!d.marker) return;
  base::files::UniqueFd fd = base::files::open_file(*d.marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::error_code ec = fd ? base::files::write_all(fd.get(), f.text) : std::error_code(errno, std::system_category());
  if (ec)
    desktop_core::warn(kStoreTarget, "could not mark the store for a rebuild at {}: {}", d.marker->string(),
                       ec.message());
}

base::Result<void> move_aside(const fs::path& db, std::string_view reason) {
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    fs::path from = path_with_suffix(db, suffix);
    fs::path to = path_with_suffix(db, std::string(".corrupt") + std::string(suffix));
    (void)base::files::remove_path(to);
    if (base::files::rename_file(from, to) == 0 || errno == ENOENT) continue;
    int err = errno;
    // The damaged file stays where the next start opens it: the marker stays
    // too, so that start tries again.
    if (suffix.empty()) return base::sys_error(err, "move {} aside", from.string());
    // A log left beside a new database would be replayed into it.
    if (auto removed = base::files::remove_path(from); !removed.ok())
      return base::Error(fmt::format("move {} aside ({})", from.string(), std::strerror(err)), removed.error());
  }
  desktop_core::warn(kStoreTarget, "the message store is damaged ({}): moved aside as {}.corrupt, starting a new one", reason,
                     db.string());
  // Only once nothing of the damaged store is left in place: a marker removed
  // before would let the next start open what stayed.
  if (auto unmarked = base::files::remove_path(path_with_suffix(db, ".rebuild")); !unmarked.ok())
    desktop_core::warn(kStoreTarget, "{}", unmarked.error().chain());
  return base::ok();
}

namespace {

// Column kinds: 'T' text, 't' text or null, 'I' integer.
struct TableSpec {
  std::string_view table;
  std::string_view key;
  std::vector<std::pair<std::string_view, char>> columns;
};

const std::vector<TableSpec>& carried_tables() {
  static const std::vector<TableSpec> specs = {
      {"outbox", "local_id",
       {{"local_id", 'T'}, {"workspace_id", 'T'}, {"conv_stream_id", 'T'}, {"queue_pos", 'I'}, {"entry_json", 'T'}}},
      {"outbox_claimed", "server_message_id", {{"server_message_id", 'T'}}},
      {"drafts", "conv_stream_id",
       {{"conv_stream_id", 'T'}, {"workspace_id", 'T'}, {"text", 'T'}, {"entities_json", 't'}, {"quote_json", 't'},
        {"updated_at", 'I'}}},
  };
  return specs;
}

std::string column_list(const TableSpec& t) {
  std::string out;
  for (const auto& [name, kind] : t.columns) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::vector<CarriedTable::Cell> read_row(const Statement& st, const TableSpec& t) {
  std::vector<CarriedTable::Cell> row;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    int col = static_cast<int>(i);
    char kind = t.columns[i].second;
    if (kind == 'I') row.emplace_back(st.i64(col));
    else if (kind == 't' && st.is_null(col)) row.emplace_back(std::monostate{});
    else row.emplace_back(st.text(col));
  }
  return row;
}

void read_table(Connection& c, const TableSpec& t, CarriedTable& out) {
  std::set<std::string> have;
  std::string select = "SELECT " + column_list(t) + " FROM " + std::string(t.table);
  try {
    auto st = c.prepare(select);
    while (st.step()) {
      auto row = read_row(st, t);
      have.insert(std::get<std::string>(row[0]));
      out.rows.push_back(std::move(row));
    }
    return;
  } catch (const SqlFailure&) {
  }
  // The walk stopped at a bad page: the key's index may still name the rows
  // after it, each then looked up on its own.
  std::vector<std::string> keys;
  try {
    auto st = c.prepare("SELECT " + std::string(t.key) + " FROM " + std::string(t.table) + " INDEXED BY sqlite_autoindex_" +
                        std::string(t.table) + "_1");
    while (st.step()) keys.push_back(st.text(0));
  } catch (const SqlFailure&) {
    out.complete = false;
  }
  for (const auto& k : keys) {
    if (have.count(k)) continue;
    try {
      auto st = c.prepare(select + " WHERE " + std::string(t.key) + " = ?1");
      st.bind(1, k);
      if (st.step()) {
        out.rows.push_back(read_row(st, t));
        have.insert(k);
        continue;
      }
    } catch (const SqlFailure&) {
    }
    ++out.lost;
  }
}

}  // namespace

const CarriedTable* Carried::find(std::string_view table) const {
  for (const auto& t : tables)
    if (t.table == table) return &t;
  return nullptr;
}

Carried read_carried(const fs::path& db) {
  Carried out;
  for (const auto& t : carried_tables()) {
    CarriedTable ct;
    ct.table = t.table;
    for (const auto& c : t.columns) ct.columns.emplace_back(c.first);
    out.tables.push_back(std::move(ct));
  }
  try {
    // Read-only: nothing is written to the damaged file.
    auto c = Connection::open("file:" + db.string() + "?mode=ro", Connection::kReaderFlags);
    for (size_t i = 0; i < out.tables.size(); ++i) read_table(c, carried_tables()[i], out.tables[i]);
  } catch (const SqlFailure& f) {
    desktop_core::warn(kStoreTarget, "nothing of the damaged store reads: {}", f.text);
    for (auto& t : out.tables) t.complete = false;
  }
  return out;
}

void write_carried(Connection& writer, const Carried& carried) {
  writer.exec("BEGIN IMMEDIATE");
  try {
    for (const auto& t : carried.tables) {
      if (t.rows.empty()) continue;
      std::string sql = "INSERT OR REPLACE INTO " + t.table + " (";
      std::string marks;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        sql += (i ? ", " : "") + t.columns[i];
        marks += (i ? ", ?" : "?") + std::to_string(i + 1);
      }
      sql += ") VALUES (" + marks + ")";
      for (const auto& row : t.rows) {
        auto st = writer.prepare(sql);
        for (size_t i = 0; i < row.size(); ++i) {
          int at = static_cast<int>(i + 1);
          if (auto* n = std::get_if<int64_t>(&row[i])) st.bind(at, *n);
          else if (auto* text = std::get_if<std::string>(&row[i])) st.bind(at, *text);
          else st.bind_null(at);
        }
        st.run();
      }
    }
    writer.exec("COMMIT");
  } catch (...) {
    try {
      writer.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

CarryReport carry_report(const Carried& carried) {
  CarryReport r;
  for (const auto& t : carried.tables) {
    if (!t.complete) r.complete = false;
    if (t.table == "outbox") {
      r.outbox_carried = t.rows.size();
      r.outbox_lost = t.lost;
    } else if (t.table == "drafts") {
      r.drafts_carried = t.rows.size();
      r.drafts_lost = t.lost;
    }
  }
  return r;
}

}  // namespace desktop_core::storage
