/*
 * Stores each order as a JSON object whose key is made from the prefix, the lane and the stream,
 * so writing a stream again addresses the same object and deleting needs only the name. Store
 * errors go back to the caller unchanged; nothing is retried here.
 */
#include "keeping/standing_orders.h"

namespace streamrec {

StandingOrders::StandingOrders(ObjectStore& store, std::string bucket, std::string prefix,
                               Lane lane)
    : store_(store), bucket_(std::move(bucket)), prefix_(std::move(prefix)), lane_(lane) {}

std::string StandingOrders::encode(const Recording& order) {
  return encodeRecording(order);
}

std::optional<Recording> StandingOrders::decode(std::string_view body) {
  Recording order;
  // An order without a stream is refused even if it parses.
  if (!readRecording(body, order) || order.stream.empty()) return std::nullopt;
  return order;
}

Status StandingOrders::keep(const Recording& order) {
  return store_.putObject(bucket_, standingOrderKey(prefix_, lane_, order.stream), encode(order),
                          "application/json");
}

Status StandingOrders::drop(const std::string& stream) {
  return store_.deleteObject(bucket_, standingOrderKey(prefix_, lane_, stream));
}

Result<std::vector<std::string>> StandingOrders::keys() {
  auto listing = listAllKeys(store_, bucket_, laneFolder(prefix_, lane_), {});
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->items);
}

// An error means the store failed; success holding nullopt means the object was fetched but is no
// order, so fetching it again is pointless.
Result<std::optional<Recording>> StandingOrders::read(const std::string& key) {
  auto body = store_.getObject(bucket_, key);
  if (!body) return std::unexpected(body.error());
  return decode(*body);
}

}  // namespace streamrec
