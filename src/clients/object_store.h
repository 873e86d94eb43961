#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace streamrec {

// One accepted part of a multipart upload, as the completion lists it.
struct CompletedPart {
  std::optional<std::string> ETag;  // as the store returned it, quotes included
  std::int32_t PartNumber = 0;
};

// The four multipart upload operations of an S3-compatible store. Every call
// is synchronous, has no deadline and cannot be cancelled. Implementations
// must allow any number of concurrent calls.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The new upload's id.
  virtual Result<std::string> createMultipartUpload(const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& contentType) = 0;
  // The part's ETag, if the answer carried one. `body` is sent as it lies.
  virtual Result<std::optional<std::string>> uploadPart(const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& uploadId,
                                                        std::int32_t partNumber,
                                                        std::span<const char> body) = 0;
  virtual Status completeMultipartUpload(const std::string& bucket, const std::string& key,
                                         const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts) = 0;
  virtual Status abortMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& uploadId) = 0;
};

}  // namespace streamrec
