// A store directory for the SQL databases' tests, with a log to look into
// and a bare SQLite connection for looking under the engine.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "quernhold/base/log.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb::testing {

inline const Context kBg = Context::Background();

inline std::shared_ptr<internal::sqlite::MemoryScripts> ScriptsOf(std::map<std::string, std::string> files) {
  return std::make_shared<internal::sqlite::MemoryScripts>(std::move(files));
}

class SqlFixture : public ::testing::Test {
 protected:
  void SetUp() override { OpenStore(); }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close(kBg));
    }
  }
  void OpenStore(std::int64_t memory = 0) {
    if (store_) {
      EXPECT_FALSE(store_->Close(kBg));
    }
    store_.reset();
    auto s = ::quernhold::Open(kBg, dir_.Join("store"), {.Logger = Logger(log_), .Manual = true, .Memory = memory});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  // "items" with an id, a unique name and a note.
  std::shared_ptr<DB> OpenItems(std::initializer_list<Option> options = {}) {
    auto scripts = ScriptsOf({{"0001_items.sql",
                               "create table items(id integer primary key, name text not null unique, note text);"}});
    auto db = Open(kBg, *store_, "items", scripts.get(), nullptr, options);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  std::string Path(const std::string& name) const { return dir_.Join("store") + "/sql/" + name + ".db"; }

  internal::testutil::TempDir dir_;
  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
  std::unique_ptr<Store> store_;
};

}  // namespace quernhold::sqldb::testing
