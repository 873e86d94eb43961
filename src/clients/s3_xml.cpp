/*
 * Reads S3's XML answers with pugixml into plain structs and writes the XML body that completes an
 * upload. The readers parse the whole body and look for the root element they expect; without it
 * they return nothing, or an empty string for the upload id. A listing must also say whether it is
 * truncated. Other missing elements read as empty text or 0 and do not fail the listing. No state
 * is kept between calls.
 */
#include "clients/s3_xml.h"

#include <cstdio>
#include <sstream>

#include <pugixml.hpp>

namespace streamrec {

namespace {

// The buffer is copied by pugixml, so the document does not depend on the body afterwards. A
// failed parse can leave a partial tree, which is why callers must check ok before using what they
// find. An empty body counts as failed.
pugi::xml_document parse(std::string_view body, bool& ok) {
  pugi::xml_document doc;
  ok = static_cast<bool>(doc.load_buffer(body.data(), body.size()));
  return doc;
}

// A listing's IsTruncated: a listing that does not say whether more follow
// cannot be taken for whole, so it does not parse.
std::optional<bool> truncatedOf(const pugi::xml_node& root) {
  const std::string_view text = root.child_value("IsTruncated");
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

}  // namespace

// Runs on every answer send gets, so a body that is not XML, or has another root, is an ordinary
// case and gives nothing. Missing Code or Message elements give empty strings.
std::optional<S3ErrorDocument> parseS3Error(std::string_view body) {
  bool ok = false;
  const pugi::xml_document doc = parse(body, ok);
  if (!ok) return std::nullopt;
  const pugi::xml_node error = doc.child("Error");
  if (!error) return std::nullopt;
  return S3ErrorDocument{error.child_value("Code"), error.child_value("Message")};
}

std::string parseUploadId(std::string_view body) {
  bool ok = false;
  const pugi::xml_document doc = parse(body, ok);
  if (!ok) return {};
  // A missing root is a null node, and asking that for a child value gives an empty string, so no
  // check is needed in between.
  return doc.child("InitiateMultipartUploadResult").child_value("UploadId");
}

std::optional<ObjectListing> parseObjectListing(std::string_view body) {
  bool ok = false;
  const pugi::xml_document doc = parse(body, ok);
  if (!ok) return std::nullopt;
  const pugi::xml_node result = doc.child("ListBucketResult");
  if (!result) return std::nullopt;
  ObjectListing listing;
  for (const pugi::xml_node item : result.children("Contents")) {
    listing.keys.emplace_back(item.child_value("Key"));
    // Added even when empty, so that keys and etags stay the same length and one index fits both.
    listing.etags.emplace_back(item.child_value("ETag"));
  }
  for (const pugi::xml_node folder : result.children("CommonPrefixes")) {
    listing.folders.emplace_back(folder.child_value("Prefix"));
  }
  const auto truncated = truncatedOf(result);
  if (!truncated) return std::nullopt;
  listing.truncated = *truncated;
  listing.nextToken = result.child_value("NextContinuationToken");
  return listing;
}

// The text is taken as UTC and the "Z" is not read: "2026-12-15T10:30:01.500Z" gives the day plus
// 10 hours, 30 minutes and 1.5 seconds. Fewer than six numbers, as in a bare date, give nothing.
std::optional<std::chrono::system_clock::time_point> parseS3Time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  // sscanf needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%lf", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the calendar does not have, such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) +
         duration_cast<system_clock::duration>(duration<double>(second));
}

std::optional<UploadListing> parseUploadListing(std::string_view body) {
  bool ok = false;
  const pugi::xml_document doc = parse(body, ok);
  const pugi::xml_node root = doc.child("ListMultipartUploadsResult");
  if (!ok || !root) return std::nullopt;
  UploadListing listing;
  const auto truncated = truncatedOf(root);
  if (!truncated) return std::nullopt;
  listing.truncated = *truncated;
  listing.nextKeyMarker = root.child_value("NextKeyMarker");
  listing.nextUploadIdMarker = root.child_value("NextUploadIdMarker");
  for (const pugi::xml_node upload : root.children("Upload")) {
    OpenUpload entry;
    entry.key = upload.child_value("Key");
    entry.uploadId = upload.child_value("UploadId");
    // A time that does not parse becomes the epoch, 1970, instead of failing the whole listing.
    entry.initiated = parseS3Time(upload.child_value("Initiated"))
                          .value_or(std::chrono::system_clock::time_point{});
    listing.uploads.push_back(std::move(entry));
  }
  return listing;
}

std::optional<PartListing> parsePartListing(std::string_view body) {
  bool ok = false;
  const pugi::xml_document doc = parse(body, ok);
  const pugi::xml_node root = doc.child("ListPartsResult");
  if (!ok || !root) return std::nullopt;
  PartListing listing;
  const auto truncated = truncatedOf(root);
  if (!truncated) return std::nullopt;
  listing.truncated = *truncated;
  // Gives 0 when absent, the value listParts takes as no marker.
  listing.nextPartNumberMarker = root.child("NextPartNumberMarker").text().as_int();
  for (const pugi::xml_node part : root.children("Part")) {
    StoredPart entry;
    entry.partNumber = part.child("PartNumber").text().as_int();
    entry.etag = part.child_value("ETag");
    entry.size = part.child("Size").text().as_llong();
    entry.lastModified = parseS3Time(part.child_value("LastModified"))
                             .value_or(std::chrono::system_clock::time_point{});
    listing.parts.push_back(std::move(entry));
  }
  return listing;
}

// Writes the parts in the order given, without sorting; S3 wants them by ascending part number, so
// the caller must keep that order.
std::string buildCompleteBody(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const CompletedPart& part : parts) {
    pugi::xml_node node = root.append_child("Part");
    // A part without an ETag gets no such element, rather than an empty one.
    if (part.ETag) node.append_child("ETag").text().set(part.ETag->c_str());
    node.append_child("PartNumber").text().set(part.PartNumber);
  }
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, and the XML declaration is left out.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace streamrec
