// Everything the application runs with that is fixed when the program is built.
#pragma once

#include <string>
#include <vector>

#include "assets.hpp"
#include "shell/context.hpp"
#include "tarn_signin/signin.hpp"

namespace corvane {

// The maker's online service: the default List API base (with "/api") and account site.
inline constexpr std::string_view kServiceOrigin = tarn_signin::kBuiltInAccountSite;

// The smallest window the workspace is laid out for, in logical pixels: the window's minimum
// size, and the least the first placement shrinks it to on a small screen.
inline constexpr unsigned kMinWindowWidth = 430;
inline constexpr unsigned kMinWindowHeight = 640;

struct PackageInfo {
  std::string name;
  std::string version;
  std::string crate_name;
  std::string authors;
  std::string description;
};

// Settings for an update service that no code of this program reads.
struct UpdateBlock {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppContext {
  shell::Context shell;
  PackageInfo package;
  UpdateBlock updater;
  // The program's own commands carry no rights table: every page of the own origin may call
  // them, and no page of another origin.
  bool commands_have_rights = false;
};

// Builds the context around the embedded front end. Pure: reads nothing from outside.
AppContext run_inner(AssetTable assets);

}  // namespace corvane
