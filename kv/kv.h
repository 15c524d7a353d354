// The key-value engine: buckets of typed, versioned values with expiry under
// owner keys, kept in kv.db. See store.h for the engine and its
// transactions, bucket.h for buckets, codec.h for how values are stored.
#pragma once

#include "kv/bucket.h"
#include "kv/codec.h"
#include "kv/keys.h"
#include "kv/options.h"
#include "kv/kv_store.h"
