// The key-value engine: buckets of typed, versioned values with expiry under
// owner keys, kept in kv.db. See kv_store.h for the engine and its
// transactions, bucket.h for buckets, codec.h for how values are stored.
#pragma once

#include "quernhold/kv/bucket.h"
#include "quernhold/kv/codec.h"
#include "quernhold/kv/config.h"
#include "quernhold/kv/counters.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/limiter.h"
#include "quernhold/kv/quota.h"
#include "quernhold/kv/once.h"
#include "quernhold/kv/options.h"
#include "quernhold/kv/kv_store.h"
