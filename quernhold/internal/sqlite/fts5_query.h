// The shape of the tree FTS5 builds of a full-text query (the text of
// "notes MATCH ?"), read without building it. The distribution's FTS5
// walks that tree recursively, about 96 bytes of stack a level, and bounds
// nothing: a chain of NOTs ("a NOT a NOT a ...") is a left-deep tree, so a
// text of some 130 kB overflows a worker's stack. Later FTS5 releases refuse
// a tree taller than 256; the guarded FTS5 (fts5_guard.h) does the same by
// reading each query text here first.
//
// The reading follows FTS5's tokens and grammar exactly: barewords, quoted
// strings, the operators AND, OR and NOT (OR binds loosest, NOT tightest,
// each to the left), phrases joined by "+", prefixes "*", initial tokens "^",
// NEAR groups, column filters and parentheses, and a run of phrases as an
// implicit AND. A node's height is one more than its tallest child's; a
// phrase is a leaf (height 0); AND and OR take the children of a child of
// their own kind as theirs. A phrase counts as a leaf even where the table's
// tokenizer finds no token in it (FTS5 then drops it from an implicit AND),
// so the height read is never below the tree's. A text FTS5 refuses as it
// parses counts the nodes built before the refusal, which FTS5 frees as
// recursively as it walks.
#pragma once

#include <string_view>

namespace quernhold::internal::sqlite {

// The tallest tree FTS5 may build of a query.
inline constexpr int kFts5MaxDepth = 256;

struct Fts5Shape {
  // The height of the tallest node FTS5 builds as it parses the query, or
  // kFts5MaxDepth + 1 when the parse nests past what FTS5's parser holds.
  int height = 0;
  // Whether FTS5's grammar takes the whole text (FTS5 may still refuse it
  // for what its words mean: a column it lacks, a NEAR distance).
  bool parsed = false;
};

// The shape of query, read up to its first NUL as FTS5 reads it.
Fts5Shape ReadFts5Query(std::string_view query);

}  // namespace quernhold::internal::sqlite
