/*
 * Runs the tokenizer and the finder of checks on small C++ sources and compares what they report.
 * Each source in the first test gets kInclude prepended and goes through Tokenize, then Calls, and
 * each found call is rendered as one string so a case lists its expected calls in order. The
 * second test feeds sources whose literal or comment never ends and expects Tokenize to fail with
 * the line and column where that construct began.
 */
#include "quernhold/cmd/quernhold/scan.h"

#include <gtest/gtest.h>

namespace quernhold::cmd::scan {
namespace {

// A tokenizer failure fails the test with its error text, and the empty list that follows still
// lets the caller's comparison run.
std::vector<Call> CallsOf(std::string_view src) {
  auto tokens = Tokenize(src);
  EXPECT_TRUE(tokens) << tokens.error().Text();
  return tokens ? Calls(*tokens) : std::vector<Call>{};
}

constexpr std::string_view kInclude = "#include \"quernhold/sqldbtest/sqldbtest.h\"\n";

TEST(Scan, FindsChecksByTheirSpellingAndPlace) {
  struct Case {
    std::string name, src;
    // "database@test" each; database "?" when not a literal; "/p" after a
    // TEST_P's test, whose tests carry an instance's prefix and parameter
    std::vector<std::string> want;
  } cases[] = {
      {"qualified in TEST", "TEST(Orders, Schema) {\n quernhold::sqldbtest::CheckSchema(\"orders\", m, s, d);\n}",
       {"orders@Orders.Schema"}},
      {"global qualifier, TEST_F", "TEST_F(F, N) { ::quernhold::sqldbtest::CheckSchema(\"a\", m, s, d); }", {"a@F.N"}},
      {"short qualifier, TEST_P", "TEST_P(P, N) { if (x) { sqldbtest::CheckSchema(\"a\", m); } }", {"a@P.N/p"}},
      {"bare without using", "TEST(A, B) { CheckSchema(\"a\", m); }", {}},
      {"bare after using", "using quernhold::sqldbtest::CheckSchema;\nTEST(A, B) { CheckSchema(\"a\", m); }",
       {"a@A.B"}},
      {"bare after using namespace", "using namespace quernhold::sqldbtest;\nTEST(A, B) { CheckSchema(\"a\"); }",
       {"a@A.B"}},
      {"a member of another name", "TEST(A, B) { x.CheckSchema(\"a\"); other::CheckSchema(\"b\"); }", {}},
      {"a helper after a TEST_P", "TEST_P(P, N) {}\nvoid f() { sqldbtest::CheckSchema(\"h\"); }", {"h@"}},
      {"in a helper", "void Helper() { sqldbtest::CheckSchema(\"h\", m); }\nTEST(A, B) { Helper(); }", {"h@"}},
      {"after a test body", "TEST(A, B) { {} }\nvoid f() { sqldbtest::CheckSchema(\"x\"); }", {"x@"}},
      {"name not a literal", "TEST(A, B) { sqldbtest::CheckSchema(kName, m); sqldbtest::CheckSchema(\"a\" \"b\"); }",
       {"?@A.B", "?@A.B"}},
      {"raw string name", "TEST(A, B) { sqldbtest::CheckSchema(R\"x(a)x\", m); }", {"a@A.B"}},
      {"in comments, strings and macros",
       "// sqldbtest::CheckSchema(\"c\")\n/* sqldbtest::CheckSchema(\"d\") */\n"
       "const char* s = \"sqldbtest::CheckSchema(\\\"e\\\")\";\n#define X sqldbtest::CheckSchema(\"f\") \\\n  more\n"
       "TEST(A, B) { char q = '\"'; sqldbtest::CheckSchema(\"g\"); }",
       {"g@A.B"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Call& call : CallsOf(std::string(kInclude) + c.src))
      got.push_back((call.literal ? call.database : "?") + "@" + call.test + (call.parameterised ? "/p" : ""));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Without the header, nothing counts.
  EXPECT_TRUE(CallsOf("TEST(A, B) { quernhold::sqldbtest::CheckSchema(\"a\"); }").empty());
  auto in_angles = CallsOf("#include <quernhold/sqldbtest/sqldbtest.h>\nTEST(A, B) {\n\n sqldbtest::CheckSchema(\"a\"); }");
  ASSERT_EQ(in_angles.size(), 1u);
  EXPECT_EQ(in_angles[0].line, 4);
}

TEST(Scan, WhatDoesNotEndFailsWhereItStarts) {
  struct Case {
    std::string src, want;
  } cases[] = {
      {"int a;\n  /* open", "2:3: a comment that does not end"},
      {"x = \"open\n\";", "1:5: a string literal that does not end"},
      {"x = 'a;", "1:5: a character literal that does not end"},
      {"\n\nx = R\"d(never)e\";", "3:5: a raw string literal that does not end"},
      {"x = u8\"open", "1:5: a string literal that does not end"},
      {"#include \"quernhold/x.h", "1:1: an #include whose name does not end"},
  };
  for (const Case& c : cases) {
    auto got = Tokenize(c.src);
    ASSERT_FALSE(got) << c.src;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Digit separators and a quote inside a raw string are not literals.
  EXPECT_TRUE(Tokenize("int n = 1'000'000; auto s = R\"(it's \"x\")\";"));
}

}  // namespace
}  // namespace quernhold::cmd::scan
