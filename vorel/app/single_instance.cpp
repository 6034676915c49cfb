/*
 * Claims a well-known name on a D-Bus bus and turns the answer into a role. The claim connects,
 * registers an object with an Activate method, then requests the name. If it gets the name, the
 * connection and registration move into the guard, whose destruction gives them back. If another
 * process owns the name, the object is withdrawn and the arguments go to the owner through
 * Activate, where on_method_call passes them to the handler.
 */
#include "vorel/app/single_instance.hpp"

#include <gio/gio.h>

namespace vorel {

namespace {

constexpr const char* kInterface = "dev.vorel.SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='dev.vorel.SingleInstance'>"
    "<method name='Activate'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// DBUS_NAME_FLAG_DO_NOT_QUEUE and the RequestName replies.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

using Handler = std::function<void(std::vector<std::string>, std::string)>;

// Maps a bus name to an object path, so both processes work out the same path from the name alone:
// "com.my-app.x" gives "/com/my_app/x". A hyphen is legal in a bus name but not in an object path.
std::string object_path_for(const std::string& name) {
  std::string path = "/";
  for (char c : name) path += c == '.' ? '/' : (c == '-' ? '_' : c);
  return path;
}

// Takes ownership of the error: the message is copied out before the error is freed.
std::string take_error(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The array comes back as a new iterator that must be freed, while "&s" only borrows the string
  // from the parameters.
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> argv;
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  // Copied before the reply is sent, because returning a value gives up the invocation, which owns
  // the parameters that cwd points into.
  std::string dir = cwd ? cwd : "";
  // Answering before the handler runs keeps the launching process from waiting for whatever the
  // handler does.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto* handler = static_cast<Handler*>(data);
  // The handler may be an empty function, in which case the launch is acknowledged and dropped.
  if (*handler) (*handler)(std::move(argv), std::move(dir));
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

void free_handler(gpointer data) { delete static_cast<Handler*>(data); }

}  // namespace

// Owns one reference to the connection plus whatever was set up on it. A zero registration or an
// empty name means there is nothing of that kind to undo.
struct SingleInstanceGuard::Impl {
  GDBusConnection* conn = nullptr;
  guint registration = 0;
  std::string name;

  ~Impl() {
    if (!conn) return;
    if (registration) g_dbus_connection_unregister_object(conn, registration);
    if (name.empty()) {
      g_object_unref(conn);
      return;
    }
    // The release is explicit because the session connection is shared within the process and can
    // outlive this reference, keeping the name with it. The wait is limited to two seconds and a
    // failure is ignored.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", name.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(conn);
  }
};

SingleInstanceGuard::~SingleInstanceGuard() = default;

InstanceClaim claim_single_instance(const std::string& name, const std::vector<std::string>& argv,
                                    const std::string& cwd, Handler on_second, const std::string& bus_address) {
  InstanceClaim claim;
  // Unique names such as ":1.42" pass the first test, so they are refused separately: the bus
  // assigns them and they cannot be requested.
  if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
    claim.error = "`" + name + "` is not a well-known bus name";
    return claim;
  }
  GError* err = nullptr;
  GDBusConnection* conn = nullptr;
  if (bus_address.empty()) {
    conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  } else {
    // A connection made from an address needs the message bus flag to register itself with the bus
    // daemon.
    conn = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (!conn) {
    claim.error = take_error(err);
    return claim;
  }

  // From here on impl owns the connection, so the early returns below release it through the
  // destructor.
  auto impl = std::make_unique<SingleInstanceGuard::Impl>();
  impl->conn = conn;
  impl->name = name;
  std::string path = object_path_for(name);

  // The object answers before the name is ours, so no launch that finds us
  // as the owner can miss it.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The registration owns the heap copy of the handler, and free_handler deletes it once the
  // object is unregistered.
  impl->registration = g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[0], &kVTable,
                                                         new Handler(std::move(on_second)), free_handler, &err);
  g_dbus_node_info_unref(info);
  if (!impl->registration) {
    claim.error = take_error(err);
    // The name has not been requested yet, so the destructor must not try to release it.
    impl->name.clear();
    return claim;
  }

  // With the do-not-queue flag the bus answers at once when the name is taken, instead of lining
  // this process up as the next owner.
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    claim.error = take_error(err);
    return claim;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);

  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    claim.role = InstanceClaim::Role::Primary;
    claim.guard.reset(new SingleInstanceGuard());
    claim.guard->impl_ = std::move(impl);
    return claim;
  }

  // Someone else owns the name: hand our launch over.
  g_dbus_connection_unregister_object(conn, impl->registration);
  // Zeroed so that the destructor does not unregister the object a second time.
  impl->registration = 0;
  std::vector<const gchar*> args;
  for (auto& a : argv) args.push_back(a.c_str());
  // The "^as" format reads the array up to a null pointer.
  args.push_back(nullptr);
  // Blocks for up to 25 seconds until the owner answers. On failure the role is still Secondary,
  // and only the error text tells the caller that the launch did not arrive.
  GVariant* sent = g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(), kInterface, "Activate",
                                               g_variant_new("(^ass)", args.data(), cwd.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
  if (sent)
    g_variant_unref(sent);
  else
    claim.error = take_error(err);
  impl->name.clear();  // nothing of ours to release
  claim.role = InstanceClaim::Role::Secondary;
  return claim;
}

}  // namespace vorel
