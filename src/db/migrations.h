// The schema's numbered migrations. Private to the store: only open_database runs them.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "db/database.h"

namespace vellumark::db {

// The migrations in order; a migration's version is its position, counted from 1.
std::span<const std::string_view> migrations();

// Brings the schema up to the newest version, under one hold of the lock. Each migration is
// committed with its record, so another process opening the same file at the same moment waits for
// it (within the busy time-out) and then finds it applied.
Status run_migrations(const Database& db);

}  // namespace vellumark::db
