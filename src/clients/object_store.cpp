/*
 * Builds the larger store operations out of the single calls of ObjectStore. The full listings of
 * uploads, parts and keys share one paging loop and differ only in how a page is fetched, emptied
 * and followed by its next cursor. The cleanup of empty uploads runs on top of such a listing, and
 * the completion helper falls back on a HEAD when the answer is in doubt. The member functions at
 * the end are default forms for stores without a narrower request: they fetch a whole object or a
 * page of keys and cut it down here.
 */
#include "clients/object_store.h"

namespace streamrec {

namespace {

// The one loop over a paged listing: `fetch(cursor)` reads the page at
// `cursor`, `take(page)` keeps its items, and `advance(page, cursor)` moves
// the cursor past it, false after the last page (the store said the listing
// is complete). A page that says more follow but hands back a cursor that
// does not move on would repeat itself for ever, and what lies behind it was
// never seen: that is an error, never a listing taken for whole.
template <typename Item, typename Cursor, typename Fetch, typename Take, typename Advance>
Result<FullListing<Item>> readAllPages(Cursor cursor, Fetch fetch, Take take, Advance advance,
                                       const std::function<bool()>& stop) {
  FullListing<Item> listing;
  // An empty `stop` never ends the loop. A set one is asked before every fetch, the first
  // included, so a stopped listing comes back without error, with `complete` false and the items
  // read so far.
  while (!stop || !stop()) {
    auto page = fetch(cursor);
    // A failed page drops the items of the pages before it: the caller gets the error alone, not a
    // partial list.
    if (!page) return std::unexpected(page.error());
    take(*page, listing.items);
    // Advancing a copy keeps the old cursor for the comparison below. `take` has already moved the
    // items out of the page, so `advance` may read only its flag and markers.
    Cursor next = cursor;
    if (!advance(*page, next)) {
      listing.complete = true;
      break;
    }
    if (next == cursor) {
      return fail("the store's listing does not advance past its page");
    }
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
  // An empty optional is still a success: it tells the caller that no HEAD was made and no
  // metadata is at hand.
  if (completed) return std::optional<ObjectHead>();
  const Error& error = completed.error();
  // Only these failures leave it open whether the completion took effect. Any other error is
  // returned without asking for the object.
  if (error.transient || error.afterTransient || error.inProgress) {
    // A failed HEAD or a different size proves nothing, so both fall through to the completion's
    // own error; the HEAD's error is not passed on.
    if (auto head = store.headObject(bucket, key); head && head->size == bytes) {
      return std::optional<ObjectHead>(std::move(*head));
    }
  }
  return std::unexpected(completed.error());
}

Result<FullListing<OpenUpload>> listAllUploads(ObjectStore& store, const std::string& bucket,
                                               const std::string& prefix, int pageSize,
                                               const std::function<bool()>& stop) {
  using Cursor = std::pair<std::string, std::string>;  // key marker, upload ID marker
  return readAllPages<OpenUpload>(
      Cursor{},
      [&](const Cursor& c) {
        return store.listMultipartUploads(bucket, prefix, c.first, c.second, pageSize);
      },
      [](UploadListing& page, std::vector<OpenUpload>& out) {
        std::move(page.uploads.begin(), page.uploads.end(), std::back_inserter(out));
      },
      [](const UploadListing& page, Cursor& c) {
        if (!page.truncated) return false;
        // Both markers together form the cursor. One key can have several open uploads, so a page
        // may move only the upload ID marker, and the pair still counts as advanced.
        c = {page.nextKeyMarker, page.nextUploadIdMarker};
        return true;
      },
      stop);
}

Result<FullListing<StoredPart>> listAllParts(ObjectStore& store, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId) {
  // Part numbers start at 1, so marker 0 asks for the list from its beginning. With no `stop`
  // given, the result is either complete or an error.
  return readAllPages<StoredPart>(
      std::int32_t{0},
      [&](std::int32_t marker) { return store.listParts(bucket, key, uploadId, marker); },
      [](PartListing& page, std::vector<StoredPart>& out) {
        std::move(page.parts.begin(), page.parts.end(), std::back_inserter(out));
      },
      [](const PartListing& page, std::int32_t& marker) {
        if (!page.truncated) return false;
        // Markers only grow; one that does not leaves the marker where it
        // was, which ends the listing as an error.
        if (page.nextPartNumberMarker > marker) marker = page.nextPartNumberMarker;
        return true;
      },
      {});
}

Result<std::vector<std::string>> abortOtherEmptyUploads(ObjectStore& store,
                                                        const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& keep) {
  constexpr int kPageSize = 100;
  // The key serves as the prefix here. The listing is read to its end before the first abort, so
  // the aborts cannot shift the pages still to be read.
  auto listing = listAllUploads(store, bucket, key, kPageSize, {});
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> aborted;
  for (const OpenUpload& upload : listing->items) {
    // The prefix also finds longer keys that begin with this one.
    if (upload.key != key || upload.uploadId == keep) continue;
    // One page from marker 0 is enough, since only whether any part exists matters, not how many.
    auto parts = store.listParts(bucket, key, upload.uploadId, 0);
    if (!parts) return std::unexpected(parts.error());
    if (!parts->parts.empty()) continue;
    // The first failure ends the pass. Uploads aborted before it stay aborted, but their ids are
    // not returned.
    if (auto done = store.abortMultipartUpload(bucket, key, upload.uploadId); !done) {
      return std::unexpected(done.error());
    }
    aborted.push_back(upload.uploadId);
  }
  return aborted;
}

Result<FullListing<std::string>> listAllKeys(ObjectStore& store, const std::string& bucket,
                                             const std::string& prefix,
                                             const std::function<bool()>& stop) {
  // An empty token asks for the first page, which is why an empty `nextToken` cannot serve as a
  // way forward further down.
  return readAllPages<std::string>(
      std::string{},
      [&](const std::string& token) { return store.listObjects(bucket, prefix, token); },
      [](ObjectListing& page, std::vector<std::string>& out) {
        std::move(page.keys.begin(), page.keys.end(), std::back_inserter(out));
      },
      [](const ObjectListing& page, std::string& token) {
        if (!page.truncated) return false;
        // No token to go on with: the cursor stays, which is an error.
        if (!page.nextToken.empty()) token = page.nextToken;
        return true;
      },
      stop);
}

Status ObjectStore::readObject(const std::string& bucket, const std::string& key,
                               std::int64_t first, std::int64_t last,
                               const std::function<bool(std::span<const char>)>& sink) {
  auto body = getObject(bucket, key);
  if (!body) return std::unexpected(body.error());
  const auto size = static_cast<std::int64_t>(body->size());
  // `last` is inclusive and `end` is not. For an object of 10 bytes, `first` 4 and `last` 6 give
  // `end` 7 and a span of 3 bytes; a `last` of 50 is cut to `end` 10.
  const std::int64_t end = last < 0 ? size : std::min(size, last + 1);
  // An empty object is exempt, so reading it from 0 succeeds without calling `sink`.
  if (first >= size && size > 0) return fail("InvalidRange: the range starts past the object");
  if (first < end) {
    // The body is handed over in one piece, so there is nothing left to end early and the answer
    // of `sink` is not looked at.
    sink(std::span<const char>(*body).subspan(static_cast<std::size_t>(first),
                                              static_cast<std::size_t>(end - first)));
  }
  return {};
}

Result<ObjectListing> ObjectStore::listObjectsAfter(const std::string& bucket,
                                                    const std::string& prefix,
                                                    const std::string& startAfter,
                                                    const std::string& continuationToken) {
  auto page = listObjects(bucket, prefix, continuationToken);
  if (!page) return page;
  // The flag and token are those of the unfiltered page. A page whose keys are all dropped can
  // come back empty and still be truncated, so callers must go by `truncated`, not by the number
  // of keys.
  ObjectListing after{{}, {}, page->truncated, page->nextToken, {}};
  for (std::size_t i = 0; i < page->keys.size(); ++i) {
    // The comparison is strict: a key equal to `startAfter` is dropped too.
    if (page->keys[i] <= startAfter) continue;
    after.keys.push_back(std::move(page->keys[i]));
    // The ETags may be fewer than the keys, or missing altogether, so the index is checked before
    // use.
    if (i < page->etags.size()) after.etags.push_back(std::move(page->etags[i]));
  }
  return after;
}

Result<ObjectListing> ObjectStore::listFolders(const std::string& bucket, const std::string& prefix,
                                               const std::string& continuationToken) {
  auto page = listObjects(bucket, prefix, continuationToken);
  if (!page) return page;
  ObjectListing folders{{}, {}, page->truncated, page->nextToken, {}};
  for (const std::string& key : page->keys) {
    // The search starts behind the prefix, so slashes within it don't count. With prefix "a/", the
    // key "a/b/c" gives the folder "a/b/", while "a/x" lies directly below the prefix and is
    // skipped.
    const std::size_t slash = key.find('/', prefix.size());
    if (slash == std::string::npos) continue;
    std::string folder = key.substr(0, slash + 1);
    // Keys come in order, so those of one folder are neighbours and comparing with the last folder
    // is enough to drop repeats within the page.
    if (folders.folders.empty() || folders.folders.back() != folder) {
      folders.folders.push_back(std::move(folder));
    }
  }
  return folders;
}

}  // namespace streamrec
