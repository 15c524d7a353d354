# Helpers that give every package the same shape: a static library from the
# package's sources, one test binary from its *_test.cc files labelled with the
# package's name, fuzz targets, and benchmarks under bench/. Tests are built
# only with QH_BUILD_TESTS, benchmarks only with QH_BUILD_BENCH and fuzz
# targets only with QH_FUZZ; a package's CMakeLists.txt calls these helpers
# the same way in every build.

if(QH_BUILD_TESTS)
  include(GoogleTest)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/qh_embed_migrations.cmake)

# qh_package(NAME <label> [SOURCES ...] [DEPS ...] [TEST_DEPS ...] [DIR <dir>]
#            [LABELS ...])
# Without SOURCES, every *.cc of DIR (default: the current directory) that is
# not a test, a fuzz target or a benchmark is the library. LABELS adds CTest
# labels beside NAME (a subsystem's inner packages carry the subsystem's).
# Without QH_BUILD_TESTS there is no test binary (<label>_test): lines of a
# package that name it go inside if(TARGET <label>_test).
function(qh_package)
  cmake_parse_arguments(P "" "NAME;DIR" "SOURCES;DEPS;TEST_DEPS;TEST_SOURCES;LABELS" ${ARGN})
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
  # Every package's library is installed and part of quernhold::quernhold.
  set_property(GLOBAL APPEND PROPERTY QH_LIBRARIES ${lib})
  if(P_TEST_SOURCES AND QH_BUILD_TESTS)
    set(bin ${P_NAME}_test)
    add_executable(${bin} ${P_TEST_SOURCES})
    target_link_libraries(${bin} PRIVATE ${lib} ${P_TEST_DEPS} qh_testing GTest::gmock_main)
    gtest_discover_tests(${bin}
      TEST_LIST ${bin}_tests
      PROPERTIES LABELS ${P_NAME}
      DISCOVERY_TIMEOUT 120)
    if(P_LABELS)
      # The discovery script takes one label; a script CTest includes after
      # it gives the discovered tests the whole list.
      set(labels ${P_NAME} ${P_LABELS})
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${bin}_labels.cmake)
      file(WRITE ${script}
        "if(${bin}_tests)\n  set_tests_properties(\${${bin}_tests} PROPERTIES LABELS \"${labels}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
  endif()
endfunction()

# qh_bench(NAME <name> SOURCES ... DEPS ...): a Google Benchmark binary,
# built only with QH_BUILD_BENCH.
function(qh_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QH_BUILD_BENCH)
    return()
  endif()
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark qh_options)
endfunction()

# qh_fuzz(NAME <target> SOURCES ... DEPS ... [CORPUS <dir>]): a libFuzzer
# target over a package's decoder. It exists only in a fuzz build (QH_FUZZ,
# see the top CMakeLists.txt), where every library is already instrumented;
# the target itself links libFuzzer's driver. CORPUS names the seed corpus
# directory: a CTest test <target>_corpus, labelled "fuzz", replays it once.
# The custom target `fuzz` builds every fuzz target.
function(qh_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT QH_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} qh_options)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${F_NAME})
  if(F_CORPUS)
    if(NOT IS_DIRECTORY "${F_CORPUS}")
      message(FATAL_ERROR "qh_fuzz(${F_NAME}): no corpus directory ${F_CORPUS}")
    endif()
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} -runs=0 "${F_CORPUS}")
    set_tests_properties(${F_NAME}_corpus PROPERTIES LABELS fuzz)
  endif()
endfunction()
