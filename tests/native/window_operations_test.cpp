// The shell's window-operation table against the program's page rights: every operation the
// page is granted has an entry (a grant without one would pass the rights check and then be
// refused as unknown), and a name outside the table is refused with the shell's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app_context.hpp"
#include "assets.hpp"
#include "shell/webshell.hpp"

namespace {

TEST(WindowOperations, EveryGrantedOperationHasAnEntryAndNamesAreUnique) {
  const auto table = shell::window_operations();
  const std::set<std::string_view> names(table.begin(), table.end());
  EXPECT_EQ(names.size(), table.size()) << "an operation is listed twice";

  const corvane::AppContext context = corvane::run_inner(corvane::AssetTable::embedded());
  std::size_t granted = 0;
  for (const std::string& operation : context.shell.rights.granted) {
    if (!operation.starts_with("window.")) continue;
    ++granted;
    EXPECT_TRUE(names.contains(std::string_view(operation).substr(7))) << operation << " is granted but not handled";
  }
  EXPECT_GT(granted, 0u);
}

TEST(WindowOperations, UnknownNamesAreRefusedWithTheShellsText) {
  shell::App app{shell::Context{}};
  for (const std::string name : {"setTitle", "", "Minimise", "minimise ", "hide"}) {
    auto result = shell::testing::run_window_operation(app, name, nlohmann::json::object());
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "window." + name + " is not an operation of this shell");
  }
  // A known name without a window is a different refusal, not the unknown one.
  auto known = shell::testing::run_window_operation(app, "minimise", nlohmann::json::object());
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error(), "the window is not open");
}

}  // namespace
