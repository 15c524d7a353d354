// Whether an open file is a terminal, and whether text written to it should
// be coloured. The console printer asks both once, when it is built on a file.
#pragma once

namespace quernhold::internal::term {

// Whether the descriptor is a character device: a terminal, but also the null
// device, since no terminal-control request is made. A descriptor whose
// status cannot be read (closed, negative) is no terminal.
bool IsTerminal(int fd);

// Whether output to the descriptor should be coloured; the first rule that
// applies decides, and the environment is read on every call:
//   NO_COLOR set and not empty: no colour;
//   TERM exactly "dumb": no colour;
//   FORCE_COLOR set, not empty and not exactly "0": colour;
//   otherwise colour exactly when IsTerminal(fd).
bool Colors(int fd);

}  // namespace quernhold::internal::term
