/*
 * Checks that each database's migrations, read from its own folder under SQLAPP_MIGRATIONS, agree
 * with the schema the application declares for it.
 */
#include <gtest/gtest.h>
#include <quernhold/sqldbtest/sqldbtest.h>

#include "schema.h"

namespace {

// Adjacent string literals join at compile time into one path.
const char kOrders[] = SQLAPP_MIGRATIONS "/orders";
const char kAudit[] = SQLAPP_MIGRATIONS "/audit";

TEST(Orders, Schema) {
  quernhold::sqldb::DirScripts migrations(kOrders);
  quernhold::sqldbtest::CheckSchema("orders", migrations, sqlapp::OrdersSchema(), kOrders);
}

TEST(Audit, Schema) {
  quernhold::sqldb::DirScripts migrations(kAudit);
  quernhold::sqldbtest::CheckSchema("audit", migrations, sqlapp::AuditSchema(), kAudit);
}

}  // namespace
