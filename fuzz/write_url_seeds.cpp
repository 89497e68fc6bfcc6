// Writes the URL target's seeds from the WPT URL test data: one file per
// case, the input alone, or the base, a 0xFF byte and the input.
//
// Usage: write_url_seeds URLTESTDATA_JSON DIRECTORY

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: write_url_seeds URLTESTDATA_JSON DIRECTORY\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const auto cases = nlohmann::json::parse(in, nullptr, false);
  if (!cases.is_array()) {
    std::cerr << argv[1] << ": not a JSON array\n";
    return 1;
  }
  int written = 0;
  for (const auto& test : cases) {
    // Strings between the cases are comments.
    if (!test.is_object() || !test.contains("input")) continue;
    std::string seed = test.at("input").get<std::string>();
    if (test.contains("base") && test.at("base").is_string())
      seed = test.at("base").get<std::string>() + '\xFF' + seed;
    std::ofstream out(fmt::format("{}/wpt-{:04}", argv[2], written++), std::ios::binary);
    out << seed;
    if (!out) {
      std::cerr << argv[2] << ": cannot write the seeds\n";
      return 1;
    }
  }
  return 0;
}
