// The named-pipe endpoint. Named pipes are a Windows transport; on Unix-like
// systems the endpoint exists only to be refused with ErrNamedPipes.
#pragma once

#include <string>

#include "quernhold/base/errors.h"

namespace quernhold::server::internal::pipe {

extern const Error ErrNamedPipes;

// A named-pipe listener: here Accept always fails with ErrNamedPipes and
// Close does nothing.
class Listener {
 public:
  explicit Listener(std::string name) : name_(std::move(name)) {}
  Error Accept() const { return ErrNamedPipes; }
  Error Close() { return {}; }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// Listening on a named pipe: always ErrNamedPipes on these systems.
Result<Listener> Listen(const std::string& name);

}  // namespace quernhold::server::internal::pipe
