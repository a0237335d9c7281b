// What the shell needs to know before it creates anything: identity, the window, the page
// policy, the page rights, the icon, the scripts it puts into every page, and the files it
// serves. Built once at start and never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string start_path = "index.html";
  std::string title;
  unsigned width = 800;
  unsigned height = 600;
  unsigned min_width = 0;
  unsigned min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool zoom_keys = false;
  bool private_browsing = false;
};

// The page's rights on the shell's own operations ("window.minimise", "event.listen", ...).
// Granted operations pass for pages of the application's own origin in the named windows;
// everything else is refused with a text naming the operation.
struct Rights {
  std::set<std::string> windows;
  std::set<std::string> granted;
  bool allows(std::string_view window_label, std::string_view operation) const {
    return windows.contains(std::string(window_label)) && granted.contains(std::string(operation));
  }
};

struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

// The embedded files the shell serves under the application's own origin.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Decoded bytes of the file at an absolute path such as "/index.html", or nothing.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Script-source hashes to add to the policy when serving this page.
  virtual std::vector<std::string> page_hashes(std::string_view path) const = 0;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string csp;
  Rights rights;
  Icon icon;
  std::vector<std::string> page_scripts;
  std::shared_ptr<const AssetSource> assets;
};

// The custom scheme and the origin the application's own pages are served from.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kOrigin = "corvane://localhost";

}  // namespace shell
