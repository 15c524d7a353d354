// The entry points of libzstd's FSE stage that this package calls. The
// library ships no header for them and exports them only from its static
// archive, so they are declared here exactly as libzstd 1.5.4 defines them;
// fse.cc refuses to build against any other version.
#pragma once

#include <cstddef>

extern "C" {
unsigned FSE_isError(size_t code);
unsigned FSE_optimalTableLog(unsigned max_table_log, size_t src_size, unsigned max_symbol_value);
size_t FSE_normalizeCount(short* normalized_counter, unsigned table_log, const unsigned* count,
                          size_t src_size, unsigned max_symbol_value, unsigned use_low_prob_count);
size_t FSE_NCountWriteBound(unsigned max_symbol_value, unsigned table_log);
size_t FSE_writeNCount(void* buffer, size_t buffer_size, const short* normalized_counter,
                       unsigned max_symbol_value, unsigned table_log);
size_t FSE_buildCTable_wksp(unsigned* ct, const short* normalized_counter, unsigned max_symbol_value,
                            unsigned table_log, void* work_space, size_t wksp_size);
size_t FSE_compress_usingCTable(void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                const unsigned* ct);
size_t FSE_compressBound(size_t size);
size_t FSE_decompress_wksp_bmi2(void* dst, size_t dst_capacity, const void* c_src, size_t c_src_size,
                                unsigned max_log, void* work_space, size_t wksp_size, int bmi2);
}
