// What the build recorded about the program: its release (QH_RELEASE, set
// from the CMake cache variable QUERNHOLD_RELEASE), the compiler that built
// it and the platform it was built for, in the lower-case names scripts
// expect (linux/amd64).
#include "quernhold/cmd/quernhold/cli.h"

#ifndef QH_RELEASE
#define QH_RELEASE ""
#endif

namespace quernhold::cmd {

std::string_view Release() {
  constexpr std::string_view release = QH_RELEASE;
  return release.empty() ? std::string_view("(devel)") : release;
}

std::string_view Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string_view Platform() {
#if defined(__linux__)
#define QH_OS "linux"
#elif defined(__APPLE__)
#define QH_OS "darwin"
#else
#define QH_OS "unknown"
#endif
#if defined(__x86_64__)
#define QH_ARCH "amd64"
#elif defined(__aarch64__)
#define QH_ARCH "arm64"
#elif defined(__i386__)
#define QH_ARCH "386"
#else
#define QH_ARCH "unknown"
#endif
  return QH_OS "/" QH_ARCH;
}

}  // namespace quernhold::cmd
