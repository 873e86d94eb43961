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

// A ListMultipartUploads answer; nothing when it does not parse.
std::optional<UploadListing> parseUploadListing(std::string_view body);

// A ListObjectsV2 answer; nothing when it does not parse.
std::optional<ObjectListing> parseObjectListing(std::string_view body);

// A ListParts answer; nothing when it does not parse.
std::optional<PartListing> parsePartListing(std::string_view body);

// An ISO 8601 time in UTC as S3 writes it ("2026-12-15T10:00:00.000Z").
std::optional<std::chrono::system_clock::time_point> parseS3Time(std::string_view text);

// The CompleteMultipartUpload request body listing `parts` in order.
std::string buildCompleteBody(const std::vector<CompletedPart>& parts);

}  // namespace streamrec
