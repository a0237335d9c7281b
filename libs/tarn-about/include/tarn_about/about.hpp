// The build facts every application of the product family reports in its About box.
#pragma once

#include <string>

namespace tarn_about {

struct About {
  std::string app;
  std::string version;
  std::string suiteVersion;
  std::string release;
  std::string build;
  std::string commit;
  std::string commitDate;
  bool modified = false;
  std::string gitState;
  std::string built;
  std::string target;
  std::string profile;
  std::string framework;

  // Compact JSON with the thirteen keys in the order above.
  std::string to_json_text() const;
};

About about(std::string app, std::string version, std::string framework);

}  // namespace tarn_about
