// An application of the installed library: opens a store directory and closes it.
#include <cstdio>

#include "quernhold/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = quernhold::Open(quernhold::Context(), argv[1]);
  if (!store) return std::fprintf(stderr, "open: %s\n", store.error().Text().c_str()), 1;
  if (quernhold::Error err = (*store)->Close(quernhold::Context())) return std::fprintf(stderr, "close: %s\n", err.Text().c_str()), 1;
  return 0;
}
