#!/usr/bin/python3
"""A small GTK 3 window for the accessibility tests: a menu bar (File: New, Save, Quit), a "Save" button that
changes the status label to "saved", a small "OK" button with bare background beside it, an entry holding "abc" with the caret at its end, and a password entry.
Prints "ready" once shown, then "saved" or "quit" as those happen. The line "focus secret" on standard input moves
the focus to the password entry; "minimum W H" gives the window that minimum size. The first argument is the window title."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    title = sys.argv[1] if len(sys.argv) > 1 else "a11y test"
    window = Gtk.Window(title=title)
    window.set_default_size(400, 300)
    window.move(100, 100)
    window.connect("destroy", Gtk.main_quit)
    accel = Gtk.AccelGroup()
    window.add_accel_group(accel)

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    window.add(box)

    bar = Gtk.MenuBar()
    file_item = Gtk.MenuItem.new_with_mnemonic("_File")
    file_menu = Gtk.Menu()
    file_item.set_submenu(file_menu)

    def item(label, key=None, mods=0, action=None):
        entry = Gtk.MenuItem(label=label)
        if key:
            entry.add_accelerator("activate", accel, Gtk.accelerator_parse(key)[0], mods, Gtk.AccelFlags.VISIBLE)
        if action:
            entry.connect("activate", action)
        file_menu.append(entry)

    def quit_(*_):
        print("quit", flush=True)
        window.destroy()

    status = Gtk.Label(label="idle")

    def save(*_):
        status.set_text("saved")
        print("saved", flush=True)

    from gi.repository import Gdk
    item("New", "n", Gdk.ModifierType.CONTROL_MASK)
    item("Save As…", "s", Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK)
    file_menu.append(Gtk.SeparatorMenuItem())
    item("Quit", "q", Gdk.ModifierType.CONTROL_MASK, quit_)
    bar.append(file_item)
    box.pack_start(bar, False, False, 0)

    button = Gtk.Button(label="Save")
    button.connect("clicked", save)
    box.pack_start(button, False, False, 0)
    box.pack_start(status, False, False, 0)

    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=0)
    ok = Gtk.Button(label="OK")
    ok.connect("clicked", lambda *_: print("ok", flush=True))
    row.pack_start(ok, False, False, 20)
    box.pack_start(row, False, False, 0)

    entry = Gtk.Entry()
    entry.set_text("abc")
    box.pack_start(entry, False, False, 0)
    secret = Gtk.Entry()
    secret.set_visibility(False)
    secret.set_text("hunter2")
    box.pack_start(secret, False, False, 0)

    def shown(*_):
        entry.grab_focus()
        entry.set_position(-1)
        print("ready", flush=True)
        return False

    def command(channel, _condition):
        line = channel.readline()
        if not line:
            return False
        words = line.split()
        if words == ["focus", "secret"]:
            secret.grab_focus()
            print("focused", flush=True)
        elif len(words) == 3 and words[0] == "minimum":
            window.set_size_request(int(words[1]), int(words[2]))
            print("minimum", flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    window.connect("map-event", lambda *_: GLib.timeout_add(200, shown))
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
