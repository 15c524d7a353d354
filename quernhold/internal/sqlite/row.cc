/*
 * Builds Row results: QueryRow hands the cursor to Row unstepped, while QueryRowByKey returns
 * ctx's error when ctx has ended, otherwise runs under WithoutCancel(ctx) and steps before
 * returning.
 */
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::internal::sqlite {

Row QueryRow(const Context& ctx, Reader& reader, std::string_view query, std::span<const Arg> args) {
  return Row(ctx, reader.QueryContext(ctx, query, args));
}

Row QueryRowByKey(const Context& ctx, Reader& reader, std::string_view query, std::span<const Arg> args) {
  if (ctx.Done()) return Row(ctx, ctx.Err());
  Context detached = WithoutCancel(ctx);
  auto rows = reader.QueryBorrowing(detached, query, args);
  Row row(std::move(detached), std::move(rows));
  row.StepNow();
  return row;
}

}  // namespace quernhold::internal::sqlite
