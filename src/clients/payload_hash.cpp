/*
 * Computes SHA-256 digests as lower-case hex, in one call or over bytes fed piece by piece. The
 * running form keeps two OpenSSL states, the live one and a copy taken at the mark, each with its
 * byte count. A digest is read from a throwaway copy, so feeding can go on afterwards.
 */
#include "clients/payload_hash.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace streamrec {

namespace {

std::string toHex(const unsigned char* digest, unsigned int size) {
  std::string hex;
  hex.reserve(2 * static_cast<std::size_t>(size));
  for (unsigned int i = 0; i < size; ++i) {
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  }
  return hex;
}

}  // namespace

struct PayloadHash::Context {
  Context() : md(EVP_MD_CTX_new()), marked(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  }
  ~Context() {
    EVP_MD_CTX_free(md);
    EVP_MD_CTX_free(marked);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_MD_CTX* md;
  EVP_MD_CTX* marked;  // the state at the mark: a copy, made in place
};

namespace {

// The digest of a state, ended on a copy so that it goes on.
std::string digestOf(const EVP_MD_CTX* state) {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, state);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(copy, digest, &size);
  EVP_MD_CTX_free(copy);
  return toHex(digest, size);
}

}  // namespace

PayloadHash::PayloadHash() : context_(std::make_unique<Context>()) {}
// Defined here, where Context is complete, because the unique_ptr needs the full type to delete
// it.
PayloadHash::~PayloadHash() = default;
PayloadHash::PayloadHash(PayloadHash&&) noexcept = default;
PayloadHash& PayloadHash::operator=(PayloadHash&&) noexcept = default;

void PayloadHash::update(std::span<const char> bytes) {
  EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
  bytes_ += bytes.size();
}

void PayloadHash::mark() {
  // The copy replaces any earlier mark, and later updates touch only the live state.
  EVP_MD_CTX_copy_ex(context_->marked, context_->md);
  markBytes_ = bytes_;
  marked_ = true;
}

void PayloadHash::reset() {
  EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
  bytes_ = 0;
  // Clearing the flag is enough: hexOf() looks at the old mark's count and state only while it is
  // set.
  marked_ = false;
}

std::string PayloadHash::hex() const {
  return digestOf(context_->md);
}

std::string PayloadHash::hexOf(std::size_t size) const {
  // After 100 bytes, a mark and 50 more, sizes 150 and 100 have a digest, while 120 gives an empty
  // string. A size of 0 before any update gives the digest of empty input.
  if (size == bytes_) return hex();
  if (marked_ && size == markBytes_) return digestOf(context_->marked);
  return {};
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return toHex(digest, size);
}

}  // namespace streamrec
