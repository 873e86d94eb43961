#pragma once

// The local store that scripts/store.sh starts, as the test command exports
// its settings: TEST_S3_ENDPOINT, TEST_S3_ACCESS_KEY, TEST_S3_SECRET_KEY,
// TEST_S3_BUCKET.

#include <cstdlib>
#include <string>

#include "clients/s3_client.h"

namespace streamrec {

inline std::string testEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline S3Config testStoreConfig() {
  S3Config c;
  c.endpoint = testEnv("TEST_S3_ENDPOINT");
  c.region = "us-east-1";
  c.accessKey = testEnv("TEST_S3_ACCESS_KEY");
  c.secretKey = testEnv("TEST_S3_SECRET_KEY");
  return c;
}

}  // namespace streamrec
