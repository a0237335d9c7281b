// The build facts every application of the product family reports in its About box.
#pragma once

#include <string>

namespace tarn_about {

struct About {
  std::string app;
  std::string version;
  std::string suite_version;
  std::string release;
  std::string build;
  std::string commit;
  std::string commit_date;
  bool modified = false;
  std::string git_state;
  std::string built;
  std::string target;
  std::string profile;
  std::string framework;

  // Compact JSON with the thirteen members in the order above, named in camel case
  // (suiteVersion, commitDate, gitState) as the page reads them.
  std::string to_json_text() const;
};

About about(std::string app, std::string version, std::string framework);

}  // namespace tarn_about
