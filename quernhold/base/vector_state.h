// The vector registers' state between library calls. ISA-L's AVX-512
// routines (its CRC-32 and Deflate at least) return with the upper halves of
// the vector registers marked in use on AMD processors with AVX-512; until
// they are cleared, every SSE instruction after them on the thread (SHA
// instructions, the compiler's vector loops) runs several times slower.
// Code that calls such a routine on a busy thread clears them after it.
#pragma once

#include <optional>

namespace quernhold {

// Clears the upper halves of the vector registers (vzeroupper) where the
// processor has them; nothing elsewhere. Cheap: a few cycles.
void ClearUpperVectorHalves() noexcept;

// Whether the upper halves are marked in use now (the processor's XINUSE
// record); none where the processor cannot tell. For tests.
std::optional<bool> UpperVectorHalvesInUse() noexcept;

}  // namespace quernhold
