#include "clients/s3_xml.h"

#include <sstream>

#include <pugixml.hpp>

namespace streamrec {

namespace {

pugi::xml_document parse(std::string_view body, bool& ok) {
  pugi::xml_document doc;
  ok = static_cast<bool>(doc.load_buffer(body.data(), body.size()));
  return doc;
}

}  // namespace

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
  return doc.child("InitiateMultipartUploadResult").child_value("UploadId");
}

std::string buildCompleteBody(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const CompletedPart& part : parts) {
    pugi::xml_node node = root.append_child("Part");
    if (part.ETag) node.append_child("ETag").text().set(part.ETag->c_str());
    node.append_child("PartNumber").text().set(part.PartNumber);
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace streamrec
