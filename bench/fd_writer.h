// A Writer onto an open descriptor, for benches that write archives to files.
#pragma once

#include <string_view>

#include "quernhold/base/io.h"
#include "quernhold/internal/files/files.h"

namespace bench_files {

class FdWriter final : public quernhold::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  quernhold::Error Write(std::string_view data) override {
    return quernhold::internal::files::WriteAll(fd_, data, "backup");
  }

 private:
  int fd_;
};

}  // namespace bench_files
