#pragma once

// libcurl is opened on first use instead of at program start: with the libraries it brings it is
// about a quarter of the dynamic loader's work at every start, a player window's too, which never
// fetches through it. Inside cdl the objects below answer to the API's names (FTP sources, the
// assistant's web reader and the MCP client call them).

#include <curl/curl.h>

#include <atomic>

#include "core/util/lazy_library.h"

namespace cdl {

// The address of a function of libcurl, nullptr when the library or the function is missing.
void* curlLibrarySymbol(const char* name);

// For curl_easy_setopt and curl_easy_getinfo, which take one value of any type after the option.
// Without the library a call answers CURLE_FAILED_INIT.
template <typename Handle, typename Option, typename Result = CURLcode,
          Result kFailure = CURLE_FAILED_INIT>
class LazyCurlOptionFunction {
 public:
  constexpr explicit LazyCurlOptionFunction(const char* name) : name_(name) {}

  template <typename Value>
  Result operator()(Handle* handle, Option option, Value value) const {
    auto function = function_.load(std::memory_order_acquire);
    if (!function) {
      function = reinterpret_cast<Pointer>(curlLibrarySymbol(name_));
      function_.store(function, std::memory_order_release);
    }
    return function ? function(handle, option, value) : kFailure;
  }

 private:
  using Pointer = Result (*)(Handle*, Option, ...);
  const char* name_;
  mutable std::atomic<Pointer> function_{nullptr};
};

#define CDL_CURL_FUNCTION(name, failure) CDL_LAZY_LIBRARY_FUNCTION(curlLibrarySymbol, name, failure)
CDL_CURL_FUNCTION(curl_global_init, CURLE_FAILED_INIT)
CDL_CURL_FUNCTION(curl_easy_init, 0)
CDL_CURL_FUNCTION(curl_easy_reset, 0)
CDL_CURL_FUNCTION(curl_easy_perform, CURLE_FAILED_INIT)
CDL_CURL_FUNCTION(curl_easy_cleanup, 0)
CDL_CURL_FUNCTION(curl_easy_strerror, 0)
CDL_CURL_FUNCTION(curl_slist_append, 0)
CDL_CURL_FUNCTION(curl_slist_free_all, 0)
CDL_CURL_FUNCTION(curl_multi_init, 0)
CDL_CURL_FUNCTION(curl_multi_cleanup, CURLM_INTERNAL_ERROR)
CDL_CURL_FUNCTION(curl_multi_add_handle, CURLM_INTERNAL_ERROR)
CDL_CURL_FUNCTION(curl_multi_remove_handle, CURLM_INTERNAL_ERROR)
CDL_CURL_FUNCTION(curl_multi_socket_action, CURLM_INTERNAL_ERROR)
CDL_CURL_FUNCTION(curl_multi_info_read, 0)
#undef CDL_CURL_FUNCTION
inline LazyCurlOptionFunction<CURL, CURLoption> curl_easy_setopt{"curl_easy_setopt"};
inline LazyCurlOptionFunction<CURL, CURLINFO> curl_easy_getinfo{"curl_easy_getinfo"};
inline LazyCurlOptionFunction<CURLM, CURLMoption, CURLMcode, CURLM_INTERNAL_ERROR>
    curl_multi_setopt{"curl_multi_setopt"};

// Whether a transfer failed in its TLS handshake or its peer's verification.
inline bool curlTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace cdl
