# Looks through the AT-SPI tree for a status element with the given name; prints what it found,
# or the tree it saw when the time runs out.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, depth, out):
    if node is None or depth > 60:
        return
    try:
        out.append((node.get_role_name(), node.get_name() or "", depth))
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            walk(node.get_child_at_index(i), depth + 1, out)
        except Exception:
            pass


want, limit = sys.argv[1], float(sys.argv[2])
deadline = time.time() + limit
seen = []
while time.time() < deadline:
    seen = []
    walk(Atspi.get_desktop(0), 0, seen)
    for role, name, _ in seen:
        if role in ("status bar", "status") and name == want:
            print("FOUND", role, name)
            sys.exit(0)
    time.sleep(0.5)
for role, name, depth in seen[:120]:
    print(" " * depth + role, repr(name))
sys.exit(1)
