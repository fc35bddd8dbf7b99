/*
 * Locks a keyring collection for the length of a test and creates a second collection, by talking
 * to the Secret Service daemon over the session bus. Both classes first ask refusal() whether the
 * environment allows this, and then keep either a problem text or the path of what they changed.
 * Their destructors undo the change only when that path is set, and report a failed cleanup as a
 * test failure. Secrets travel through a PlainSession, which has to be opened before a secret can
 * be built. Throughout, an empty problem string means success.
 */
#include "support/locked_keyring.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vellumark::testing_support {
namespace {

// D-Bus addresses a call by three separate names: the bus name of the daemon, the path of an
// object and the interface on it.
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
// Has two uses: its presence shows that the keyring belongs to the test, and its value is the
// password for unlocking and creating collections.
constexpr const char* kPasswordVariable = "VELLUMARK_TEST_KEYRING_PASSWORD";

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Takes ownership of the error: the message is copied before the error is freed. Null is accepted
// and gives a general text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  g_clear_error(&error);
  return text;
}

// One call of the keyring daemon; its answer, or nullptr with *problem set.
Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* arguments,
             std::string* problem) {
  // The call consumes a floating arguments variant, so callers pass g_variant_new() results
  // without releasing them. No reply type is given, so the format strings that callers unpack with
  // must match the daemon's answer. On success *problem is left untouched.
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

// A plain session of `bus` with the keyring daemon, in which secrets travel as they are; closed
// with its owner.
class PlainSession {
 public:
  // On failure path_ stays null and problem() tells why, so callers must look at problem() before
  // they call secret(). The answer holds the session's output and then its object path, hence
  // child 1.
  explicit PlainSession(GDBusConnection* bus) : bus_(bus) {
    answer_ = call(bus, kServicePath, kService, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                   &problem_);
    // The & borrows the string from the variant without copying it, so answer_ has to live as long
    // as path_.
    if (answer_) g_variant_get_child(answer_.get(), 1, "&o", &path_);
  }
  // A failed close is ignored. The connection is only borrowed, so callers declare the bus before
  // the session to have it destroyed after.
  ~PlainSession() {
    std::string closing;
    if (path_ != nullptr) (void)call(bus_, path_, "org.freedesktop.Secret.Session", "Close", nullptr, &closing);
  }
  // A copy would close the same session a second time.
  PlainSession(const PlainSession&) = delete;
  PlainSession& operator=(const PlainSession&) = delete;

  const std::string& problem() const { return problem_; }
  // A Secret Service secret, (oayays), holding `text`.
  GVariant* secret(const std::string& text) const {
    // The fields are the session path, empty parameters, the bytes of the text and its content
    // type. The result is a floating reference, which the g_variant_new() call around it takes
    // over.
    return g_variant_new("(o@ay@ays)", path_, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1), "text/plain");
  }

 private:
  GDBusConnection* bus_;
  Variant answer_;
  const gchar* path_ = nullptr;  // owned by answer_
  std::string problem_;
};

// gnome-keyring makes and unlocks collections without its prompt only through this interface of
// its own; the Secret Service's own calls always prompt.
constexpr const char* kGnomeKeyring = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// Returns an empty string when the collection was unlocked, otherwise the reason from whichever
// step failed first: bus, session or call.
std::string unlock(const std::string& collection, const char* password) {
  std::string problem;
  auto bus = session_bus(&problem);
  if (!bus) return problem;
  const PlainSession session(bus.get());
  if (!session.problem().empty()) return session.problem();
  (void)call(bus.get(), kServicePath, kGnomeKeyring, "UnlockWithMasterPassword",
             g_variant_new("(o@(oayays))", collection.c_str(), session.secret(password)), &problem);
  return problem;
}

}  // namespace

// An empty answer means that the test may go ahead. The checks look at whether a variable exists,
// so a DISPLAY set to an empty value is refused too.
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

// An empty argument picks the collection behind the "default" alias. collection_ is assigned in
// the last step only, so after an early return the destructor has nothing to unlock.
LockedKeyring::LockedKeyring(const std::string& which) : problem_(refusal()) {
  if (!problem_.empty()) return;
  auto bus = session_bus(&problem_);
  if (!bus) return;
  std::string collection = which;
  if (collection.empty()) {
    Variant alias = call(bus.get(), kServicePath, kService, "ReadAlias", g_variant_new("(s)", "default"), &problem_);
    if (!alias) return;
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    // The Secret Service has no null path; it answers "/" when no collection has the alias.
    if (std::strcmp(path, "/") == 0) {
      problem_ = "the keyring has no default collection";
      return;
    }
    collection = path;
  }
  // The ^ao format reads a null-terminated array of strings, hence the closing nullptr.
  const gchar* paths[] = {collection.c_str(), nullptr};
  Variant locked =
      call(bus.get(), kServicePath, kService, "Lock", g_variant_new("(^ao)", paths), &problem_);
  if (!locked) return;
  const gchar* prompt = nullptr;
  // Lock answers with the locked objects and then a prompt path, where "/" means that no prompt is
  // needed. Any other path means the lock is still pending, so it counts as a failure.
  g_variant_get_child(locked.get(), 1, "&o", &prompt);
  if (std::strcmp(prompt, "/") != 0) {
    problem_ = "the keyring asks for a prompt to lock";
    return;
  }
  collection_ = collection;
}

// A collection_ that is set implies that refusal() found the password variable, so getenv() is not
// expected to give null. A destructor cannot return an error, so a failure is added to the running
// test.
LockedKeyring::~LockedKeyring() {
  if (collection_.empty()) return;
  if (std::string problem = unlock(collection_, std::getenv(kPasswordVariable)); !problem.empty()) {
    ADD_FAILURE() << "the keyring stays locked: " << problem;
  }
}

// The collection gets the same password that unlock() uses, so a LockedKeyring can also be pointed
// at it and open it again.
SecondCollection::SecondCollection() : problem_(LockedKeyring::refusal()) {
  if (!problem_.empty()) return;
  auto bus = session_bus(&problem_);
  if (!bus) return;
  const PlainSession session(bus.get());
  if (!session.problem().empty()) {
    problem_ = session.problem();
    return;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Vellumark test, second"));
  Variant made =
      call(bus.get(), kServicePath, kGnomeKeyring, "CreateWithMasterPassword",
           g_variant_new("(a{sv}@(oayays))", &properties, session.secret(std::getenv(kPasswordVariable))), &problem_);
  if (!made) return;
  const gchar* path = nullptr;
  g_variant_get(made.get(), "(&o)", &path);
  // Copies the path, since the borrowed pointer ends with the answer.
  path_ = path;
}

SecondCollection::~SecondCollection() {
  if (path_.empty()) return;
  std::string problem;
  auto bus = session_bus(&problem);
  // Either step may fill problem, so the one check below covers a missing bus and a failed delete.
  if (bus) (void)call(bus.get(), path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, &problem);
  if (!problem.empty()) ADD_FAILURE() << "the second collection stays: " << problem;
}

// If the constructor failed, its problem is returned again. The call passes TRUE for replace, so
// storing the same service and account twice leaves one item with the newer secret.
std::string SecondCollection::store(const std::string& service, const std::string& account, const std::string& secret) {
  if (path_.empty()) return problem_;
  std::string problem;
  auto bus = session_bus(&problem);
  if (!bus) return problem;
  const PlainSession session(bus.get());
  if (!session.problem().empty()) return session.problem();
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  // libsecret keeps a schema's name under this attribute and matches on it in lookups.
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "org.freedesktop.Secret.Generic");
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(("Vellumark sign-in (" + account + ")").c_str()));
  // Ending the inner builder gives a floating variant, which the outer one takes over, so neither
  // needs to be released here.
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attributes));
  (void)call(bus.get(), path_.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
             g_variant_new("(a{sv}@(oayays)b)", &properties, session.secret(secret), TRUE), &problem);
  return problem;
}

}  // namespace vellumark::testing_support
