# Installing the library: `cmake --install <build> --prefix <dir>` puts
#   include/quernhold/...          every library header, at its source path
#   lib/libqh_<package>.a          every package's static library
#   lib/cmake/quernhold/           find_package(quernhold): quernhold::quernhold
#                                  and qh_embed_migrations
#   lib/pkgconfig/quernhold.pc     the same for pkg-config (--static)
# Tests, test helpers, fuzz targets and benchmarks are not installed, and an
# instrumented build refuses to install (see the top CMakeLists.txt).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(qh_libraries GLOBAL PROPERTY QH_LIBRARIES)

# The one target an application links: every package, with what they need.
# An application that adds quernhold with add_subdirectory links the same
# name.
add_library(quernhold INTERFACE)
target_link_libraries(quernhold INTERFACE ${qh_libraries})
add_library(quernhold::quernhold ALIAS quernhold)

install(TARGETS quernhold qh_options ${qh_libraries}
        EXPORT quernholdTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The schema check for an application's tests, which links GoogleTest: its
# own export set, which the package's config loads when GoogleTest is found.
get_property(qh_sqldbtest GLOBAL PROPERTY QH_SQLDBTEST)
if(qh_sqldbtest)
  set_target_properties(qh_sqldbtest PROPERTIES EXPORT_NAME sqldbtest)
  install(TARGETS qh_sqldbtest EXPORT quernholdSqldbtestTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# Headers keep their paths; test-only headers and test data stay behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quernhold/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quernhold
        FILES_MATCHING PATTERN "*.h"
        PATTERN "testdata" EXCLUDE
        PATTERN "internal/testutil" EXCLUDE
        REGEX "/(.*_test_util|test_.*|fuzz_util)\\.h$" EXCLUDE)

# The package: its targets, the dependencies they name as imported targets
# (found again in the application's build), the find module of the one
# dependency without a package of its own, and the migration embedder.
set(qh_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quernhold)
install(EXPORT quernholdTargets NAMESPACE quernhold:: DESTINATION ${qh_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quernholdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/quernholdConfig.cmake INSTALL_DESTINATION ${qh_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/quernholdConfigVersion.cmake
  VERSION 0.1.0 COMPATIBILITY SameMinorVersion)
if(qh_sqldbtest)
  install(EXPORT quernholdSqldbtestTargets NAMESPACE quernhold:: DESTINATION ${qh_cmake_dir})
endif()
install(FILES ${PROJECT_BINARY_DIR}/install/quernholdConfig.cmake ${PROJECT_BINARY_DIR}/install/quernholdConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/Findisal.cmake ${PROJECT_SOURCE_DIR}/cmake/qh_embed_migrations.cmake
        DESTINATION ${qh_cmake_dir})

# pkg-config: the libraries in reverse order of their packages (a package is
# added after the packages it uses). They are static, so what they need is
# private: Requires.private and Libs.private, which `pkg-config --static
# --libs` adds. zstd is linked statically for its FSE and Huffman entry
# points, which the shared library does not export.
set(qh_pc_libs "")
foreach(lib IN LISTS qh_libraries)
  string(PREPEND qh_pc_libs "-l${lib} ")
endforeach()
string(STRIP "${qh_pc_libs}" qh_pc_libs)
# The prefix is found from the file's own place, so the tree may be moved.
file(RELATIVE_PATH qh_pc_up /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
string(REGEX REPLACE "/$" "" qh_pc_up "${qh_pc_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quernhold.pc.in ${PROJECT_BINARY_DIR}/quernhold.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quernhold.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The install test: a Release build of the libraries alone (tests and
# benchmarks off, GoogleTest and Google Benchmark out of reach), installed
# into a temporary prefix; an application of every engine built against it,
# once with find_package and once with pkg-config, and run. Its build
# directory stays under this one, so a second run builds only what changed.
if(QH_BUILD_TESTS)
  set(qh_instrumented OFF)
  if(QH_SANITIZE OR QH_TSAN OR QH_FUZZ)
    set(qh_instrumented ON)
  endif()
  add_test(NAME install_consumer
           COMMAND ${PROJECT_SOURCE_DIR}/tests/consumer/check
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${qh_instrumented}
                   ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${CMAKE_CXX_COMPILER_LAUNCHER}")
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 1500)
endif()

# The same package for this build tree, in <build>/lib/cmake/quernhold: the
# command's tests build the example application under tests/ against it
# (CMAKE_PREFIX_PATH=<build>), without installing. Its targets carry this
# build's flags, sanitizers included.
if(QH_BUILD_TESTS)
  set(qh_tree_dir ${PROJECT_BINARY_DIR}/lib/cmake/quernhold)
  export(EXPORT quernholdTargets NAMESPACE quernhold:: FILE ${qh_tree_dir}/quernholdTargets.cmake)
  if(qh_sqldbtest)
    export(EXPORT quernholdSqldbtestTargets NAMESPACE quernhold:: FILE ${qh_tree_dir}/quernholdSqldbtestTargets.cmake)
  endif()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quernholdConfig.cmake.in
    ${qh_tree_dir}/quernholdConfig.cmake INSTALL_DESTINATION ${qh_tree_dir} INSTALL_PREFIX ${PROJECT_BINARY_DIR})
  file(COPY ${PROJECT_SOURCE_DIR}/cmake/Findisal.cmake ${PROJECT_SOURCE_DIR}/cmake/qh_embed_migrations.cmake
       DESTINATION ${qh_tree_dir})
endif()
