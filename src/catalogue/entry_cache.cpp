/*
 * Keeps entries in a list ordered by use and a map from key to list node, both changed together
 * under mu_ with the byte total.
 */
#include "catalogue/entry_cache.h"

namespace streamrec {

std::shared_ptr<const CatalogueEntry> EntryCache::find(const std::string& key,
                                                       const std::string& etag) {
  if (etag.empty()) return nullptr;
  MutexLock lock(mu_);
  const auto found = byKey_.find(key);
  if (found == byKey_.end() || found->second->etag != etag) return nullptr;
  // splice relinks the node without moving it, so the iterators byKey_ holds stay valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->entry;
}

void EntryCache::put(const std::string& key, const std::string& etag,
                     std::shared_ptr<const CatalogueEntry> entry, std::size_t bytes) {
  // With no entry above the budget, the eviction loop below stops before it reaches the new one at
  // the front.
  if (etag.empty() || bytes > budget_) return;
  MutexLock lock(mu_);
  if (const auto found = byKey_.find(key); found != byKey_.end()) {
    bytes_ -= found->second->bytes;
    order_.erase(found->second);
    byKey_.erase(found);
  }
  order_.push_front(Held{key, etag, std::move(entry), bytes});
  byKey_.emplace(key, order_.begin());
  bytes_ += bytes;
  while (bytes_ > budget_) {
    bytes_ -= order_.back().bytes;
    // Erased first, as the key is read from the node that pop_back destroys.
    byKey_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::size_t EntryCache::bytesHeld() const {
  MutexLock lock(mu_);
  return bytes_;
}

}  // namespace streamrec
