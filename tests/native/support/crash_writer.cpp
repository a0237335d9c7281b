// A process that writes the settings file and the offline cache over and over, for the
// crash-safety test to kill at random points. Every write holds one whole numbered state:
//   settings.json:   accountToken "token-N", ui.n N, ui.pad = the pad of N
//   list-cache.json: entry "N:" + the pad of N
//   crash_writer FOLDER FIRST [once | writes COUNT]
// With "once" it makes one write of each, with "writes" COUNT of each, and exits 0 when all of
// them succeeded, 1 at the first that failed.
//   crash_writer FOLDER sweep
// Removes left-over temporary files as a starting instance does, over and over until it is
// killed; it writes one byte to its standard output when the first sweep is done.
#include <unistd.h>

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
  if (std::string(argv[2]) == "sweep") {
    for (bool told = false;; told = true) {
      tarn_signin::settings::remove_temporaries_at(folder / "settings.json");
      corvane::cache::clear_temporary(folder / "list-cache.json");
      if (!told && ::write(STDOUT_FILENO, "s", 1) != 1) return 1;
    }
  }
  const unsigned long long first = std::strtoull(argv[2], nullptr, 10);
  const std::string mode = argc > 3 ? argv[3] : "";
  const unsigned long long count = mode == "once"                 ? 1
                                   : mode == "writes" && argc > 4 ? std::strtoull(argv[4], nullptr, 10)
                                                                  : 0;
  for (unsigned long long n = first; count == 0 || n < first + count; ++n) {
    auto settings = tarn_signin::settings::update_at(folder / "settings.json", [n](tarn_signin::settings::Map& map) {
      map["accountToken"] = "token-" + std::to_string(n);
      map["ui.n"] = n;
      map["ui.pad"] = crash_state::pad(n);
    });
    auto cache = corvane::cache::write_at(folder / "list-cache.json", crash_state::kTag, crash_state::entry(n));
    if (count != 0 && (!settings || !cache)) {
      if (!settings) std::fprintf(stderr, "settings write %llu: %s\n", n, settings.error().c_str());
      if (!cache) std::fprintf(stderr, "cache write %llu: %s\n", n, cache.error().c_str());
      return 1;
    }
  }
  return 0;
}
