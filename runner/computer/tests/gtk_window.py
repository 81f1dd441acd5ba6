# A GTK 3 window for the accessibility tests: a File menu with Save (Ctrl+S),
# a button, a check box and a text field. Writes "button at <x> <y> <w> <h>" (in the
# window), "ready", "saved", "pressed", "activated" and "text <contents>" lines to the log
# it is given.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

title, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", buffering=1)

win = Gtk.Window(title=title)
win.set_default_size(320, 160)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
accel = Gtk.AccelGroup()
win.add_accel_group(accel)
menubar = Gtk.MenuBar()
file_menu = Gtk.Menu()
file_item = Gtk.MenuItem(label="File")
file_item.set_submenu(file_menu)
save = Gtk.MenuItem(label="Save")
save.add_accelerator("activate", accel, ord("s"), Gdk.ModifierType.CONTROL_MASK, Gtk.AccelFlags.VISIBLE)
save.connect("activate", lambda _i: log.write("saved\n"))
file_menu.append(save)
menubar.append(file_item)
box.pack_start(menubar, False, False, 0)
button = Gtk.Button(label="Press me")
button.connect("clicked", lambda _b: log.write("pressed\n"))
check = Gtk.CheckButton(label="Remember")
entry = Gtk.Entry()
entry.connect("changed", lambda e: log.write("text " + e.get_text() + "\n"))
entry.connect("activate", lambda _e: log.write("activated\n"))
box.pack_start(button, False, False, 0)
box.pack_start(check, False, False, 0)
box.pack_start(entry, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()


def placed():
    # Where the button is in the window, for clicks at a point.
    x, y = button.translate_coordinates(win, 0, 0)
    a = button.get_allocation()
    log.write("button at %d %d %d %d\n" % (x, y, a.width, a.height))
    log.write("ready\n")
    return False


GLib.idle_add(placed)
Gtk.main()
