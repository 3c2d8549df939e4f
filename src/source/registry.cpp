/*
 * Keeps the providers in a map behind a shared mutex: readers share the lock, while changes hold
 * it alone and raise the generation before releasing it. Readers receive shared pointers, so a
 * provider removed meanwhile stays alive for those still holding it.
 */
#include "source/registry.hpp"

#include <mutex>

namespace korvel::source {

void Registry::Register(std::shared_ptr<Provider> p) {
  if (!p) return;
  // Read before locking, so this virtual call does not run under the mutex.
  std::string id = p->ID();
  std::unique_lock l(mu_);
  providers_[std::move(id)] = std::move(p);
  generation_.fetch_add(1, std::memory_order_release);
}

void Registry::Unregister(std::string_view id) {
  std::unique_lock l(mu_);
  if (auto it = providers_.find(id); it != providers_.end()) {
    providers_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
  }
}

std::shared_ptr<Provider> Registry::Get(std::string_view id) const {
  std::shared_lock l(mu_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Provider>> Registry::List() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<Provider>> out;
  out.reserve(providers_.size());
  // The map is ordered by identifier with std::string's byte comparison.
  for (const auto& [id, p] : providers_) out.push_back(p);
  return out;
}

}  // namespace korvel::source
