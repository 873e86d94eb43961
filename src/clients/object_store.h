#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace streamrec {

// One accepted part of a multipart upload, as the completion lists it.
struct CompletedPart {
  std::optional<std::string> ETag;  // as the store returned it, quotes included
  std::int32_t PartNumber = 0;
};

// Object metadata as "x-amz-meta-<name>" headers: names in lower case ASCII,
// values plain ASCII.
using ObjectMetadata = std::vector<std::pair<std::string, std::string>>;

// An upload just opened. `afterFailure`: an earlier attempt of the same
// opening failed, and may have opened an upload of its own whose answer
// never came (abortOtherEmptyUploads finds it).
struct NewUpload {
  std::string uploadId;
  bool afterFailure = false;
};

// One multipart upload that is still open.
struct OpenUpload {
  std::string key;
  std::string uploadId;
  std::chrono::system_clock::time_point initiated;
};

// One page of open uploads; the next page starts after the markers.
struct UploadListing {
  std::vector<OpenUpload> uploads;
  bool truncated = false;
  std::string nextKeyMarker;
  std::string nextUploadIdMarker;
};

// One part of an open upload, as the store keeps it.
struct StoredPart {
  std::int32_t partNumber = 0;
  std::string etag;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point lastModified;
};

struct PartListing {
  std::vector<StoredPart> parts;
  bool truncated = false;
  std::int32_t nextPartNumberMarker = 0;
};

// One page of the keys under a prefix, in key order; the next page starts
// with `nextToken`.
struct ObjectListing {
  std::vector<std::string> keys;
  // Each key's object's ETag, as the store wrote it (quotes included): it
  // changes when the object is written again. Empty where the store gave none.
  std::vector<std::string> etags;
  bool truncated = false;
  std::string nextToken;
  // Asked with a delimiter (listFolders): the folders below the prefix,
  // each once, ending with it.
  std::vector<std::string> folders;
};

// What a HEAD of an object says.
struct ObjectHead {
  std::int64_t size = 0;
  ObjectMetadata metadata;
  std::string etag{};  // as the store sends it, quotes and all
};

// The multipart upload operations of an S3-compatible store, and the
// listings and HEAD that find and check uploads left open. Every call is
// synchronous and cannot be cancelled. Implementations must allow any number
// of concurrent calls.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual Result<NewUpload> createMultipartUpload(const std::string& bucket, const std::string& key,
                                                  const std::string& contentType,
                                                  const ObjectMetadata& metadata = {}) = 0;
  // The part's ETag, if the answer carried one. `body` is sent as it lies.
  virtual Result<std::optional<std::string>> uploadPart(const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& uploadId,
                                                        std::int32_t partNumber,
                                                        std::span<const char> body) = 0;
  // The same, the body's SHA-256 (lower-case hex; empty: not known) given:
  // a store that signs its payload need not hash it again. By default the
  // digest is not used.
  virtual Result<std::optional<std::string>> uploadPartHashed(
      const std::string& bucket, const std::string& key, const std::string& uploadId,
      std::int32_t partNumber, std::span<const char> body, std::string_view sha256) {
    (void)sha256;
    return uploadPart(bucket, key, uploadId, partNumber, body);
  }
  virtual Status completeMultipartUpload(const std::string& bucket, const std::string& key,
                                         const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts) = 0;
  virtual Status abortMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& uploadId) = 0;

  // One page of at most `maxUploads` open uploads of keys under `prefix`,
  // after the markers.
  virtual Result<UploadListing> listMultipartUploads(const std::string& bucket,
                                                     const std::string& prefix,
                                                     const std::string& keyMarker,
                                                     const std::string& uploadIdMarker,
                                                     int maxUploads) = 0;
  // One page of an open upload's parts, after `partNumberMarker`.
  virtual Result<PartListing> listParts(const std::string& bucket, const std::string& key,
                                        const std::string& uploadId,
                                        std::int32_t partNumberMarker) = 0;
  virtual Result<ObjectHead> headObject(const std::string& bucket, const std::string& key) = 0;

  // Small whole objects: the clip records waiting for the backend.
  virtual Status putObject(const std::string& bucket, const std::string& key, std::string_view body,
                           const std::string& contentType) = 0;
  // The same, giving the ETag the store answered (quotes included; empty
  // when it gave none). This form gives none.
  virtual Result<std::string> putObjectTagged(const std::string& bucket, const std::string& key,
                                              std::string_view body,
                                              const std::string& contentType) {
    auto put = putObject(bucket, key, body, contentType);
    if (!put) return std::unexpected(put.error());
    return std::string();
  }
  virtual Result<std::string> getObject(const std::string& bucket, const std::string& key) = 0;
  virtual Status deleteObject(const std::string& bucket, const std::string& key) = 0;
  // One page of the keys under `prefix` (ListObjectsV2), after the token.
  virtual Result<ObjectListing> listObjects(const std::string& bucket, const std::string& prefix,
                                            const std::string& continuationToken) = 0;
  // Reads bytes `first` to `last` of an object (both included; `last` -1:
  // to its end), handing them to `sink` as they arrive, never the whole
  // object at once; `sink` returning false ends the read there (no error).
  // Not tried again once a byte was handed over. This form reads the whole
  // object with getObject(); a store that can read a range streamed does.
  virtual Status readObject(const std::string& bucket, const std::string& key, std::int64_t first,
                            std::int64_t last,
                            const std::function<bool(std::span<const char>)>& sink);
  // One page of the folders right below `prefix` (ListObjectsV2 with the
  // delimiter "/": its common prefixes). This form takes them from a page
  // of listObjects(); a store that can ask for them alone does.
  virtual Result<ObjectListing> listFolders(const std::string& bucket, const std::string& prefix,
                                            const std::string& continuationToken);
  // The same, of the keys after `startAfter` only (ListObjectsV2's
  // start-after). This form pages through listObjects() and drops the rest;
  // a store that can ask for them alone does.
  virtual Result<ObjectListing> listObjectsAfter(const std::string& bucket,
                                                 const std::string& prefix,
                                                 const std::string& startAfter,
                                                 const std::string& continuationToken);
};

// Helpers over any store, built from the calls above.

// Completes the upload. A completion that went through can lose its answer
// on the way; its retry then fails (as a passing fault, or as NoSuchUpload,
// the upload being gone, or as a completion already in progress). After
// such a failure the object tells: one of `bytes` bytes means the completion
// took, and its head comes back.
// Otherwise the completion's error. On success, no head was read.
Result<std::optional<ObjectHead>> completeOrConfirm(ObjectStore& store, const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& uploadId,
                                                    const std::vector<CompletedPart>& parts,
                                                    std::int64_t bytes);

// A paged listing read to its end, or as far as its reader let it go.
template <typename Item>
struct FullListing {
  std::vector<Item> items;
  bool complete = false;  // the last page was read
};

// Every open upload of `bucket` under `prefix`, `pageSize` a page; stops
// before the next page once `stop` says so.
Result<FullListing<OpenUpload>> listAllUploads(ObjectStore& store, const std::string& bucket,
                                               const std::string& prefix, int pageSize,
                                               const std::function<bool()>& stop);
// Every part of one open upload, in the store's order.
Result<FullListing<StoredPart>> listAllParts(ObjectStore& store, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId);
// Aborts every other upload of `key` than `keep` that holds no part, and
// returns their ids. An opening whose answer was lost leaves such an upload
// behind when it is tried again; for a key that only one writer opens, any
// other upload of it is one of those. One that holds parts is not this
// writer's and stays. An error when the store could not list or abort
// them: what is left stays for salvage.
Result<std::vector<std::string>> abortOtherEmptyUploads(ObjectStore& store,
                                                        const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& keep);
// Every key under `prefix`, in key order; stops before the next page once
// `stop` says so.
Result<FullListing<std::string>> listAllKeys(ObjectStore& store, const std::string& bucket,
                                             const std::string& prefix,
                                             const std::function<bool()>& stop);

}  // namespace streamrec
