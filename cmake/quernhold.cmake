# Helpers that give every package the same shape: a static library from the
# package's sources, one test binary from its *_test.cc files labelled with the
# package's name, and benchmarks under bench/.

include(GoogleTest)

# qh_package(NAME <label> [SOURCES ...] [DEPS ...] [TEST_DEPS ...] [DIR <dir>])
# Without SOURCES, every *.cc of DIR (default: the current directory) that is
# not a test, a fuzz target or a benchmark is the library.
function(qh_package)
  cmake_parse_arguments(P "" "NAME;DIR" "SOURCES;DEPS;TEST_DEPS;TEST_SOURCES" ${ARGN})
  if(NOT P_DIR)
    set(P_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${P_DIR}/*.cc)
    list(FILTER P_SOURCES EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
  endif()
  if(NOT P_TEST_SOURCES)
    file(GLOB P_TEST_SOURCES CONFIGURE_DEPENDS ${P_DIR}/*_test.cc)
  endif()
  set(lib qh_${P_NAME})
  add_library(${lib} STATIC ${P_SOURCES})
  target_link_libraries(${lib} PUBLIC ${P_DEPS} qh_options)
  if(P_TEST_SOURCES)
    set(bin ${P_NAME}_test)
    add_executable(${bin} ${P_TEST_SOURCES})
    target_link_libraries(${bin} PRIVATE ${lib} ${P_TEST_DEPS} qh_testing GTest::gmock_main)
    gtest_discover_tests(${bin}
      PROPERTIES LABELS ${P_NAME}
      DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# qh_bench(NAME <name> SOURCES ... DEPS ...): a Google Benchmark binary.
function(qh_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark qh_options)
endfunction()
