# A GTK 3 window for the accessibility tests: a button and a text field.
# Writes "ready", "pressed" and "text <contents>" lines to the log it is given.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

title, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", buffering=1)

win = Gtk.Window(title=title)
win.set_default_size(320, 160)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
button = Gtk.Button(label="Press me")
button.connect("clicked", lambda _b: log.write("pressed\n"))
entry = Gtk.Entry()
entry.connect("changed", lambda e: log.write("text " + e.get_text() + "\n"))
box.pack_start(button, False, False, 0)
box.pack_start(entry, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
log.write("ready\n")
Gtk.main()
