// migrate and schema run as separate processes against a copy of the
// example application under tests/sqlapp, built against this build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quernhold/cmd/quernhold/child.h"

namespace quernhold::cmd {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
void Replace(const fs::path& p, std::string_view from, std::string_view to) {
  std::string text = Read(p);
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  Write(p, text);
}

struct Out {
  std::string text;  // standard output and error
  int code = 0;
};

class Migrate : public ::testing::Test {
 protected:
  // A fresh copy for each test, at a place of its own that stays the same
  // from run to run, so that its build folder (kept under the build tree)
  // builds again only what changed.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(QH_CLI_BINARY_DIR) / "sqlapp" / info->name() / "app";
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
    fs::create_directories(root_);
    fs::copy(QH_SQLAPP, root_, fs::copy_options::recursive);
  }
  Out Run(std::vector<std::string> args, const fs::path& dir, std::vector<std::string> env = {}) {
    args.insert(args.begin(), QH_PROGRAM);
    env.push_back("CMAKE_PREFIX_PATH=" + std::string(QH_BUILD_DIR));
    env.push_back("XDG_CACHE_HOME=" + (fs::path(QH_CLI_BINARY_DIR) / "sqlapp-cache").string());
    auto ran = RunCollect(args, dir.string(), env);
    EXPECT_TRUE(ran) << ran.error().Text();
    if (!ran) return {};
    return {ran->output, ran->failed ? 1 : 0};
  }
  fs::path root_;
};

constexpr std::string_view kHeader = "#include <gtest/gtest.h>\n#include <quernhold/sqldbtest/sqldbtest.h>\n";

TEST_F(Migrate, FromASubfolderComparesEveryDatabaseAndPrintsASchema) {
  Out all = Run({"migrate"}, root_ / "src");
  EXPECT_EQ(all.code, 0) << all.text;
  EXPECT_EQ(all.text,
            "orders: 1 migration, and the schema matches them\n"
            "audit: 1 migration, and the schema matches them\n");
  Out schema = Run({"schema", "audit"}, root_ / "migrations" / "audit");
  EXPECT_EQ(schema.code, 0) << schema.text;
  EXPECT_EQ(schema.text, "\ncreate table events(id integer primary key, at integer not null, what text not null);\n");
  // The scratch folder is in TMPDIR only when that names an absolute folder,
  // else in /tmp: the command and the test it runs work in different folders.
  fs::create_directories(root_ / "src" / "here");
  Write(root_ / "src" / "plain", "");
  for (const char* tmpdir : {"here", "./here", "nosuch", "/nonexistent", "plain", ""}) {
    Out again = Run({"migrate", "audit"}, root_ / "src", {"TMPDIR=" + std::string(tmpdir)});
    EXPECT_EQ(again.code, 0) << tmpdir << ": " << again.text;
    EXPECT_EQ(again.text, "audit: 1 migration, and the schema matches them\n") << tmpdir;
  }
  Out unnamed = Run({"schema"}, root_);
  EXPECT_EQ(unnamed.text, "quernhold: the module checks orders, audit; name one\n");
  EXPECT_EQ(unnamed.code, 1);
  // A test that passes without answering.
  Write(root_ / "src" / "ghost_test.cc",
        std::string(kHeader) + "TEST(Ghost, Schema) {\n  quernhold::sqldb::MemoryScripts m(std::map<std::string, std::string>{});\n"
                               "  if (false) quernhold::sqldbtest::CheckSchema(\"ghost\", m, {}, \"\");\n}\n");
  Out ghost = Run({"migrate", "ghost"}, root_);
  EXPECT_EQ(ghost.code, 1);
  // Nothing appended: the answer file is not there.
  EXPECT_TRUE(ghost.text.starts_with("quernhold: the test Ghost.Schema answered nothing for \"ghost\": read "))
      << ghost.text;
  EXPECT_NE(ghost.text.find("answer.jsonl: No such file or directory\n"), std::string::npos) << ghost.text;
  EXPECT_NE(ghost.text.find("[  PASSED  ] 1 test."), std::string::npos) << ghost.text;
}

TEST_F(Migrate, NewWritesAMigrationThenADraft) {
  const fs::path schema = root_ / "src" / "schema.cc";
  Replace(schema, "default 0);", "default 0, note text);");
  Out differs = Run({"migrate", "orders"}, root_);
  EXPECT_EQ(differs.text,
            "orders: 1 migration, and the schema differs:\n"
            "  orders.note is declared in Order, and the migrations make no such column; is a migration missing?\n"
            "write it with: quernhold migrate orders new <what>\n");
  Out wrote = Run({"migrate", "orders", "new", "add a note"}, root_ / "src");
  EXPECT_EQ(wrote.code, 0) << wrote.text;
  EXPECT_EQ(wrote.text, "wrote ../migrations/orders/0002_add_a_note.sql:\n\n    ALTER TABLE \"orders\" ADD COLUMN note text;\n\n");
  EXPECT_EQ(Read(root_ / "migrations/orders/0002_add_a_note.sql"), "ALTER TABLE \"orders\" ADD COLUMN note text;\n");
  Out nothing = Run({"migrate", "orders", "new", "again"}, root_);
  EXPECT_EQ(nothing.text, "orders: its migrations make what the schema declares; nothing to write\n");
  // A column made NOT NULL is not altered in place: a draft.
  Replace(schema, "what text not null", "what text not null, who text not null");
  Replace(schema, "at integer not null,", "at integer,");
  Out draft = Run({"migrate", "audit", "new", "who"}, root_);
  EXPECT_EQ(draft.code, 0) << draft.text;
  EXPECT_NE(draft.text.find("wrote migrations/audit/0002_who.sql:\n\n    -- TODO: events.at is nullable"), std::string::npos)
      << draft.text;
  EXPECT_NE(draft.text.find("    -- TODO: events.who is declared in Event"), std::string::npos) << draft.text;
  EXPECT_TRUE(draft.text.ends_with("\nit is a draft: write what each TODO asks, then run the tests\n")) << draft.text;
  EXPECT_TRUE(fs::exists(root_ / "migrations/audit/0002_who.sql"));
}

// A check in a TEST_P runs (its tests are named Prefix/Suite.Name/Param), and
// so does one in a folder that the project adds although it calls project()
// of its own; only a folder the project does not add is a separate build,
// whose checks are not the project's.
TEST_F(Migrate, ParameterisedChecksAndChecksOfAddedFoldersRun) {
  const fs::path tests = root_ / "src" / "schema_test.cc";
  Replace(tests, "TEST(Audit, Schema) {", "class Audit : public ::testing::TestWithParam<int> {};\n\nTEST_P(Audit, Schema) {");
  Write(tests, Read(tests) + "\nnamespace {\nINSTANTIATE_TEST_SUITE_P(Twice, Audit, ::testing::Values(1, 2));\n}\n");
  // The orders check moves into a folder of its own with a project() of its
  // own, which the application adds.
  const std::string orders_check =
      "TEST(Orders, Schema) {\n"
      "  quernhold::sqldb::DirScripts migrations(SQLAPP_MIGRATIONS \"/orders\");\n"
      "  quernhold::sqldbtest::CheckSchema(\"orders\", migrations, sqlapp::OrdersSchema(), SQLAPP_MIGRATIONS \"/orders\");\n"
      "}\n";
  Replace(tests,
          "TEST(Orders, Schema) {\n  quernhold::sqldb::DirScripts migrations(kOrders);\n"
          "  quernhold::sqldbtest::CheckSchema(\"orders\", migrations, sqlapp::OrdersSchema(), kOrders);\n}\n",
          "");
  Write(root_ / "checks" / "CMakeLists.txt",
        "project(sqlapp_checks LANGUAGES CXX)\n"
        "add_executable(orders_check orders_test.cc)\n"
        "target_link_libraries(orders_check PRIVATE sqlapp quernhold::sqldbtest GTest::gtest_main)\n"
        "gtest_discover_tests(orders_check)\n");
  Write(root_ / "checks" / "orders_test.cc", std::string(kHeader) + "#include \"schema.h\"\n\n" + orders_check);
  Write(root_ / "CMakeLists.txt", Read(root_ / "CMakeLists.txt") + "add_subdirectory(checks)\n");
  // A separate build beside it, which the application does not add: its
  // check of the same database is not the application's.
  Write(root_ / "standalone" / "CMakeLists.txt", "project(standalone LANGUAGES CXX)\n");
  Write(root_ / "standalone" / "orders_test.cc", std::string(kHeader) + orders_check);

  Out all = Run({"migrate"}, root_ / "src");
  EXPECT_EQ(all.code, 0) << all.text;
  EXPECT_EQ(all.text,
            "orders: 1 migration, and the schema matches them\n"
            "audit: 1 migration, and the schema matches them\n");
  Out schema = Run({"schema", "audit"}, root_);
  EXPECT_EQ(schema.code, 0) << schema.text;
  EXPECT_EQ(schema.text, "\ncreate table events(id integer primary key, at integer not null, what text not null);\n");
  Out nothing = Run({"migrate", "audit", "new", "again"}, root_);
  EXPECT_EQ(nothing.text, "audit: its migrations make what the schema declares; nothing to write\n");
}

// Failures found before anything is built.
TEST_F(Migrate, ChecksThatCannotRunFailWithWhereTheyAre) {
  const std::string tests = (root_ / "src").string();
  struct Case {
    std::string name, file, text;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"a helper", "helper_test.cc",
       std::string(kHeader) + "void Check() {\n  quernhold::sqldbtest::CheckSchema(\"jobs\", m, s, d);\n}\n",
       {"migrate", "jobs"},
       "quernhold: the check of \"jobs\" at " + tests +
           "/helper_test.cc:4 is in a helper; call it from a TEST, TEST_F or TEST_P body, which --gtest_filter can "
           "name\n"},
      {"twice, another named", "again_test.cc",
       std::string(kHeader) + "TEST(A, B) { quernhold::sqldbtest::CheckSchema(\"orders\", m, s, d); }\n",
       {"migrate", "audit"},
       "quernhold: \"orders\" is checked twice, at " + tests + "/again_test.cc:3 and at " + tests +
           "/schema_test.cc:13; one check a database\n"},
      {"does not tokenize", "broken_test.cc", "int x;\n  const char* s = \"open;\n", {"schema", "audit"},
       "quernhold: " + tests + "/broken_test.cc:2:19: a string literal that does not end\n"},
      {"not a literal, not found", "var_test.cc",
       std::string(kHeader) + "TEST(A, B) { quernhold::sqldbtest::CheckSchema(kName, m, s, d); }\n",
       {"migrate", "jobs"},
       "quernhold: no test checks \"jobs\"; the module checks orders, audit; the checks at " + tests +
           "/var_test.cc:3 name their database other than by a literal\n"},
      {"skipped folders", "build/x_test.cc", "\"open", {"migrate", "nothing"},
       "quernhold: no test checks \"nothing\"; the module checks orders, audit\n"},
      {"usage", "", "", {"schema", "audit", "new", "x"}, ""},
  };
  for (const Case& c : cases) {
    fs::path file;
    if (!c.file.empty()) {
      file = root_ / "src" / c.file;
      Write(file, c.text);
    }
    if (c.name == "skipped folders") {
      Write(root_ / "src" / "build" / "CMakeCache.txt", "");
      Write(root_ / "src" / ".hidden" / "y_test.cc", "\"open");
      Write(root_ / "other" / "CMakeLists.txt", "project(other)\n");
      Write(root_ / "other" / "z_test.cc", "\"open");
    }
    Out out = Run(c.args, root_);
    EXPECT_EQ(out.code, 1) << c.name;
    if (c.name == "usage")
      EXPECT_TRUE(out.text.starts_with("quernhold: usage, a name being the one sqldb::Open takes")) << out.text;
    else
      EXPECT_EQ(out.text, c.want) << c.name;
    if (!c.file.empty()) fs::remove(file);
  }
  Out outside = Run({"migrate"}, "/");
  EXPECT_EQ(outside.text,
            "quernhold: no CMakeLists.txt here or above: run it inside the module whose tests check its databases\n");
}

}  // namespace
}  // namespace quernhold::cmd
