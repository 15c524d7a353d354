// The SQLite VFS shim of the power-cut layer: wraps the default VFS and
// becomes the default itself. While a Layer is active, the files SQLite opens
// beneath its root have their syncs taken by the layer (and the folder syncs
// SQLite makes for a new journal or log, and for a deletion that asks for
// one), and every write counted; after the cut, writes, truncations, syncs
// and deletions fail. With no layer active it only passes calls through.
#pragma once

namespace quernhold::internal::powerloss {

// Registers the shim as the default VFS, once per process.
void InstallVfs();

}  // namespace quernhold::internal::powerloss
