/*
 * Implements the Error handle: each failure is a shared node holding its text and its list of
 * causes. Is walks the cause tree depth-first and compares nodes by identity, never by text. Join
 * merges several errors into one wrapping node, and Sentinel parks a copy of an error where static
 * destruction never reaches it.
 */
#include "quernhold/base/errors.h"

#include <mutex>
#include <vector>

namespace quernhold {

namespace {
// Text() returns a reference, so success needs a string that outlives every call.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  return Make(std::make_shared<Node>(), std::move(text), std::move(causes));
}

Error Error::Make(std::shared_ptr<Node> node, std::string text, std::vector<Error> causes) {
  node->text = std::move(text);
  // Dropping empty causes means every entry of Causes() is a real failure, so Is and As never
  // descend into a success.
  std::erase_if(causes, [](const Error& e) { return !e; });
  node->causes = std::move(causes);
  return Error(std::move(node));
}

const std::string& Error::Text() const noexcept { return node_ ? node_->text : kEmpty; }

std::span<const Error> Error::Causes() const noexcept {
  if (!node_) return {};
  return node_->causes;
}

bool Is(const Error& err, const Error& target) noexcept {
  // Two successes match each other; a success never matches a failure, in either order.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Wrap(std::move(text), std::move(kept));
}

Error Join(std::initializer_list<Error> errs) { return Join(std::span<const Error>(errs.begin(), errs.size())); }

Error Sentinel(Error e) {
  // Never destroyed, and reachable from these pointers, so nothing is leaked.
  static std::mutex* const mu = new std::mutex;
  static std::vector<Error>* const kept = new std::vector<Error>;
  std::lock_guard g(*mu);
  kept->push_back(e);
  return e;
}

}  // namespace quernhold
