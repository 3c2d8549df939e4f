#pragma once
// The providers usable right now, by identifier. Read from many tasks,
// written by the Suwayomi gateway as sources come and go.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "source/provider.hpp"

namespace korvel::source {

class Registry {
 public:
  // Stores p under p->ID(), replacing any provider with that identifier.
  void Register(std::shared_ptr<Provider> p);
  // Unknown identifiers are ignored.
  void Unregister(std::string_view id);
  // Null when absent.
  std::shared_ptr<Provider> Get(std::string_view id) const;
  // A fresh list, sorted by identifier (byte order).
  std::vector<std::shared_ptr<Provider>> List() const;
  // Moves on with every change of the providers (for answers kept while it holds).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> generation_{0};
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
};

inline std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace korvel::source
