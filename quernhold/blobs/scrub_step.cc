// The last step of a maintenance pass: one slice of the paced scrub. The
// scrub itself is built beside this file; until it is joined here, a slice
// reads nothing and marks nothing.
#include "quernhold/blobs/maintenance.h"

namespace quernhold::blobs::detail {

ScrubSlice Scrub(const Context&, State&) { return {}; }

}  // namespace quernhold::blobs::detail
