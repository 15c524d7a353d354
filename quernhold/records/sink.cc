/*
 * Adapts an open store's shared state to the RecordSink interface, and each call forwards straight
 * to that state.
 */
#include "quernhold/records/sink.h"

#include "quernhold/records/records.h"
#include "quernhold/records/state.h"

namespace quernhold::records {
namespace {

class StoreSink final : public RecordSink {
 public:
  explicit StoreSink(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}

  // The store's clock, kept by the engine: the store may be gone.
  Time Now() const override { return s_->clock(); }
  void Enqueue(const Record& r) const override { s_->Enqueue(r); }
  void CountDiscardedLine() const override { s_->CountDiscardedLine(); }
  bool Register(std::shared_ptr<detail::HandOver> w) const override { return s_->lines.Add(std::move(w)); }
  void Unregister(const detail::HandOver* w) const override { s_->lines.Remove(w); }

 private:
  // The sink co-owns the state, so the state stays alive while any holder of the sink keeps it,
  // even after the store.
  std::shared_ptr<detail::State> s_;
};

}  // namespace

// Each call builds a new sink sharing the same state.
std::shared_ptr<const RecordSink> SinkOf(Store& store) { return std::make_shared<StoreSink>(store.state()); }

}  // namespace quernhold::records
