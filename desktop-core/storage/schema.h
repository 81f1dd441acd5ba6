#pragma once
// The store's schema, its version and the rebuild that brings any other
// version to it.
#include <array>
#include <string_view>

#include "desktop-core/storage/sqlite.h"

namespace desktop_core::storage {

inline constexpr int kSchemaVersion = 7;

// The tables that a rebuild keeps: the data that does not come from the server.
inline constexpr std::array<std::string_view, 3> kKeptTables = {"drafts", "outbox", "outbox_claimed"};

// The whole schema, run as one batch inside the rebuild's transaction.
extern const std::string_view kSchemaScript;
// The kept tables added after the version was last raised, made at every open.
extern const std::string_view kKeptSince7Script;

// Brings the database on `c` to kSchemaVersion: nothing at that version,
// else one transaction that drops every table but the kept ones and runs the
// script. A failure rolls back and leaves the old tables and version.
void migrate(Connection& c);

// Sets user_version to kSchemaVersion inside the rebuild's transaction.
void set_schema_version(Connection& c);

// COMMIT; a failed COMMIT still inside the transaction is rolled back.
void commit(Connection& c);

}  // namespace desktop_core::storage
