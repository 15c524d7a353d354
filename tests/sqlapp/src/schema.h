// The schemas the application declares for its SQL databases.
#pragma once

#include <quernhold/sqldb/sqldb.h>

namespace sqlapp {

const quernhold::sqldb::Schema& OrdersSchema();
const quernhold::sqldb::Schema& AuditSchema();

}  // namespace sqlapp
