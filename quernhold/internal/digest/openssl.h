// How the system starts OpenSSL: every package calls InitOpenSSL before its
// first call into OpenSSL (the first start in a process decides).
#pragma once

namespace quernhold::internal::digest {

// Starts OpenSSL without its clean-up at process exit. Threads of this
// library that use OpenSSL (a connection's reader, a session closing) may
// still be ending while the process exits; OpenSSL's exit handler would free
// what they use, and the per-thread state of each that ends after it would
// never be freed. The memory goes with the process instead. Cheap after the
// first call; from any thread.
void InitOpenSSL() noexcept;

}  // namespace quernhold::internal::digest
