// A process that writes the settings file and the offline cache over and over, for the
// crash-safety test to kill at random points. Every write holds one whole numbered state:
//   settings.json:   accountToken "token-N", ui.n N, ui.pad = the pad of N
//   list-cache.json: entry "N:" + the pad of N
//   crash_writer FOLDER FIRST [once]
// With "once" it makes one write of each and exits 0 when both succeeded, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cache.hpp"
#include "crash_state.hpp"
#include "tarn_signin/settings.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path folder = argv[1];
  const unsigned long long first = std::strtoull(argv[2], nullptr, 10);
  const bool once = argc > 3 && std::string(argv[3]) == "once";
  for (unsigned long long n = first;; ++n) {
    auto settings = tarn_signin::settings::update_at(folder / "settings.json", [n](tarn_signin::settings::Map& map) {
      map["accountToken"] = "token-" + std::to_string(n);
      map["ui.n"] = n;
      map["ui.pad"] = crash_state::pad(n);
    });
    auto cache = corvane::cache::write_at(folder / "list-cache.json", crash_state::kTag, crash_state::entry(n));
    if (once) {
      if (!settings) std::fprintf(stderr, "settings: %s\n", settings.error().c_str());
      if (!cache) std::fprintf(stderr, "cache: %s\n", cache.error().c_str());
      return settings && cache ? 0 : 1;
    }
  }
}
