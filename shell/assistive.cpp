#include "assistive.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace shell {
namespace {

using VariantPtr = Owned<GVariant, g_variant_unref>;

// A bus that does not answer must not hold up the window for long.
constexpr int kCallTimeoutMs = 1000;

// Whole event classes, as a screen reader registers them: "Object:" covers focus, state, name,
// text and children changes alike.
constexpr const char* kEvents[] = {"Object:", "Document:"};

// The address the toolkit's own bridge uses: the environment's, else the one the session's
// accessibility service gives (which starts the bus when it is not running yet).
std::string bus_address() {
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) return given;
  GError* failure = nullptr;
  GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
  g_clear_error(&failure);
  if (!session) return {};
  VariantPtr reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                               "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                               kCallTimeoutMs, nullptr, &failure));
  g_clear_error(&failure);
  if (!reply) return {};
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  return address ? address : "";
}

}  // namespace

GObjectPtr<GDBusConnection> register_assistive_events() {
  if (const char* off = std::getenv("NO_AT_BRIDGE"); off && std::string_view(off) == "1") return nullptr;
  const std::string address = bus_address();
  if (address.empty()) return nullptr;
  GError* failure = nullptr;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure));
  g_clear_error(&failure);
  if (!bus) return nullptr;
  // The connection adds no match rules, so the events themselves never come to this process.
  for (const char* event : kEvents) {
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                 "org.a11y.atspi.Registry", "RegisterEvent",
                                                 g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure));
    g_clear_error(&failure);
    if (!reply) return nullptr;
  }
  return bus;
}

}  // namespace shell
