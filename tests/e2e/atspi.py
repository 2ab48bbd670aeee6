#!/usr/bin/python3
# Reads and presses the controls of an application through the AT-SPI bus of the session it runs in
# (DBUS_SESSION_BUS_ADDRESS), with the desktop's own accessibility library.
#
#   atspi.py dump <application>            every object of its windows: "role<TAB>name", in tree order
#   atspi.py press <application> <name>    performs the first action of the first showing, enabled object so named
#   atspi.py where <application> <name>    prints the screen position "x y" of that object's centre
#   atspi.py box <application> <name>      prints that object's screen box "x y width height"
# <application> is matched against the application names on the bus, case-insensitively, as a part.
# Exits 1 when the application or the object is not there (yet): the caller polls.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(part):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and part.lower() in (app.get_name() or "").lower():
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED)


def named(app, name):
    # The showing, enabled objects so named, in tree order; one that vanishes while it is looked at is skipped.
    for node in walk(app):
        try:
            if node.get_name() == name and showing(node):
                yield node
        except Exception:
            continue


def main(args):
    if len(args) < 2:
        print(__doc__ or "usage: atspi.py dump|press <application> [name]", file=sys.stderr)
        return 2
    # A busy application answers late; a dead one should not hang the caller for the library's 25 s.
    Atspi.set_timeout(5000, 15000)
    app = application(args[1])
    if app is None:
        return 1
    if args[0] == "dump":
        for node in walk(app):
            try:
                if not node.get_state_set().contains(Atspi.StateType.SHOWING):
                    continue
                print(f"{node.get_role_name()}\t{node.get_name() or ''}".replace("\n", " "))
            except Exception:
                continue
        return 0
    if args[0] in ("where", "box") and len(args) == 3:
        for node in named(app, args[2]):
            try:
                box = node.get_extents(Atspi.CoordType.SCREEN)
            except Exception:
                continue
            if box.width <= 0 or box.height <= 0:
                continue
            if args[0] == "box":
                print(box.x, box.y, box.width, box.height)
            else:
                print(box.x + box.width // 2, box.y + box.height // 2)
            return 0
        return 1
    if args[0] == "press" and len(args) == 3:
        for node in named(app, args[2]):
            try:
                if node.get_n_actions() > 0:
                    return 0 if node.do_action(0) else 1
            except Exception:
                continue
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
