// The update check's decoder against nlohmann's DOM parser, which reads the
// whole body into a tree the plain way.
//
// A body decodes exactly when the DOM parser takes it, it has no byte order
// mark and no NUL byte (which nlohmann takes for the end of the input), no
// key repeats in the response or in a package, and the tree has the
// response's form; the packages decoded are then the tree's. A refusal
// that gives a position gives one inside the body.

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_checks.hpp"
#include "update/check_updates_response.hpp"

namespace pellory {
namespace {

using Json = nlohmann::json;
using fuzz::require;

// Follows the parser's events to find a key repeated in an object whose
// keys the decoder reads: the response, or a package in its "packages".
class RepeatedKeyFinder {
 public:
  bool found = false;

  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_.push_back({true, {}, {}});
        break;
      case Json::parse_event_t::array_start:
        open_.push_back({false, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        open_.pop_back();
        break;
      case Json::parse_event_t::key: {
        Container& object = open_.back();
        object.key = parsed.get<std::string>();
        if (!object.keys.insert(object.key).second && keys_are_read()) found = true;
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  struct Container {
    bool object;
    std::set<std::string> keys;
    std::string key;  // an object's latest key
  };
  std::vector<Container> open_;

  bool keys_are_read() const {
    if (open_.size() == 1) return true;
    return open_.size() == 3 && open_[0].key == "packages" && !open_[1].object && open_[2].object;
  }
};

std::optional<std::vector<UpdatablePackage>> packages_of(const Json& tree) {
  if (!tree.is_object() || !tree.contains("packages") || !tree["packages"].is_array())
    return std::nullopt;
  std::vector<UpdatablePackage> packages;
  for (const Json& package : tree["packages"]) {
    if (!package.is_object()) return std::nullopt;
    const auto name = package.find("name");
    const auto display_name = package.find("display_name");
    if (name == package.end() || !name->is_string()) return std::nullopt;
    if (display_name == package.end() || !display_name->is_string()) return std::nullopt;
    packages.push_back({name->get<std::string>(), display_name->get<std::string>()});
  }
  return packages;
}

// Reads "L, column C" at the front of text.
std::optional<std::pair<std::size_t, std::size_t>> read_position(std::string_view text) {
  std::size_t line = 0;
  std::size_t column = 0;
  const auto line_end = std::from_chars(text.data(), text.data() + text.size(), line).ptr;
  const std::string_view rest(line_end, text.data() + text.size());
  if (!rest.starts_with(", column ")) return std::nullopt;
  std::from_chars(rest.data() + 9, rest.data() + rest.size(), column);
  return std::pair{line, column};
}

// The parser's own faults begin with their position, the decoder's end with
// it (after a key or token that may hold any text).
void check_position(std::string_view error, std::string_view body) {
  constexpr std::string_view PARSER = "parse error at line ";
  constexpr std::string_view DECODER = " at line ";
  std::optional<std::pair<std::size_t, std::size_t>> position;
  if (error.starts_with(PARSER)) {
    position = read_position(error.substr(PARSER.size()));
  } else if (const auto at = error.rfind(DECODER); at != std::string_view::npos) {
    position = read_position(error.substr(at + DECODER.size()));
  }
  if (!position) return;
  const auto lines = static_cast<std::size_t>(std::ranges::count(body, '\n')) + 1;
  require(position->first >= 1 && position->first <= lines,
          "a refusal's line is one of the body's");
  require(position->second <= body.size() + 1, "a refusal's column lies in the body");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  const std::string_view body = fuzz::as_text(data, size);

  RepeatedKeyFinder repeats;
  const Json tree = Json::parse(body.begin(), body.end(), std::ref(repeats), false);
  std::optional<std::vector<UpdatablePackage>> expected;
  const bool plain = !body.starts_with("\xEF\xBB\xBF") && !body.contains('\0') && !repeats.found;
  if (plain && !tree.is_discarded()) expected = packages_of(tree);

  const auto response = decode_check_updates_response(body);
  fuzz::require(response.has_value() == expected.has_value(),
                "the decoder agrees with the DOM parser");
  if (!response) {
    fuzz::require(!response.error().empty(), "a refusal is named");
    check_position(response.error(), body);
    return 0;
  }
  fuzz::require(response->packages.size() == expected->size(), "the packages are the tree's");
  for (std::size_t i = 0; i < expected->size(); ++i) {
    fuzz::require(response->packages[i].name == (*expected)[i].name &&
                      response->packages[i].display_name == (*expected)[i].display_name,
                  "the packages are the tree's");
  }
  return 0;
}
