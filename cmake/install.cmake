# Installing the library: `cmake --install <build> --prefix <dir>` puts
#   include/quernhold/...          every library header, at its source path
#   lib/libqh_<package>.a          every package's static library
#   lib/cmake/quernhold/           find_package(quernhold): quernhold::quernhold
#   lib/pkgconfig/quernhold.pc     the same for pkg-config
# Tests, test helpers, fuzz targets and benchmarks are not installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(qh_libraries GLOBAL PROPERTY QH_LIBRARIES)

# The one target an application links: every package, with what they need.
add_library(quernhold INTERFACE)
target_link_libraries(quernhold INTERFACE ${qh_libraries})

install(TARGETS quernhold qh_options ${qh_libraries}
        EXPORT quernholdTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Headers keep their paths; test-only headers and test data stay behind.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/quernhold/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quernhold
        FILES_MATCHING PATTERN "*.h"
        PATTERN "testdata" EXCLUDE
        PATTERN "internal/testutil" EXCLUDE
        REGEX "/(.*_test_util|test_.*)\\.h$" EXCLUDE)

set(qh_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quernhold)
install(EXPORT quernholdTargets NAMESPACE quernhold:: DESTINATION ${qh_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quernholdConfig.cmake.in
  ${CMAKE_BINARY_DIR}/quernholdConfig.cmake INSTALL_DESTINATION ${qh_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quernholdConfigVersion.cmake
  VERSION 0.1.0 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quernholdConfig.cmake ${CMAKE_BINARY_DIR}/quernholdConfigVersion.cmake
        DESTINATION ${qh_cmake_dir})

# pkg-config: the libraries in reverse order of their packages (a package is
# added after the packages it uses), then what they need. A build with
# sanitizers gives the sanitizer flags, which every program linking it needs.
set(qh_pc_libs "")
foreach(lib IN LISTS qh_libraries)
  string(PREPEND qh_pc_libs "-l${lib} ")
endforeach()
set(qh_pc_flags "")
if(QH_SANITIZE)
  set(qh_pc_flags "-fsanitize=address,undefined")
elseif(QH_TSAN)
  set(qh_pc_flags "-fsanitize=thread")
endif()
# The prefix is found from the file's own place, so the tree may be moved.
file(RELATIVE_PATH qh_pc_up /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
string(REGEX REPLACE "/$" "" qh_pc_up "${qh_pc_up}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/quernhold.pc.in ${CMAKE_BINARY_DIR}/quernhold.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quernhold.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The install test: install into a temporary prefix, then build and run a
# small application against it, once with find_package and once with
# pkg-config.
add_test(NAME install_consumer
         COMMAND ${CMAKE_SOURCE_DIR}/tests/consumer/check ${CMAKE_BINARY_DIR} ${CMAKE_CXX_COMPILER})
set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 600)
