// A store directory for the SQL databases' tests, with a log to look into
// and a bare SQLite connection for looking under the engine.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "quernhold/base/log.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb::testing {

inline const Context kBg = Context::Background();

inline std::shared_ptr<internal::sqlite::MemoryScripts> ScriptsOf(std::map<std::string, std::string> files) {
  return std::make_shared<internal::sqlite::MemoryScripts>(std::move(files));
}

class SqlFixture : public internal::testutil::StoreFixture {
 protected:
  void SetUp() override { OpenStore(); }
  void OpenStore(std::int64_t memory = 0) {
    OpenStoreWith({.Logger = Logger(log_), .Manual = true, .Memory = memory});
  }
  // "items" with an id, a unique name and a note.
  std::shared_ptr<DB> OpenItems(std::initializer_list<Option> options = {}) {
    auto scripts = ScriptsOf({{"0001_items.sql",
                               "create table items(id integer primary key, name text not null unique, note text);"}});
    auto db = Open(kBg, *store_, "items", scripts.get(), nullptr, options);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  std::string Path(const std::string& name) const { return StoreDir() + "/sql/" + name + ".db"; }

  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
};

}  // namespace quernhold::sqldb::testing
