// A stand-in for libcurl.so.4, found through LD_LIBRARY_PATH, for the
// program's handling of a libcurl it cannot use: curl_global_init fails the
// first time, and curl_easy_setopt refuses CURLOPT_PROTOCOLS_STR, as a
// libcurl older than 7.85 does. It appends the name of each cleanup call to
// the file named by STAND_IN_CURL_CALLS, so a test sees their order.

// The stand-in defines the functions that curl.h wraps in type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void record(const char* call) {
  const char* path = std::getenv("STAND_IN_CURL_CALLS");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", call);
    std::fclose(file);
  }
}

int handle;  // what curl_easy_init hands out

}  // namespace

extern "C" {

CURLcode curl_global_init(long) {
  static bool failed_once = false;
  if (failed_once) return CURLE_OK;
  failed_once = true;
  return CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return &handle; }

CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
  return option == CURLOPT_PROTOCOLS_STR ? CURLE_UNKNOWN_OPTION : CURLE_OK;
}

CURLcode curl_easy_perform(CURL*) { return CURLE_COULDNT_CONNECT; }

CURLcode curl_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_OK; }

const char* curl_easy_strerror(CURLcode code) {
  switch (code) {
    case CURLE_FAILED_INIT: return "Failed initialization";
    case CURLE_UNKNOWN_OPTION: return "An unknown option was passed in to libcurl";
    default: return "stand-in error";
  }
}

void curl_easy_cleanup(CURL*) { record("curl_easy_cleanup"); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* item = static_cast<curl_slist*>(std::calloc(1, sizeof(curl_slist)));
  if (item == nullptr) return nullptr;
  item->data = strdup(text);
  if (list == nullptr) return item;
  curl_slist* last = list;
  while (last->next != nullptr) last = last->next;
  last->next = item;
  return list;
}

void curl_slist_free_all(curl_slist* list) {
  record("curl_slist_free_all");
  while (list != nullptr) {
    curl_slist* next = list->next;
    std::free(list->data);
    std::free(list);
    list = next;
  }
}

}  // extern "C"
