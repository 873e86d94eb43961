#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace streamrec {

// SHA-256 of bytes fed as they arrive, readable at any point without ending
// it: a segment's tail is hashed once as it is read, and every checkpoint of
// it, and its whole part, is signed with the digest so far instead of being
// hashed again before each upload.
class PayloadHash {
 public:
  PayloadHash();
  ~PayloadHash();
  PayloadHash(PayloadHash&&) noexcept;
  PayloadHash& operator=(PayloadHash&&) noexcept;

  void update(std::span<const char> bytes);
  // Remembers the digest of the bytes fed so far (one such point at a
  // time, the last): a checkpoint that ends there is signed with it.
  void mark();
  // Begins again, with nothing fed.
  void reset();
  std::size_t bytes() const { return bytes_; }
  // The digest (lower-case hex) of the bytes fed so far; feeding goes on.
  std::string hex() const;
  // The same of the first `size` bytes when exactly that many were fed, or
  // the mark was set there; else empty: the caller hashes whatever else it
  // sends itself.
  std::string hexOf(std::size_t size) const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::size_t bytes_ = 0;
  std::size_t markBytes_ = 0;
  bool marked_ = false;
};

// SHA-256 of `data`, lower-case hex.
std::string sha256Hex(std::string_view data);

}  // namespace streamrec
