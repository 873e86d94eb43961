#pragma once

#include <chrono>
#include <string>

#include "clients/s3_client.h"
#include "util/time_format.h"

namespace streamrec {

// A presigned GET of one object: the store's path-style URL with AWS
// Signature Version 4 in its query (X-Amz-Algorithm, X-Amz-Credential,
// X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders=host, X-Amz-Signature),
// valid for `expires` from `now` (1 s to 7 days, the most SigV4 allows),
// so that a player fetches the object from the store itself. The secret
// key stays in the signature; the access key is in the link, as SigV4
// wants it.
std::string presignGet(const S3Config& config, const std::string& bucket, const std::string& key,
                       WallTime now, std::chrono::seconds expires);

// The longest a presigned link may live.
inline constexpr std::chrono::seconds kLongestPresign{7 * 24 * 3600};

}  // namespace streamrec
