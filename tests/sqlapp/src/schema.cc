/*
 * Declares the orders and audit schemas as function-local statics built once on first call and
 * returned by reference, so they live for the whole program. Each lists its tables with a second
 * name and the SQL that creates them.
 */
#include "schema.h"

namespace sqlapp {

const quernhold::sqldb::Schema& OrdersSchema() {
  static const quernhold::sqldb::Schema schema{
      .Tables = {{"customers", "Customer"}, {"orders", "Order"}},
      .SQL = R"sql(
create table customers(id integer primary key, name text not null);
create table orders(id integer primary key, customer integer not null references customers(id), total integer not null default 0);
create index orders_customer on orders(customer);
)sql"};
  return schema;
}

const quernhold::sqldb::Schema& AuditSchema() {
  static const quernhold::sqldb::Schema schema{
      .Tables = {{"events", "Event"}},
      .SQL = R"sql(
create table events(id integer primary key, at integer not null, what text not null);
)sql"};
  return schema;
}

}  // namespace sqlapp
