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
//   crash_writer FOLDER count KEY COUNT
// Adds one to KEY and to "ui.total" in one settings write, as another instance's change would,
// until COUNT such writes were acknowledged; a write refused because another one held the file
// too long is made again. Tells on its standard error how many were refused; exits 0.
//   crash_writer FOLDER hold
// Starts a settings write and, inside it, writes one byte to its standard output and stops
// itself (SIGSTOP), holding the file as a stopped or hung instance would. Continued, it finishes
// the write (setting "ui.held") and exits 0.
#include <signal.h>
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
  namespace settings = tarn_signin::settings;
  const std::filesystem::path file = folder / "settings.json";
  if (std::string(argv[2]) == "count" && argc > 4) {
    const std::string key = argv[3];
    const unsigned long long count = std::strtoull(argv[4], nullptr, 10);
    unsigned long long refused = 0;
    for (unsigned long long done = 0; done < count;) {
      auto written = settings::update_at(file, [&key](settings::Map& map) {
        for (const std::string name : {key, std::string("ui.total")}) {
          const auto it = map.find(name);
          map[name] =
              (it != map.end() && it->second.is_number_unsigned() ? it->second.get<unsigned long long>() : 0) + 1;
        }
      });
      if (written) {
        ++done;
      } else if (written.error() == settings::kBusy) {
        ++refused;
      } else {
        std::fprintf(stderr, "%s: %s\n", key.c_str(), written.error().c_str());
        return 1;
      }
    }
    std::fprintf(stderr, "%s: %llu writes refused as busy\n", key.c_str(), refused);
    return 0;
  }
  if (std::string(argv[2]) == "hold") {
    auto written = settings::update_at(file, [](settings::Map& map) {
      if (::write(STDOUT_FILENO, "h", 1) != 1) std::_Exit(1);
      ::raise(SIGSTOP);
      map["ui.held"] = true;
    });
    return written ? 0 : 1;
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
