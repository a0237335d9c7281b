// The one file that sees the stamped header, so a new stamp recompiles only this.
// A failing git's message is stamped whole, however long; the compiler has no limit of its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
#include "build_facts.hpp"
#pragma GCC diagnostic pop
#include "tarn_about/about.hpp"

#include <utility>

namespace tarn_about {

About about(std::string app, std::string version, std::string framework) {
  About a;
  a.app = std::move(app);
  a.version = std::move(version);
  a.suite_version = build_facts::kSuiteVersion;
  a.release = build_facts::kRelease;
  a.build = build_facts::kBuild;
  a.commit = build_facts::kCommit;
  a.commit_date = build_facts::kCommitDate;
  a.modified = build_facts::kModified;
  a.git_state = build_facts::kGitState;
  a.built = build_facts::kBuilt;
  a.target = build_facts::kTarget;
  a.profile = build_facts::kProfile;
  a.framework = std::move(framework);
  return a;
}

}  // namespace tarn_about
