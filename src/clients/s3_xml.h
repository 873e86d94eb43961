#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/object_store.h"

namespace streamrec {

// The parts of S3's XML that the client reads and writes.

struct S3ErrorDocument {
  std::string code;
  std::string message;
};

// The <Error> document of an answer body, if the body is one.
std::optional<S3ErrorDocument> parseS3Error(std::string_view body);

// The <UploadId> of an InitiateMultipartUploadResult; empty when missing.
std::string parseUploadId(std::string_view body);

// The CompleteMultipartUpload request body listing `parts` in order.
std::string buildCompleteBody(const std::vector<CompletedPart>& parts);

}  // namespace streamrec
