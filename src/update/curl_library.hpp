#pragma once
// libcurl, opened on first use rather than linked: with its thirty-odd
// libraries (TLS, Kerberos, LDAP, ...) it costs every start of the program
// milliseconds and megabytes, though only a remote update needs it. Only
// the device admin client includes this header.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace pellory {

// The runtime name, not the development symlink libcurl.so, which only the
// -dev package installs.
inline constexpr const char* CURL_LIBRARY_SONAME = "libcurl.so.4";

// The functions the admin client calls, with libcurl's own signatures.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Opens the library and takes its functions, the first time it succeeds;
// the library then stays for the rest of the process. The error is the
// loader's text, for example "libcurl.so.4: cannot open shared object file:
// No such file or directory"; the next call tries again.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace pellory
