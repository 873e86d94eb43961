#pragma once

// Owners of libcurl's handles, and the options every request of the process
// shares. Only the outbound HTTP client's own files include this.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "clients/proxy.h"

namespace streamrec {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistCleanup>;

// "Name: value" lines as libcurl's list; null for none.
CurlHeaders makeCurlHeaders(const std::vector<std::string>& lines);

// The words of a failed transfer: libcurl's detail text when it gave one.
std::string curlErrorText(CURLcode code, const char* detail);

// URL, protocols, redirects, connect limit, keep-alive and proxy, as every
// request of the process has them.
void applyCommonOptions(CURL* easy, const std::string& url, const ProxyEnv& proxies);

}  // namespace streamrec
