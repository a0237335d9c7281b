/*
 * Fills in the fixed application context from constants and the embedded assets: package identity,
 * the main window's shape, the page content policy, the rights granted to the page, the icon, the
 * scripts added to each page and the update settings. run_inner reads nothing from files or the
 * environment and hands its whole result back by value, which is what lets start-up build it on a
 * separate thread and move it out afterwards.
 */
#include "app_context.hpp"

#include <cstdint>
#include <memory>

#include "shell/page_scripts.hpp"

namespace corvane {

namespace generated {
extern const unsigned kIconSize;
extern const std::uint8_t kIconRgba[];
extern const std::size_t kIconRgbaSize;
}  // namespace generated

namespace {

// The plain-web form of the command channel's origin, which the policy has to name.
constexpr const char* kCommandChannelOrigin = "http://ipc.localhost";

// Every call the page may make to the shell must be named here, and only for the window labelled
// "main", the label run_inner gives the one window it describes.
shell::Rights page_rights() {
  shell::Rights rights;
  rights.windows = {"main"};
  rights.granted = {
      // window actions
      "window.minimise",
      "window.maximise",
      "window.unmaximise",
      "window.toggleMaximise",
      "window.close",
      "window.startMove",
      "window.startResize",
      "window.setSize",
      "window.setPosition",
      "window.setMinSize",
      // window queries
      "window.isMaximised",
      "window.isMinimised",
      "window.isFullscreen",
      "window.isFocused",
      "window.isVisible",
      "window.isDecorated",
      "window.isResizable",
      "window.innerSize",
      "window.outerSize",
      "window.scaleFactor",
      "window.title",
      "window.theme",
      // events
      "event.listen",
      "event.unlisten",
  };
  return rights;
}

}  // namespace

AppContext run_inner(AssetTable assets) {
  AppContext ctx;
  // The fields follow PackageInfo's order: name, version, crate name, then empty authors and
  // description.
  ctx.package = {"Corvane", "0.8.1", "corvane", "", ""};

  shell::Context& s = ctx.shell;
  s.product_name = "Corvane";
  // Taken from the package entry, so the shell and the package always report the same version.
  s.version = ctx.package.version;
  s.identifier = "org.tarnwick.list";

  s.window.label = "main";
  s.window.start_path = "index.html";
  s.window.title = "List";
  s.window.width = 1440;
  s.window.height = 900;
  // The same minimum the first placement uses on a small screen, so the two cannot disagree.
  s.window.min_width = kMinWindowWidth;
  s.window.min_height = kMinWindowHeight;
  s.window.resizable = true;
  s.window.decorations = true;
  s.window.shadow = true;
  s.window.zoom_keys = false;
  s.window.private_browsing = false;

  // Scripts may come only from the own origin, while inline styles are allowed; connect-src lets
  // the page reach the own origin, the ipc: scheme, the command channel's plain-web origin and the
  // service origin, and no other host.
  s.csp = std::string(
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "font-src 'self' data:; connect-src 'self' ipc: ") +
          kCommandChannelOrigin + " " + std::string(kServiceOrigin);
  s.rights = page_rights();

  // The icon is square, so one size serves both sides; its pixel bytes are copied out of the
  // generated array.
  s.icon.width = generated::kIconSize;
  s.icon.height = generated::kIconSize;
  s.icon.rgba.assign(generated::kIconRgba, generated::kIconRgba + generated::kIconRgbaSize);

  s.page_scripts = {shell::page_library_script(), shell::file_dialog_module_script()};
  // Held behind a shared const pointer, so every thread the shell serves pages from reads the one
  // table.
  s.assets = std::make_shared<const AssetTable>(std::move(assets));

  ctx.updater.endpoints = {std::string(kServiceOrigin) + "/updates/list/{{target}}/{{arch}}/{{current_version}}"};
  ctx.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUExQzlGM0UyQjdENEM2MApSV1JnVEgwclBwOGNXbEx5Sm1X"
      "bURCTFNpUmhkbFE3b2dUWUpGbTlyRVQwWGpXd1AwNUFmOGptaAo=";
  ctx.updater.install_mode = "passive";
  return ctx;
}

}  // namespace corvane
