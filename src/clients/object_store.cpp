#include "clients/object_store.h"

namespace streamrec {

namespace {

// The one loop over a paged listing: `fetch(cursor)` reads the page at
// `cursor`, `take(page)` keeps its items, and `advance(page, cursor)` moves
// the cursor past it, false after the last page. A store that hands the
// same cursor back would repeat the page for ever: that ends the listing,
// as incomplete.
template <typename Item, typename Cursor, typename Fetch, typename Take, typename Advance>
Result<FullListing<Item>> readAllPages(Cursor cursor, Fetch fetch, Take take, Advance advance,
                                       const std::function<bool()>& stop) {
  FullListing<Item> listing;
  while (!stop || !stop()) {
    auto page = fetch(cursor);
    if (!page) return std::unexpected(page.error());
    take(*page, listing.items);
    Cursor next = cursor;
    if (!advance(*page, next)) {
      listing.complete = true;
      break;
    }
    if (next == cursor) break;
    cursor = std::move(next);
  }
  return listing;
}

}  // namespace

Result<std::optional<ObjectHead>> completeOrConfirm(ObjectStore& store, const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& uploadId,
                                                    const std::vector<CompletedPart>& parts,
                                                    std::int64_t bytes) {
  auto completed = store.completeMultipartUpload(bucket, key, uploadId, parts);
  if (completed) return std::optional<ObjectHead>();
  const Error& error = completed.error();
  if (error.transient || error.afterTransient) {
    if (auto head = store.headObject(bucket, key); head && head->size == bytes) {
      return std::optional<ObjectHead>(std::move(*head));
    }
  }
  return std::unexpected(completed.error());
}

Result<FullListing<OpenUpload>> listAllUploads(ObjectStore& store, const std::string& bucket,
                                               int pageSize, const std::function<bool()>& stop) {
  using Cursor = std::pair<std::string, std::string>;  // key marker, upload ID marker
  return readAllPages<OpenUpload>(
      Cursor{},
      [&](const Cursor& c) {
        return store.listMultipartUploads(bucket, c.first, c.second, pageSize);
      },
      [](UploadListing& page, std::vector<OpenUpload>& out) {
        std::move(page.uploads.begin(), page.uploads.end(), std::back_inserter(out));
      },
      [](const UploadListing& page, Cursor& c) {
        c = {page.nextKeyMarker, page.nextUploadIdMarker};
        return page.truncated;
      },
      stop);
}

Result<FullListing<StoredPart>> listAllParts(ObjectStore& store, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId) {
  return readAllPages<StoredPart>(
      std::int32_t{0},
      [&](std::int32_t marker) { return store.listParts(bucket, key, uploadId, marker); },
      [](PartListing& page, std::vector<StoredPart>& out) {
        std::move(page.parts.begin(), page.parts.end(), std::back_inserter(out));
      },
      [](const PartListing& page, std::int32_t& marker) {
        // Markers only grow; one that does not is the store repeating itself.
        if (page.nextPartNumberMarker <= marker) return false;
        marker = page.nextPartNumberMarker;
        return page.truncated;
      },
      {});
}

Result<FullListing<std::string>> listAllKeys(ObjectStore& store, const std::string& bucket,
                                             const std::string& prefix,
                                             const std::function<bool()>& stop) {
  return readAllPages<std::string>(
      std::string{},
      [&](const std::string& token) { return store.listObjects(bucket, prefix, token); },
      [](ObjectListing& page, std::vector<std::string>& out) {
        std::move(page.keys.begin(), page.keys.end(), std::back_inserter(out));
      },
      [](const ObjectListing& page, std::string& token) {
        token = page.nextToken;
        return page.truncated && !page.nextToken.empty();
      },
      stop);
}

}  // namespace streamrec
