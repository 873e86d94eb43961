#pragma once

#include <set>
#include <string>

#include "util/mutex.h"

namespace streamrec {

// The object keys whose multipart uploads this process's segments hold
// open, from just before the upload is opened until the segment has
// finished with it. The salvage sweep never touches an upload under one of
// these keys, however old it is: the recorders and the sweep must be handed
// the same one. Safe to call from any thread.
class LiveUploads {
 public:
  void add(const std::string& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    keys_.insert(key);
  }
  void remove(const std::string& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    keys_.erase(key);
  }
  bool holds(const std::string& key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return keys_.contains(key);
  }

 private:
  mutable Mutex mu_;
  std::set<std::string> keys_ GUARDED_BY(mu_);
};

}  // namespace streamrec
