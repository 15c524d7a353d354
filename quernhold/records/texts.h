// Text columns: lists of byte strings written as dictionaries, length lists
// or lines, over blobs that Zstandard compresses when they are long and not
// dense. Read texts are views into the body or into one decoded buffer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/records/coder.h"
#include "quernhold/records/cursor.h"

namespace quernhold::records {

void AppendTexts(Encoder::State& e, std::string& out, std::span<const std::string_view> texts);
void AppendBlob(Encoder::State& e, std::string& out, std::string_view bytes);
// Bits per byte of a byte run (0 to 8).
double ByteEntropy(std::string_view bytes);

// Reads n texts; decoded bytes are kept in keep.
void ReadTexts(Decoder::State& d, ByteCursor& c, std::size_t n, Buffers& keep, std::vector<std::string_view>& out);

}  // namespace quernhold::records
