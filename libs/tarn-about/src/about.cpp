#include "tarn_about/about.hpp"

#include <nlohmann/json.hpp>

#include "build_facts.hpp"

namespace tarn_about {

About about(std::string app, std::string version, std::string framework) {
  About a;
  a.app = std::move(app);
  a.version = std::move(version);
  a.suiteVersion = build_facts::kSuiteVersion;
  a.release = build_facts::kRelease;
  a.build = build_facts::kBuild;
  a.commit = build_facts::kCommit;
  a.commitDate = build_facts::kCommitDate;
  a.modified = build_facts::kModified;
  a.gitState = build_facts::kGitState;
  a.built = build_facts::kBuilt;
  a.target = build_facts::kTarget;
  a.profile = build_facts::kProfile;
  a.framework = std::move(framework);
  return a;
}

std::string About::to_json_text() const {
  nlohmann::ordered_json j;
  j["app"] = app;
  j["version"] = version;
  j["suiteVersion"] = suiteVersion;
  j["release"] = release;
  j["build"] = build;
  j["commit"] = commit;
  j["commitDate"] = commitDate;
  j["modified"] = modified;
  j["gitState"] = gitState;
  j["built"] = built;
  j["target"] = target;
  j["profile"] = profile;
  j["framework"] = framework;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarn_about
