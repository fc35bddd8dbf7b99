#include "support/locked_keyring.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vellumark::testing_support {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kPasswordVariable = "VELLUMARK_TEST_KEYRING_PASSWORD";

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  g_clear_error(&error);
  return text;
}

// One call of the keyring daemon; its answer, or nullptr with *problem set.
Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* arguments,
             std::string* problem) {
  GError* error = nullptr;
  Variant answer(g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, arguments, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!answer) *problem = std::string(method) + ": " + take_error(error);
  return answer;
}

std::unique_ptr<GDBusConnection, ObjectUnref> session_bus(std::string* problem) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) *problem = "no session bus: " + take_error(error);
  return bus;
}

// gnome-keyring unlocks without its prompt only through this interface of its own; the unlock of
// the Secret Service always prompts.
std::string unlock(const std::string& collection, const char* password) {
  std::string problem;
  auto bus = session_bus(&problem);
  if (!bus) return problem;
  // The password travels in a plain session of this connection.
  Variant opened = call(bus.get(), kServicePath, kService, "OpenSession",
                        g_variant_new("(sv)", "plain", g_variant_new_string("")), &problem);
  if (!opened) return problem;
  const gchar* session = nullptr;
  g_variant_get_child(opened.get(), 1, "&o", &session);
  GVariant* master = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  Variant unlocked = call(bus.get(), kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                          "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), master),
                          &problem);
  std::string closing;
  (void)call(bus.get(), session, "org.freedesktop.Secret.Session", "Close", nullptr, &closing);
  return problem;
}

}  // namespace

std::string LockedKeyring::refusal() {
  if (std::getenv(kPasswordVariable) == nullptr) {
    return std::string("no keyring of the test's own: run under scripts/with-keyring, which sets ") +
           kPasswordVariable;
  }
  for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (std::getenv(display) != nullptr) {
      return std::string(display) + " is set: the keyring's unlock prompt would wait on that display";
    }
  }
  return "";
}

LockedKeyring::LockedKeyring() : problem_(refusal()) {
  if (!problem_.empty()) return;
  auto bus = session_bus(&problem_);
  if (!bus) return;
  Variant alias = call(bus.get(), kServicePath, kService, "ReadAlias", g_variant_new("(s)", "default"), &problem_);
  if (!alias) return;
  const gchar* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  if (std::strcmp(collection, "/") == 0) {
    problem_ = "the keyring has no default collection";
    return;
  }
  const gchar* paths[] = {collection, nullptr};
  Variant locked =
      call(bus.get(), kServicePath, kService, "Lock", g_variant_new("(^ao)", paths), &problem_);
  if (!locked) return;
  const gchar* prompt = nullptr;
  g_variant_get_child(locked.get(), 1, "&o", &prompt);
  if (std::strcmp(prompt, "/") != 0) {
    problem_ = "the keyring asks for a prompt to lock";
    return;
  }
  collection_ = collection;
}

LockedKeyring::~LockedKeyring() {
  if (collection_.empty()) return;
  if (std::string problem = unlock(collection_, std::getenv(kPasswordVariable)); !problem.empty()) {
    ADD_FAILURE() << "the keyring stays locked: " << problem;
  }
}

}  // namespace vellumark::testing_support
