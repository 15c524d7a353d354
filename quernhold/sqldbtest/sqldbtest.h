// The schema check of an application's SQL database, called from the
// application's own GoogleTest tests:
//
//   #include "quernhold/sqldbtest/sqldbtest.h"
//   TEST(Orders, Schema) {
//     quernhold::sqldbtest::CheckSchema("orders", app::Migrations(), app::OrdersSchema(), APP_MIGRATIONS_DIR);
//   }
//
// It applies the migrations to a fresh database of that name in a store of
// its own and fails the test, one sentence a difference, when they do not
// make what the schema declares. The `quernhold migrate` and `quernhold
// schema` commands run such a test with QUERNHOLD_SQLDB naming its database;
// the check then does what they ask (compare, write the next migration into
// dir, give the schema's SQL) and appends its answer to the file they read.
//
// This library links GoogleTest; link it into tests only
// (quernhold::sqldbtest), never into the application.
#pragma once

#include <string_view>

#include "quernhold/sqldb/sqldb.h"

namespace quernhold::sqldbtest {

// name: the name the application gives sqldb::Open; migrations and schema:
// what it opens it with; dir: the source folder those migrations are read
// from, where migrate new writes the next one.
void CheckSchema(std::string_view name, const sqldb::Scripts& migrations, const sqldb::Schema& schema,
                 std::string_view dir);

}  // namespace quernhold::sqldbtest
