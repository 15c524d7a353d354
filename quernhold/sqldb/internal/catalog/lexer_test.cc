/*
 * Table-driven tests for the lexer and for name folding: each TEST lists inputs with their
 * expected results and loops over them, tagging any failure with the input that caused it.
 * Tokenize is checked for token kinds and for joining back to its input exactly; Fold, unquote,
 * literal and elements are checked on ordinary forms, odd forms and unclosed forms. The last test
 * checks that EqualFold and FoldKey agree with each other, and that Upper and Lower handle
 * non-ASCII letters.
 */
#include "quernhold/sqldb/internal/catalog/lexer.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/names.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

TEST(Tokenize, KindsAndJoinsBack) {
  struct Case {
    std::string text;
    std::vector<tokenKind> kinds;
  };
  using K = tokenKind;
  // These cases show that "a.b" splits around a dot symbol because no digit follows it, that "1e"
  // is still a number token, that \f and \v are symbols, and that high bytes join one word.
  const Case cases[] = {
      {"a_1$ b", {K::word, K::space, K::word}},
      {"\"a\"\"b\" `c` [d]", {K::quoted, K::space, K::quoted, K::space, K::quoted}},
      {"'it''s'", {K::string}},
      {"1.5e-3 .5 0x1F 1_000 1e", {K::number, K::space, K::number, K::space, K::number, K::space, K::number,
                                   K::space, K::number}},
      {"x'0a' X'FF'", {K::blob, K::space, K::blob}},
      {"a.b", {K::word, K::symbol, K::word}},
      {"\f\v", {K::symbol, K::symbol}},
      {"-- c\nx", {K::space, K::word}},
      {"/* c */x", {K::space, K::word}},
      {"\xc3\xa9t\xc3\xa9", {K::word}},
      // Unterminated forms run to the end.
      {"'abc", {K::string}},
      {"\"abc", {K::quoted}},
      {"[abc", {K::quoted}},
      {"x'ab", {K::blob}},
      {"/* abc", {K::space}},
      {"-- abc", {K::space}},
      {"'", {K::string}},
      {"x", {K::word}},
  };
  for (const Case& c : cases) {
    std::vector<K> kinds;
    std::string joined;
    for (const token& t : tokenize(c.text)) {
      kinds.push_back(t.kind);
      joined.append(t.text);
    }
    EXPECT_EQ(kinds, c.kinds) << c.text;
    // The join check covers the unclosed forms too, which run to the end of the text rather than
    // being split or dropped.
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Fold, Cases) {
  // These cases show that white space and comments vanish, that strings, blobs and numbers keep
  // their case, that quoted names lose their quotes and case, and that É lowercases to é through
  // Lower.
  const std::pair<std::string, std::string> cases[] = {
      {"a > 0", "a>0"},
      {"A>0", "a>0"},
      {"[a] >  0", "a>0"},
      {"a > '0'", "a>'0'"},
      {"x is not null", "xisnotnull"},
      {"x isnot null", "xisnotnull"},
      {"[Price] > 0 -- positive", "price>0"},
      {"price>0", "price>0"},
      {"\"Mixed\"\"Q\" = 'KeepS' /* c */", "mixed\"q='KeepS'"},
      {"X'AB' + 1E5", "X'AB'+1E5"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fold(in), want) << in;
}

TEST(Unquote, Cases) {
  // "'s'" is left as is because single quotes mark strings, not names. "[a]]" gives a] because
  // only the outer brackets are stripped.
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\"\"b\"", "a\"b"}, {"`a``b`", "a`b"}, {"[a]]", "a]"}, {"plain", "plain"},
      {"\"", "\""},           {"\"ab", "\"ab"},   {"'s'", "'s'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unquote(in), want) << in;
}

TEST(Literal, Cases) {
  using K = Literal::Kind;
  struct Case {
    std::string text;
    std::optional<Literal> want;
  };
  // Each helper fills Literal in its field order: kind, integer, real, bytes.
  auto integer = [](std::int64_t v) { return Literal{K::Integer, v, 0, {}}; };
  auto real = [](double v) { return Literal{K::Float, 0, v, {}}; };
  auto text = [](std::string v) { return Literal{K::Text, 0, 0, std::move(v)}; };
  // In these cases, 9223372036854775808 is one past the int64 maximum, so it becomes a float, and
  // so does its negation, since the sign is applied after parsing. 1e999 becomes an infinity and
  // 1e-999 becomes zero through strtod.
  const Case cases[] = {
      {"NULL", Literal{}},
      {"null", Literal{}},
      {"-5", integer(-5)},
      {"- 5", integer(-5)},
      {"+5", integer(5)},
      {"0x10", integer(16)},
      {"0xFFFFFFFFFFFFFFFF", integer(-1)},
      {"-0x10", integer(-16)},
      {"1_000", integer(1000)},
      {"1.5e3", real(1500)},
      {".5", real(0.5)},
      {"9223372036854775808", real(9223372036854775808.0)},
      {"-9223372036854775808", real(-9223372036854775808.0)},
      {"1e999", real(std::numeric_limits<double>::infinity())},
      {"-1e999", real(-std::numeric_limits<double>::infinity())},
      {"1e-999", real(0)},
      {"'it''s'", text("it's")},
      {"''", text("")},
      {"x'0aff'", Literal{K::Blob, 0, 0, std::string("\x0a\xff", 2)}},
      {"X''", Literal{K::Blob, 0, 0, {}}},
      {"TRUE", integer(1)},
      {"false", integer(0)},
      {" /* c */ 7 -- c", integer(7)},
      // Not literals.
      {"CURRENT_TIMESTAMP", std::nullopt},
      {"(5)", std::nullopt},
      {"-'a'", std::nullopt},
      {"- -5", std::nullopt},
      {"x'abc'", std::nullopt},
      {"x'zz'", std::nullopt},
      {"'open", std::nullopt},
      {"'open''", std::nullopt},
      {"x'ab", std::nullopt},
      {"0x", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"[a]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Literal> got = literal(c.text);
    // This is an ASSERT rather than an EXPECT because the lines below dereference both optionals,
    // which is only valid when their presence matches.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind) << c.text;
    EXPECT_EQ(got->integer, c.want->integer) << c.text;
    EXPECT_EQ(got->real, c.want->real) << c.text;
    EXPECT_EQ(got->bytes, c.want->bytes) << c.text;
  }
}

TEST(Elements, Cases) {
  struct Want {
    std::string name;
    std::string text;
    std::vector<std::string> checks;
  };
  struct Case {
    std::string sql;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"CREATE TABLE t (a INT, b TEXT, PRIMARY KEY (a, b))",
       {{"a", "a INT", {}}, {"b", "b TEXT", {}}, {"", "PRIMARY KEY (a, b)", {}}}},
      {"create table t(a int check (a in (1, 2)), b)",
       {{"a", "a int check (a in (1, 2))", {"a in (1, 2)"}}, {"b", "b", {}}}},
      {"CREATE TABLE t (\"a\"\"b\" int, `c` int, [d e] int)",
       {{"a\"b", "\"a\"\"b\" int", {}}, {"c", "`c` int", {}}, {"d e", "[d e] int", {}}}},
      {"CREATE TABLE t (a, CONSTRAINT c CHECK ((a > 0) AND (a < 9)), unique (a), foreign key (a) references p)",
       {{"a", "a", {}},
        {"", "CONSTRAINT c CHECK ((a > 0) AND (a < 9))", {"(a > 0) AND (a < 9)"}},
        {"", "unique (a)", {}},
        {"", "foreign key (a) references p", {}}}},
      {"CREATE TABLE t (\n  a int, -- first\n  b int /* , */ CHECK(b<>0) check (b\n<9)\n) STRICT",
       {{"a", "a int", {}}, {"b", "-- first\n  b int /* , */ CHECK(b<>0) check (b\n<9)", {"b<>0", "b\n<9"}}}},
      {"CREATE TABLE t (a DEFAULT ')', b)", {{"a", "a DEFAULT ')'", {}}, {"b", "b", {}}}},
      {"CREATE TABLE t", {}},
      {"CREATE TABLE t (a, b CHECK (b", {{"a", "a", {}}}},
      {"CREATE TABLE t (a CHECK b, c CHECK)", {{"a", "a CHECK b", {}}, {"c", "c CHECK", {}}}},
      {"CREATE TABLE t ()", {{"", "", {}}}},
  };
  for (const Case& c : cases) {
    std::vector<element> got = elements(c.sql);
    // The size must match before c.want[i] is indexed.
    ASSERT_EQ(got.size(), c.want.size()) << c.sql;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.sql;
      EXPECT_EQ(got[i].text, c.want[i].text) << c.sql;
      EXPECT_EQ(got[i].checks, c.want[i].checks) << c.sql;
    }
  }
}

TEST(Names, FoldingIgnoresCaseUnicodeIncluded) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Simple folding maps one rune to one rune, so ß never matches SS. Bytes that are not UTF-8
  // equal only themselves, and the Kelvin sign folds to k.
  const Case cases[] = {
      {"Users", "uSERS", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Été, éTÉ
      {"k", "\xe2\x84\xaa", true},                       // the Kelvin sign folds to k
      {"stra\xc3\x9f" "e", "STRASSE", false},            // simple folding only
      {"\xce\xa3", "\xcf\x82", true},                    // capital and final sigma
      {"a", "ab", false},
      {"\xff", "\xfe", false},                           // bytes that are not UTF-8
      {"\xff", "\xff", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Strings that compare equal must also produce equal keys, so each pair is checked both ways.
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_EQ(Upper("varchar(10) \xc3\xa9"), "VARCHAR(10) \xc3\x89");
  // Lower folds É to é but leaves the invalid \xff byte untouched.
  EXPECT_EQ(Lower("Users \xc3\x89\xff"), "users \xc3\xa9\xff");
}

}  // namespace
}  // namespace quernhold::sqldb::internal::catalog
