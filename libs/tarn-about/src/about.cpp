/*
 * Turns an About record into the compact JSON text the page reads, one key per member.
 */
#include "tarn_about/about.hpp"

#include <nlohmann/json.hpp>

namespace tarn_about {

std::string About::to_json_text() const {
  // ordered_json keeps insertion order, so the keys leave in the order set below.
  nlohmann::ordered_json j;
  j["app"] = app;
  j["version"] = version;
  j["suiteVersion"] = suite_version;
  j["release"] = release;
  j["build"] = build;
  j["commit"] = commit;
  j["commitDate"] = commit_date;
  j["modified"] = modified;
  j["gitState"] = git_state;
  j["built"] = built;
  j["target"] = target;
  j["profile"] = profile;
  j["framework"] = framework;
  // Indent -1 gives a single line; replace mends invalid UTF-8 in any text instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarn_about
