#!/usr/bin/env python3
"""Reads the window's accessibility tree through AT-SPI, as a screen reader does.

Usage: a11y_tree.py TITLE [SECONDS]. Finds the frame named TITLE and the web page inside it,
prints what it finds as lines ("heading ...", "push button ..."), opens the Settings view by the
link's own accessible action and prints the name of its icon-only help button. Exits 1 when a
step finds nothing in time.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def nodes(root, depth=0):
    """Every node under root, depth first; nodes that vanish meanwhile are skipped."""
    if root is None or depth > 80:
        return
    yield root
    try:
        count = root.get_child_count()
    except Exception:
        return
    for index in range(count):
        try:
            child = root.get_child_at_index(index)
        except Exception:
            continue
        yield from nodes(child, depth + 1)


def described(node):
    try:
        return node.get_role_name(), node.get_name() or ""
    except Exception:
        return "", ""


def frame(title):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        for child in nodes(app):
            if described(child) == ("frame", title):
                return child
    return None


def wait_for(what, find, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.3)
    print(f"missing {what}", flush=True)
    sys.exit(1)


def first(root, roles, name=None):
    """The first node of one of the roles (a text or a tuple) with the name (None: any)."""
    roles = (roles,) if isinstance(roles, str) else roles
    for node in nodes(root):
        role, node_name = described(node)
        if role in roles and (name is None or node_name == name):
            return node
    return None


def main():
    title = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    window = wait_for(f"frame {title!r}", lambda: frame(title), seconds)
    print(f"frame {title}", flush=True)
    wait_for("web document", lambda: first(window, "document web"), seconds)

    # Looked up afresh each time: the document first found may be the one before the page
    # loaded, which the web view replaces.
    def in_page(roles, name):
        try:
            window.clear_cache()  # children cached before the page filled in are stale
        except Exception:
            pass
        page = first(window, "document web")
        return first(page, roles, name) if page is not None else None

    heading = wait_for("view heading", lambda: in_page("heading", "Search & Discover"), seconds)
    print(f"heading {described(heading)[1]}", flush=True)
    button = wait_for("button", lambda: in_page("push button", "Paste Text"), seconds)
    print(f"push button {described(button)[1]}", flush=True)

    # Opens Settings as an assistive tool would: the link's own default action.
    link = wait_for("Settings link", lambda: in_page("link", "Settings"), seconds)
    action = link.get_action_iface()
    if action is None or action.get_n_actions() < 1:
        print("missing link action", flush=True)
        sys.exit(1)
    action.do_action(0)
    help_button = wait_for("Help button", lambda: in_page(("push button", "toggle button"), "Help"), seconds)
    print(f"icon button {described(help_button)[1]}", flush=True)


if __name__ == "__main__":
    main()
