#include "update/curl_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <optional>

namespace pellory {

namespace {

// Packagers find the dependency here, since the dynamic section does not
// name it (the ELF dlopen metadata format: "readelf -n" shows it).
#define PELLORY_DLOPEN_NOTE_JSON                                                    \
  "[{\"feature\":\"remote-update\",\"description\":\"HTTP client for the remote " \
  "update of devices\",\"priority\":\"required\",\"soname\":[\"libcurl.so.4\"]}]"

struct DlopenNote {
  std::uint32_t name_size, description_size, type;
  char name[4];
  alignas(4) char description[sizeof PELLORY_DLOPEN_NOTE_JSON];
};

[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote DLOPEN_NOTE{
    4, sizeof PELLORY_DLOPEN_NOTE_JSON, 0x407c0c0a, "FDO", PELLORY_DLOPEN_NOTE_JSON};

#undef PELLORY_DLOPEN_NOTE_JSON

std::string loader_error() {
  const char* text = dlerror();
  return text ? text : "unknown error of the dynamic loader";
}

// Takes functions until one is missing; the first missing one is kept.
struct Symbols {
  void* library;
  std::string error{};

  template <typename Function>
  void take(Function& function, const char* name) {
    if (!error.empty()) return;
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) error = loader_error();
    function = reinterpret_cast<Function>(symbol);
  }
};

std::expected<CurlLibrary, std::string> load() {
  // RTLD_LOCAL keeps its symbols, and those of the libraries it pulls in,
  // out of the lookups of anything loaded later.
  void* library = dlopen(CURL_LIBRARY_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(loader_error());
  CurlLibrary curl{};
  Symbols symbols{library};
  symbols.take(curl.global_init, "curl_global_init");
  symbols.take(curl.easy_init, "curl_easy_init");
  symbols.take(curl.easy_setopt, "curl_easy_setopt");
  symbols.take(curl.easy_perform, "curl_easy_perform");
  symbols.take(curl.easy_getinfo, "curl_easy_getinfo");
  symbols.take(curl.easy_strerror, "curl_easy_strerror");
  symbols.take(curl.easy_cleanup, "curl_easy_cleanup");
  symbols.take(curl.slist_append, "curl_slist_append");
  symbols.take(curl.slist_free_all, "curl_slist_free_all");
  if (!symbols.error.empty()) {
    dlclose(library);
    return std::unexpected(std::move(symbols.error));
  }
  return curl;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::mutex mutex;
  static std::optional<CurlLibrary> loaded;
  std::lock_guard lock{mutex};
  if (!loaded) {
    auto opened = load();
    if (!opened) return std::unexpected(std::move(opened.error()));
    loaded = *opened;
  }
  return &*loaded;
}

}  // namespace pellory
