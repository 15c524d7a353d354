// The migrate and schema commands: they find the calls of
// quernhold::sqldbtest::CheckSchema in a CMake project's tests, build the
// project, run the one test that holds the chosen call with QUERNHOLD_SQLDB
// telling the check what to do, and print the answer it appends to a file.
// They open no store and reach no server.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "quernhold/base/format.h"
#include "quernhold/cmd/quernhold/child.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/scan.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/json/json.h"

namespace quernhold::cmd {

namespace fs = std::filesystem;

namespace migrate {

// One call of CheckSchema found in a test source; ChecksIn makes one for each call whose database
// is named by a literal.
struct Check {
  std::string database;
  std::string test;  // "Suite.Name"; empty in a helper
  // The folder of the test source that holds the call.
  std::string dir;
  std::string at;              // "path:line"
  bool parameterised = false;  // in a TEST_P body
};

// One line of the answer file, decoded by ReadAnswer; when error is set, Show reports only it.
struct Answer {
  std::string database, dir;
  std::int64_t migrations = 0;
  std::vector<std::string> differences, notes;
  std::string wrote, sql;
  bool unfinished = false;
  std::string schema, error;
};

// command ends as "migrate", "schema" or "new"; name is the database asked for, empty for none;
// what is the text given after "new".
struct Parsed {
  std::string command, name, what;
};

// Worked cases: "migrate" gives {migrate}; "schema db" gives {schema, db}; "migrate db new
// add_users" gives {new, db, add_users}; "migrate new add_users" gives {new, "", add_users};
// "schema db extra" fails with the usage text.
Result<Parsed> Parse(Args args) {
  const Error usage = Error::New(std::string(UsageOf("migrate")));
  if (args.empty()) return Fail(usage);
  Parsed p{.command = args[0]};
  std::size_t i = 1;
  // "new" in the second place is never taken as a database name, so "migrate new x" means a new
  // migration for the only database.
  if (args.size() > 1 && args[1] != "new") {
    p.name = args[1];
    i = 2;
  }
  const std::size_t left = args.size() - i;
  if (p.command == "schema" && left == 0) return p;
  if (p.command == "migrate" && left == 0) return p;
  if (p.command == "migrate" && left == 2 && args[i] == "new") {
    p.command = "new";
    p.what = args[i + 1];
    return p;
  }
  return Fail(usage);
}

// Reads the whole file in binary mode, so no bytes are changed. On failure it sets err and returns
// empty, so callers must test err: an empty file also gives an empty string.
std::string ReadText(const fs::path& p, Error& err) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    err = Errorf("read %s: %s", p.string(), std::strerror(errno));
    return {};
  }
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether a CMakeLists.txt text calls project(.
bool CallsProject(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // A line shorter than "project" cannot call it. Lines are compared after leading blanks, so "#
    // project(" in a comment does not count.
    if (line.size() < 7) continue;
    std::string word;
    // The match ignores case, as CMake command names do: "  Project (demo)" counts, but
    // "project_x(" does not, because the text after the word must start with "(" once blanks are
    // skipped.
    for (char c : line.substr(0, 7)) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word != "project") continue;
    std::string_view rest = line.substr(7);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '(') return true;
  }
  return false;
}

// A missing or unreadable CMakeLists.txt means the folder is not a project.
bool IsProject(const fs::path& dir) {
  std::error_code ec;
  const fs::path lists = dir / "CMakeLists.txt";
  if (!fs::is_regular_file(lists, ec)) return false;
  Error err;
  std::string text = ReadText(lists, err);
  return !err && CallsProject(text);
}

// Walks up from start and stops at the nearest folder whose CMakeLists.txt calls project(. A
// subproject's own folder therefore wins over the top project.
Result<std::string> ProjectRoot(const std::string& start) {
  fs::path dir = start;
  for (;;) {
    if (IsProject(dir)) return dir.string();
    // At the filesystem root parent_path() equals the path itself, which ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return Fail(Error::New("no CMakeLists.txt here or above: run it inside the module whose tests check its databases"));
}

// Everything Walk gathers from the project's test sources, in one place.
struct Found {
  std::vector<Check> checks;
  std::vector<std::string> unnamed;  // positions of checks without a literal name
};

// The folders of the project's own build, asked of CMake once a folder with
// a project() of its own is met: such a folder is part of the project when
// the project adds it (add_subdirectory), and another project, a separate
// build, when it does not.
class Folders {
 public:
  explicit Folders(std::string root) : root_(std::move(root)) {}
  Result<bool> Added(const fs::path& dir);

 private:
  std::string root_;
  // Empty until the first call of Added; after that it holds the answer of the one CMake run.
  std::optional<std::set<std::string>> added_;  // real paths
};

// Returns true for folders the walk must not enter: data, vendored or hidden names, build trees,
// and folders with their own project() that the root's build does not add.
Result<bool> SkipDirectory(const fs::path& path, const std::string& name, Folders& folders) {
  if (name == "testdata" || name == "vendor" || name.starts_with(".") || name.starts_with("_")) return true;
  std::error_code ec;
  if (fs::exists(path / "CMakeCache.txt", ec)) return true;  // a build tree
  // Only a folder that calls project() needs CMake to decide, so a plain project never configures
  // just to be walked.
  if (!IsProject(path)) return false;
  auto added = folders.Added(path);
  if (!added) return Fail(added.error());
  return !*added;
}

// Any error from reading or tokenizing the file stops the whole walk. A call whose database is not
// a literal is kept only by its position, for error messages.
Error ChecksIn(const fs::path& file, Found& found) {
  Error err;
  std::string text = ReadText(file, err);
  if (err) return err;
  auto tokens = scan::Tokenize(text);
  if (!tokens) return Errorf("%s:%w", file.string(), tokens.error());
  for (const scan::Call& c : scan::Calls(*tokens)) {
    std::string at = Sprintf("%s:%d", file.string(), c.line);
    if (!c.literal) {
      found.unnamed.push_back(std::move(at));
      continue;
    }
    // The order of the fields matches Check: database, test, dir, at, parameterised.
    found.checks.push_back(Check{c.database, c.test, file.parent_path().string(), std::move(at), c.parameterised});
  }
  return {};
}

Error Walk(const fs::path& dir, Found& found, Folders& folders) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // Entries are gathered first so that they can be sorted. A failed read of the folder ends the
  // walk with that error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Errorf("read %s: %s", dir.string(), ec.message());
  // Sorting by file name makes the order of checks, and of CMake's lazy first run, the same on
  // every machine.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    // symlink_status does not follow links, so a linked folder or file is neither walked nor
    // scanned, and loops are not possible.
    const fs::file_status st = e.symlink_status(ec);
    if (ec) return Errorf("stat %s: %s", e.path().string(), ec.message());
    if (fs::is_directory(st)) {
      auto skip = SkipDirectory(e.path(), name, folders);
      if (!skip) return skip.error();
      if (*skip) continue;
      // Recurses with the same Found and Folders, so every level adds to one list and CMake runs
      // at most once.
      if (Error err = Walk(e.path(), found, folders)) return err;
      continue;
    }
    // Only test sources, named "*_test.cc" or "*_test.cpp", are scanned.
    if (fs::is_regular_file(st) && (name.ends_with("_test.cc") || name.ends_with("_test.cpp")))
      if (Error err = ChecksIn(e.path(), found)) return err;
  }
  return {};
}

Result<Found> FindChecks(const std::string& root) {
  Found found;
  Folders folders(root);
  if (Error err = Walk(root, found, folders)) return Fail(err);
  // The checks are ordered by their "path:line" text, compared as strings. The first of two checks
  // of the same database is the one that Pick names first in its error.
  std::stable_sort(found.checks.begin(), found.checks.end(),
                   [](const Check& a, const Check& b) { return a.at < b.at; });
  return found;
}

// Joins with ", " and adds no quotes; an empty list gives an empty string.
std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// An empty name means no check was asked for by name and none was found. Checks not named by a
// literal are added to the message, since they may be the ones sought.
Error NotFound(const std::string& name, const std::vector<std::string>& names, const std::vector<std::string>& unnamed) {
  std::string msg;
  if (name.empty()) {
    msg = "no test calls sqldbtest::CheckSchema";
  } else {
    msg = Sprintf("no test checks %q", name);
    if (!names.empty()) msg += "; the module checks " + JoinQuoted(names);
  }
  if (!unnamed.empty())
    msg += "; the checks at " + JoinQuoted(unnamed) + " name their database other than by a literal";
  return Error::New(msg);
}

// all is true only for a bare "migrate". Any database checked twice is an error, even when another
// database is asked for by name.
Result<std::vector<Check>> Pick(const Found& found, const std::string& name, bool all) {
  std::map<std::string, const Check*> by_name;
  std::vector<std::string> names;
  for (const Check& c : found.checks) {
    auto [it, fresh] = by_name.emplace(c.database, &c);
    if (!fresh)
      return Fail(Errorf("%q is checked twice, at %s and at %s; one check a database", c.database, it->second->at, c.at));
    names.push_back(c.database);
  }
  if (!name.empty()) {
    auto it = by_name.find(name);
    if (it == by_name.end()) return Fail(NotFound(name, names, found.unnamed));
    // The result copies the Check, so it does not point into found.
    return std::vector<Check>{*it->second};
  }
  if (found.checks.empty()) return Fail(NotFound("", names, found.unnamed));
  // A single check is taken without being named; with two or more, only "migrate" with no name
  // takes them all.
  if (found.checks.size() == 1 || all) return found.checks;
  return Fail(Errorf("the module checks %s; name one", JoinQuoted(names)));
}

// A folder removed, with everything in it, when it goes. It is in TMPDIR
// only when that names an absolute folder, else in /tmp: the test that
// answers into it runs in another folder.
class Scratch {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why pattern is passed as writable
  // data. On failure path_ stays empty and err_ is set.
  Scratch() {
    std::string pattern = internal::files::FolderFromEnv({"TMPDIR"}) + "/quernhold-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
    else err_ = Errorf("make a temporary directory: %s", std::strerror(errno));
  }
  ~Scratch() {
    std::error_code ec;
    // Nothing is removed when creation failed, because path_ is then empty.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Copying is refused so that the folder is removed by one owner only.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  const Error& err() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

// The project's build folder in the user's cache folder, one a project root.
std::string BuildFolder(const std::string& root) {
  std::string cache;
  // XDG_CACHE_HOME counts only when it is absolute. After it comes a non-empty HOME, and then
  // /tmp.
  if (const char* x = ::getenv("XDG_CACHE_HOME"); x && *x == '/') cache = x;
  else if (const char* h = ::getenv("HOME"); h && *h) cache = std::string(h) + "/.cache";
  else cache = "/tmp";
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the root
  for (unsigned char c : root) hash = (hash ^ c) * 1099511628211ull;
  // Gives, for example, "<cache>/quernhold/build/app-" followed by 16 hex digits for the root
  // "/src/app". The hash keeps two projects that share a folder name in separate builds.
  return Sprintf("%s/quernhold/build/%s-%016x", cache, fs::path(root).filename().string(), hash);
}

bool OnPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Empty PATH entries are skipped; a directory counts when the program in it can be executed.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Configures the project in its build folder (with Ninja when the folder is
// new and ninja is there), asking CMake's file API for the code model.
Result<Ran> Configure(const std::string& root, const std::string& build) {
  std::error_code ec;
  // The empty codemodel-v2 query file asks CMake's file API to write the code model under reply,
  // which BuildFolders reads.
  const fs::path query = fs::path(build) / ".cmake" / "api" / "v1" / "query";
  fs::create_directories(query, ec);
  if (ec) return Fail(Errorf("make the build folder %s: %s", build, ec.message()));
  if (!std::ofstream(query / "codemodel-v2"))
    return Fail(Errorf("write %s: %s", (query / "codemodel-v2").string(), std::strerror(errno)));
  std::vector<std::string> configure{"cmake", "-S", root, "-B", build};
  // A generator is picked only for a fresh build folder: CMake refuses to change the generator of
  // an existing cache.
  if (!fs::exists(fs::path(build) / "CMakeCache.txt", ec) && OnPath("ninja")) {
    configure.push_back("-G");
    configure.push_back("Ninja");
  }
  // Whether cmake failed is left to the caller, which checks failed and prints the output.
  return RunCollect(configure, root);
}

// Falls back to the lexically normal path when canonicalising fails. Both the walk and the code
// model go through here, so their paths compare equal.
std::string RealPathOf(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : real.string();
}

// The source folders of a configured build, from the code model CMake wrote
// into it.
Result<std::set<std::string>> BuildFolders(const std::string& build) {
  const fs::path reply = fs::path(build) / ".cmake" / "api" / "v1" / "reply";
  std::string index;
  std::error_code ec;
  for (fs::directory_iterator it(reply, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // CMake may leave several index files; the one with the greatest name is taken as the newest.
    if (n.starts_with("index-") && n.ends_with(".json") && n > index) index = n;
  }
  const Error none = Errorf("cmake wrote no code model into %s", reply.string());
  if (index.empty()) return Fail(none);
  Error err;
  auto idx = json::Parse(ReadText(reply / index, err));
  if (err) return Fail(err);
  if (!idx) return Fail(Errorf("%s: %w", (reply / index).string(), idx.error()));
  std::string model_file;
  const json::Value* answers = json::Field(*idx, "reply");
  const json::Value* codemodel = answers ? json::Field(*answers, "codemodel-v2") : nullptr;
  // json::Decode returns an error when the field is missing or of the wrong type, so any such gap
  // is reported as no code model.
  if (!codemodel || json::Decode(json::Field(*codemodel, "jsonFile"), model_file) || model_file.empty())
    return Fail(none);
  auto model = json::Parse(ReadText(reply / model_file, err));
  if (err) return Fail(err);
  if (!model) return Fail(Errorf("%s: %w", (reply / model_file).string(), model.error()));
  std::string source;
  const json::Value* paths = json::Field(*model, "paths");
  if (!paths || json::Decode(json::Field(*paths, "source"), source) || source.empty()) return Fail(none);
  std::set<std::string> folders;
  const json::Value* configurations = json::Field(*model, "configurations");
  if (!configurations || !configurations->is_array()) return Fail(none);
  for (const json::Value& config : configurations->elements()) {
    const json::Value* dirs = json::Field(config, "directories");
    if (!dirs || !dirs->is_array()) continue;
    for (const json::Value& d : dirs->elements()) {
      std::string rel;
      if (json::Decode(json::Field(d, "source"), rel)) continue;
      const fs::path p(rel);
      // Directory sources may be relative to the top source folder, such as "." for the top
      // itself, so they are joined to paths.source before being made real.
      folders.insert(RealPathOf(p.is_absolute() ? p : fs::path(source) / p));
    }
  }
  return folders;
}

// The first call configures the root's build and keeps its folders; later calls only look them up.
Result<bool> Folders::Added(const fs::path& dir) {
  if (!added_) {
    const std::string build = BuildFolder(root_);
    auto configured = Configure(root_, build);
    if (!configured) return Fail(configured.error());
    // A failure is not stored in added_, so a later call runs CMake again.
    if (configured->failed)
      return Fail(Errorf("cmake, asked whether the project adds %s (a folder with a project() of its own), failed: "
                         "%w\n%s",
                         dir.string(), configured->failed, configured->output));
    auto folders = BuildFolders(build);
    if (!folders) return Fail(folders.error());
    added_ = std::move(*folders);
  }
  return added_->contains(RealPathOf(dir));
}

// Whether a test that GoogleTest lists as `listed` ("Suite.Name", or
// "Prefix/Suite.Name/Param" for a TEST_P) runs the check's body.
bool RunsCheck(std::string_view listed, const Check& c) {
  // A plain TEST or TEST_F must match "Suite.Name" exactly.
  if (!c.parameterised) return listed == c.test;
  const std::size_t dot = c.test.find('.');
  const std::string_view suite = std::string_view(c.test).substr(0, dot);
  const std::string_view name = std::string_view(c.test).substr(dot + 1);
  const std::size_t at = listed.find('.');
  if (at == std::string_view::npos) return false;
  const std::string_view listed_suite = listed.substr(0, at), listed_name = listed.substr(at + 1);
  // For a TEST_P, "Pool.Reads" matches "Sizes/Pool.Reads/0": the suite is "Pool" itself or ends in
  // "/Pool". "MyPool.Reads/0" fails because the character before "Pool" must be "/".
  const bool suite_ok = listed_suite == suite ||
                        (listed_suite.size() > suite.size() && listed_suite.ends_with(suite) &&
                         listed_suite[listed_suite.size() - suite.size() - 1] == '/');
  // The name must be followed by "/", so "Reads/0" matches but "Reads" or "ReadsMore/0" do not.
  return suite_ok && listed_name.size() > name.size() && listed_name.starts_with(name) &&
         listed_name[name.size()] == '/';
}

struct TestProgram {
  std::string program;
  std::string test;  // the name --gtest_filter takes: for a TEST_P, its first instance
};

// The test program that holds the check's test, looked up among the tests
// CTest lists, then in each of their programs' own lists.
Result<TestProgram> TestExecutable(const std::string& build, const Check& c, const std::string& root) {
  // The ctest listing needs a configured and built folder; Ask runs this only after both have been
  // done.
  auto listed = RunCollect({"ctest", "--test-dir", build, "--show-only=json-v1"}, root);
  if (!listed) return Fail(listed.error());
  if (listed->failed) return Fail(Errorf("ctest --show-only: %w\n%s", listed->failed, listed->output));
  auto v = json::Parse(listed->output);
  if (!v) return Fail(Errorf("ctest --show-only: %w", v.error()));
  std::vector<std::string> programs;
  if (const json::Value* tests = json::Field(*v, "tests"); tests && tests->is_array()) {
    for (const json::Value& t : tests->elements()) {
      const json::Value* command = json::Field(t, "command");
      if (!command || !command->is_array() || command->elements().empty()) continue;
      std::string program, name;
      (void)json::Decode(&command->elements()[0], program);
      (void)json::Decode(json::Field(t, "name"), name);
      // gtest_discover_tests runs each test by its GoogleTest name.
      for (const json::Value& arg : command->elements()) {
        std::string a;
        // Skips the 15 characters of "--gtest_filter=", so a test added by gtest_discover_tests is
        // matched by its GoogleTest name rather than its CTest name.
        if (!json::Decode(&arg, a) && a.starts_with("--gtest_filter=")) name = a.substr(15);
      }
      // The first matching test wins; for a TEST_P, that is its first listed instance.
      if (RunsCheck(name, c)) return TestProgram{program, name};
      // Programs are kept once each, in the order first met, for the fallback below.
      if (std::find(programs.begin(), programs.end(), program) == programs.end()) programs.push_back(program);
    }
  }
  // Tests registered otherwise: each program's own list, whose lines read
  // "Suite." and then "  Name" (a TEST_P's "Prefix/Suite." and "  Name/0  # GetParam() = 1").
  for (const std::string& p : programs) {
    auto list = RunCollect({p, "--gtest_list_tests"}, root);
    // A program that cannot list its tests is skipped rather than failing the search.
    if (!list || list->failed) continue;
    std::istringstream in(list->output);
    std::string current;
    for (std::string line; std::getline(in, line);) {
      // A line that does not start with a space opens a suite; its first word keeps the trailing
      // ".", so current + n reads "Suite.Name".
      if (!line.starts_with(" ")) {
        current = line.substr(0, line.find(' '));
        continue;
      }
      std::string n = line.substr(line.find_first_not_of(' '));
      // Cuts off the "# GetParam() = ..." comment after the name.
      n = n.substr(0, n.find(' '));
      if (RunsCheck(current + n, c)) return TestProgram{p, current + n};
    }
  }
  return Fail(Errorf("no test program of %s holds %s", build, c.test));
}

// Reads the answer file one JSON line at a time and returns the first well-formed line whose
// database equals the one asked for.
Result<Answer> ReadAnswer(const std::string& path, const std::string& database) {
  Error err;
  std::string text = ReadText(path, err);
  if (err) return Fail(err);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto v = json::Parse(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    // Lines that are not JSON objects are skipped, and so is the last empty piece after a final
    // newline.
    if (!v || !v->is_object()) continue;
    Answer a;
    bool bad = false;
    for (auto [field, out] : {std::pair<std::string_view, std::string*>{"database", &a.database}, {"dir", &a.dir},
                              {"wrote", &a.wrote}, {"sql", &a.sql}, {"schema", &a.schema}, {"error", &a.error}})
      bad = bad || json::Decode(json::Field(*v, field), *out, field);
    bad = bad || json::Decode(json::Field(*v, "migrations"), a.migrations, "migrations");
    bad = bad || json::Decode(json::Field(*v, "unfinished"), a.unfinished, "unfinished");
    for (auto [field, out] : {std::pair<std::string_view, std::vector<std::string>*>{"differences", &a.differences},
                              {"notes", &a.notes}}) {
      const json::Value* list = json::Field(*v, field);
      // An absent or null list leaves the field empty; any other type than an array marks the line
      // bad.
      if (!list || list->is_null()) continue;
      if (!list->is_array()) {
        bad = true;
        continue;
      }
      for (const json::Value& s : list->elements()) {
        std::string one;
        bad = bad || json::Decode(&s, one, field);
        out->push_back(std::move(one));
      }
    }
    // A line with any field of the wrong type is dropped whole rather than used in part.
    if (bad) continue;
    if (a.database == database) return a;
  }
  return Fail(Error::New("no answer of that name"));
}

Result<Answer> Ask(const std::string& root, const Check& c, const std::string& command, const std::string& what) {
  // --gtest_filter can select only a named test, so a check made inside a helper cannot be run
  // alone.
  if (c.test.empty())
    return Fail(Errorf("the check of %q at %s is in a helper; call it from a TEST, TEST_F or TEST_P body, which "
                       "--gtest_filter can name",
                       c.database, c.at));
  // The scratch folder lives until Ask returns, so the answer file is read before it is removed.
  Scratch scratch;
  if (scratch.err()) return Fail(scratch.err());
  const std::string answer = scratch.path() + "/answer.jsonl";
  // The instruction reads, for example,
  // {"answer":"<scratch>/answer.jsonl","command":"migrate","database":"main","what":""}.
  std::string instruction = "{\"answer\":";
  json::AppendString(instruction, answer);
  instruction += ",\"command\":";
  json::AppendString(instruction, command);
  instruction += ",\"database\":";
  json::AppendString(instruction, c.database);
  instruction += ",\"what\":";
  json::AppendString(instruction, what);
  instruction += "}";

  // Configure, build, find the program, then run it: each step needs the one before it, and each
  // failure carries the tool's output.
  const std::string build = BuildFolder(root);
  auto configured = Configure(root, build);
  if (!configured) return Fail(configured.error());
  if (configured->failed)
    return Fail(Errorf("cmake for %q failed: %w\n%s", c.database, configured->failed, configured->output));
  auto built = RunCollect({"cmake", "--build", build}, root);
  if (!built) return Fail(built.error());
  if (built->failed)
    return Fail(Errorf("cmake --build for %q failed: %w\n%s", c.database, built->failed, built->output));
  auto program = TestExecutable(build, c, root);
  if (!program) return Fail(Errorf("the test %s for %q: %w", c.test, c.database, program.error()));
  // The filter runs only the test that holds the check, and the instruction reaches it through
  // QUERNHOLD_SQLDB.
  auto ran = RunCollect({program->program, "--gtest_filter=" + program->test}, root, {"QUERNHOLD_SQLDB=" + instruction});
  if (!ran) return Fail(Errorf("the test %s for %q failed: %w\n", c.test, c.database, ran.error()));
  if (ran->failed)
    return Fail(Errorf("the test %s for %q failed: %w\n%s", c.test, c.database, ran->failed, ran->output));
  // A test that passes but writes no line for this database is still an error, and its output is
  // shown.
  auto a = ReadAnswer(answer, c.database);
  if (!a) return Fail(Errorf("the test %s answered nothing for %q: %w\n%s", c.test, c.database, a.error(), ran->output));
  return a;
}

// Indents each line that has text by four spaces and leaves blank lines as they are: "a\n\nb"
// becomes "    a\n\n    b".
std::string Indent(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (line.find_first_not_of(" \t\r\n") != std::string_view::npos) out += "    ";
    out += line;
    pos = end;
  }
  return out;
}

Error Show(const std::string& wd, const std::string& command, const Answer& a) {
  // An error in the answer takes the place of everything else.
  if (!a.error.empty()) return Errorf("%s: %s", a.database, a.error);
  if (command == "new") {
    // An empty wrote means the migrations already build the declared schema.
    if (a.wrote.empty())
      return WriteOut(1, Sprintf("%s: its migrations make what the schema declares; nothing to write\n", a.database));
    std::error_code ec;
    // The written file is shown relative to the working folder when that can be computed, and by
    // its full path otherwise.
    fs::path rel = fs::relative(a.wrote, wd, ec);
    std::string shown = ec || rel.empty() ? a.wrote : rel.string();
    std::string text = Sprintf("wrote %s:\n\n%s\n", shown, Indent(a.sql));
    if (a.unfinished) text += "it is a draft: write what each TODO asks, then run the tests\n";
    return WriteOut(1, text);
  }
  if (command == "schema") return WriteOut(1, a.schema);
  // One migration reads "1 migration", and three read "3 migrations".
  const std::string count = a.migrations == 1 ? "1 migration" : Sprintf("%d migrations", a.migrations);
  std::string text;
  if (!a.differences.empty()) {
    text = Sprintf("%s: %s, and the schema differs:\n", a.database, count);
    for (const std::string& d : a.differences) text += Sprintf("  %s\n", d);
    text += Sprintf("write it with: quernhold migrate %s new <what>\n", a.database);
  } else {
    text = Sprintf("%s: %s, and the schema matches them\n", a.database, count);
  }
  for (const std::string& n : a.notes) text += Sprintf("  note: %s\n", n);
  return WriteOut(1, text);
}

}  // namespace migrate

Error MigrateOrSchema(Args args) {
  auto p = migrate::Parse(args);
  if (!p) return p.error();
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) return Errorf("the working directory: %s", ec.message());
  auto root = migrate::ProjectRoot(wd.string());
  if (!root) return root.error();
  auto found = migrate::FindChecks(*root);
  if (!found) return found.error();
  // Only "migrate" takes every check when no name is given; "schema" and "new" need exactly one.
  auto picked = migrate::Pick(*found, p->name, p->command == "migrate");
  if (!picked) return picked.error();
  // Checks are asked one at a time. The first error stops the loop, after earlier databases have
  // already printed their answers.
  for (const migrate::Check& c : *picked) {
    auto a = migrate::Ask(*root, c, p->command, p->what);
    if (!a) return a.error();
    if (Error e = migrate::Show(wd.string(), p->command, *a)) return e;
  }
  return {};
}

}  // namespace quernhold::cmd
