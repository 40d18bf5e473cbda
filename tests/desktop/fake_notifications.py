#!/usr/bin/python3
"""A desktop notification server for the desktop test, on the session bus it is started on.

Owns org.freedesktop.Notifications and answers Notify, CloseNotification, GetCapabilities and
GetServerInformation, writing each call as one JSON line to the record file. The test plays the
user through the extra method Click(id, action_key): the server then emits ActionInvoked and
closes the notification, as a server does when one is clicked.
With --gtk it is instead the desktop shell's org.gtk.Notifications (AddNotification,
RemoveNotification), where a click is the shell activating the application's action itself.

Usage: fake_notifications.py RECORD_FILE [--gtk] (prints "ready" once the name is owned)
"""
import json
import sys

from gi.repository import Gio, GLib

PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"
INTERFACE = f"""
<node>
  <interface name="{NAME}">
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{{sv}}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" type="u" name="id"/>
    </method>
    <method name="GetCapabilities">
      <arg direction="out" type="as" name="capabilities"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/>
      <arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/>
      <arg direction="out" type="s" name="spec_version"/>
    </method>
    <method name="Click">
      <arg direction="in" type="u" name="id"/>
      <arg direction="in" type="s" name="action_key"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>
"""
CLOSED_DISMISSED, CLOSED_BY_CALL = 2, 3
GTK_PATH = "/org/gtk/Notifications"
GTK_NAME = "org.gtk.Notifications"
GTK_INTERFACE = f"""
<node>
  <interface name="{GTK_NAME}">
    <method name="AddNotification">
      <arg direction="in" type="s" name="app_id"/>
      <arg direction="in" type="s" name="id"/>
      <arg direction="in" type="a{{sv}}" name="notification"/>
    </method>
    <method name="RemoveNotification">
      <arg direction="in" type="s" name="app_id"/>
      <arg direction="in" type="s" name="id"/>
    </method>
  </interface>
</node>
"""


class Server:
    def __init__(self, record):
        self.record = record
        self.last_id = 0
        self.shown = {}  # id -> actions

    def write(self, entry):
        with open(self.record, "a", encoding="utf-8") as file:
            file.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def closed(self, connection, notification, reason):
        if self.shown.pop(notification, None) is not None:
            connection.emit_signal(None, PATH, NAME, "NotificationClosed",
                                   GLib.Variant("(uu)", (notification, reason)))

    def call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Notify":
            app_name, replaces, icon, summary, body, actions, hints, timeout = args
            # A known id is replaced in place; anything else is a new notification.
            notification = replaces if replaces in self.shown else self.last_id + 1
            self.last_id = max(self.last_id, notification)
            self.shown[notification] = actions
            self.write({"call": "Notify", "id": notification, "app_name": app_name,
                        "replaces_id": replaces, "app_icon": icon, "summary": summary,
                        "body": body, "actions": actions, "hints": hints,
                        "expire_timeout": timeout, "sender": sender})
            invocation.return_value(GLib.Variant("(u)", (notification,)))
        elif method == "CloseNotification":
            self.write({"call": "CloseNotification", "id": args[0]})
            self.closed(connection, args[0], CLOSED_BY_CALL)
            invocation.return_value(None)
        elif method == "GetCapabilities":
            self.write({"call": "GetCapabilities"})
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            self.write({"call": "GetServerInformation"})
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        elif method == "Click":
            notification, key = args
            actions = self.shown.get(notification)
            if actions is None or key not in actions[0::2]:
                invocation.return_dbus_error(f"{NAME}.Error.NoSuchAction",
                                             f"notification {notification} has no action {key}")
                return
            connection.emit_signal(None, PATH, NAME, "ActionInvoked",
                                   GLib.Variant("(us)", (notification, key)))
            self.closed(connection, notification, CLOSED_DISMISSED)
            invocation.return_value(None)

    def call_gtk(self, connection, sender, path, interface, method, params, invocation):
        entry = dict(zip(("app_id", "id", "notification"), params.unpack()))
        self.write({"call": method, **entry, "sender": sender})
        invocation.return_value(None)


def main():
    server = Server(sys.argv[1])
    loop = GLib.MainLoop()
    gtk = sys.argv[2:] == ["--gtk"]
    name, path = (GTK_NAME, GTK_PATH) if gtk else (NAME, PATH)
    info = Gio.DBusNodeInfo.new_for_xml(GTK_INTERFACE if gtk else INTERFACE).interfaces[0]

    def acquired(connection, _name):
        print("ready", flush=True)

    def bus(connection, _name):
        connection.register_object(path, info, server.call_gtk if gtk else server.call, None, None)

    def lost(_connection, _name):
        print("could not own " + name, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, bus, acquired, lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
