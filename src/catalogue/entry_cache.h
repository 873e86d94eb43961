#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "catalogue/catalogue_entry.h"
#include "util/mutex.h"

namespace streamrec {

// Catalogue entries read or written before, by key: an entry is the same
// while its object's ETag is, so one listing (which gives every key's ETag)
// tells which are still good. Held within a budget of bytes (as encoded);
// the least recently used go first. Safe from any thread.
class EntryCache {
 public:
  explicit EntryCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

  // The entry at `key` when its ETag is `etag` (never for an empty one).
  std::shared_ptr<const CatalogueEntry> find(const std::string& key, const std::string& etag)
      EXCLUDES(mu_);
  void put(const std::string& key, const std::string& etag,
           std::shared_ptr<const CatalogueEntry> entry, std::size_t bytes) EXCLUDES(mu_);
  std::size_t bytesHeld() const EXCLUDES(mu_);

 private:
  struct Held {
    std::string key;
    std::string etag;
    std::shared_ptr<const CatalogueEntry> entry;
    std::size_t bytes = 0;
  };
  using Order = std::list<Held>;  // most recently used first

  const std::size_t budget_;
  mutable Mutex mu_;
  Order order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Order::iterator> byKey_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace streamrec
