"""The AT-SPI side of tests/support/headless.py: runs inside one desktop's session and answers
one JSON request per line on standard input with one JSON reply per line.

The accessibility library binds itself to the session bus it first sees, for the life of
the process; keeping it in a process of its own lets a test use one desktop after another.
Requests: {"op": "apps"}, {"op": "find", ...}, {"op": "action", "ref", "action"},
{"op": "focus", "ref"}, {"op": "text", "ref"}, {"op": "describe", "ref"}, {"op": "tree", "app",
"attributes"} (the whole page at once).
"""

import json
import re
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

# How long a search keeps trying while the page changes under it.
SETTLE_SECONDS = 10.0

ROLES = {}
for value in range(int(Atspi.Role.LAST_DEFINED)):
    role = Atspi.Role(value)
    ROLES[Atspi.role_get_name(role)] = role


class Agent:
    def __init__(self):
        self.desktop = pyatspi.Registry.getDesktop(0)
        self.refs = {}
        self.next_ref = 1

    def remember(self, node):
        ref = self.next_ref
        self.next_ref += 1
        self.refs[ref] = node
        return ref

    def node(self, ref):
        try:
            return self.refs[ref]
        except KeyError:
            raise LookupError("unknown node %r" % ref) from None

    def describe(self, node, ref=None):
        try:
            attributes = {}
            for item in node.getAttributes() or []:
                key, _, value = item.partition(":")
                attributes[key] = value
        except Exception:  # a node that went away while it was read
            attributes = {}
        states = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
        actions = []
        try:
            action = node.queryAction()
            actions = [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            pass
        return {
            "ref": ref if ref is not None else self.remember(node),
            "role": node.getRoleName(),
            "name": node.name or "",
            "description": node.description or "",
            "states": states,
            "attributes": attributes,
            "actions": actions,
        }

    def apps(self):
        names = []
        for index in range(self.desktop.childCount):
            try:
                app = self.desktop.getChildAtIndex(index)
                if app is not None:
                    names.append(app.name or "")
            except GLib.Error:  # an application that is still starting or already leaving
                continue
        return names

    def application(self, name):
        for index in range(self.desktop.childCount):
            app = self.desktop.getChildAtIndex(index)
            if app is not None and app.name == name:
                # Nothing here listens for change events, so what the library cached of the
                # application may be stale: every search starts from fresh data.
                app.clear_cache()
                return app
        raise LookupError("no application %r on the accessibility bus" % name)

    def documents(self, app):
        """The web documents under the application's windows (a short breadth-first walk)."""
        found = []
        level = [app]
        for _ in range(12):
            following = []
            for node in level:
                for index in range(node.childCount):
                    child = node.getChildAtIndex(index)
                    if child is None:
                        continue
                    if child.getRole() == Atspi.Role.DOCUMENT_WEB:
                        found.append(child)
                    else:
                        following.append(child)
            if found or not following:
                break
            level = following
        return found

    def find(self, app, role, name, name_re, attributes, states, scope):
        # A page that loads or redraws while it is searched can take nodes away under the
        # search (the object, its interface or the web process that served it is gone); the
        # search then starts again on the page as it is now. How long that lasts depends on
        # the machine's load, not on a number of tries, so the retries are bounded in time.
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            try:
                return self.find_once(app, role, name, name_re, attributes, states, scope)
            except GLib.Error:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)

    def find_once(self, app, role, name, name_re, attributes, states, scope):
        root_app = self.application(app)
        roots = self.documents(root_app) if scope == "document" else [root_app]
        wanted_roles = []
        if role:
            if role not in ROLES:
                raise ValueError("unknown role %r" % role)
            wanted_roles = [ROLES[role]]
        state_set = Atspi.StateSet.new([getattr(Atspi.StateType, s.upper().replace(" ", "_")) for s in states])
        rule = Atspi.MatchRule.new(state_set, Atspi.CollectionMatchType.ALL, attributes,
                                   Atspi.CollectionMatchType.ALL, wanted_roles, Atspi.CollectionMatchType.ANY,
                                   [], Atspi.CollectionMatchType.ALL, False)
        pattern = re.compile(name_re) if name_re else None
        out = []
        for root in roots:
            matches = root.queryCollection().getMatches(rule, Atspi.CollectionSortOrder.CANONICAL, 0, True)
            # The search covers the document's descendants; the document itself may match too.
            if scope == "document" and _matches(root, wanted_roles, attributes, states):
                matches = [root] + list(matches)
            for node in matches:
                if node is None:
                    continue
                if name is not None and (node.name or "") != name:
                    continue
                if pattern is not None and not pattern.search(node.name or ""):
                    continue
                out.append(self.describe(node))
        return out

    def tree(self, app, attributes):
        """Every node of the page at once, in document order: role, name, description, own text
        (Text interface, None without one), the node attributes asked for, whether it is showing,
        a combo box's chosen options and the index of its parent. One Collection search and a few
        reads per node, all inside this process, instead of a request per node."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            try:
                return self.tree_once(app, attributes)
            except GLib.Error:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)

    def tree_once(self, app, wanted):
        rule = Atspi.MatchRule.new(Atspi.StateSet.new([]), Atspi.CollectionMatchType.ALL, {},
                                   Atspi.CollectionMatchType.ALL, [], Atspi.CollectionMatchType.ANY,
                                   [], Atspi.CollectionMatchType.ALL, False)
        out = []
        for root in self.documents(self.application(app)):
            nodes = [root] + list(root.queryCollection().getMatches(rule, Atspi.CollectionSortOrder.CANONICAL, 0, True))
            index = {node.path: position for position, node in enumerate(nodes, start=len(out)) if node is not None}
            for node in nodes:
                if node is None:
                    continue
                text = None
                if Atspi.Accessible.get_text_iface(node) is not None:
                    text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
                attributes = {}
                if wanted:
                    own = Atspi.Accessible.get_attributes(node) or {}
                    attributes = {key: own[key] for key in wanted if key in own}
                states = node.getState()
                chosen = []
                if node.getRole() == Atspi.Role.COMBO_BOX:
                    chosen = self.chosen(node)
                out.append({
                    "role": node.getRoleName(),
                    "name": node.name or "",
                    "description": node.description or "",
                    "text": text,
                    "attributes": attributes,
                    "showing": states.contains(Atspi.StateType.SHOWING),
                    "chosen": chosen,
                    "parent": index.get(getattr(node.get_parent(), "path", None)),
                })
        return out

    @staticmethod
    def chosen(combo):
        """The names of a combo box's chosen options, read through the box: a search from the
        document meets a select's options without their parent, or not at all."""
        names = []
        for index in range(Atspi.Accessible.get_child_count(combo)):
            menu = Atspi.Accessible.get_child_at_index(combo, index)
            if menu is None:
                continue
            menu.clear_cache()
            if Atspi.Accessible.get_selection_iface(menu) is not None:
                for chosen in range(Atspi.Selection.get_n_selected_children(menu)):
                    option = Atspi.Selection.get_selected_child(menu, chosen)
                    if option is not None:
                        names.append(option.name or "")
            if names:
                continue
            for item in range(Atspi.Accessible.get_child_count(menu)):
                option = Atspi.Accessible.get_child_at_index(menu, item)
                if option is not None and option.getState().contains(Atspi.StateType.SELECTED):
                    names.append(option.name or "")
        return names

    def action(self, ref, action):
        iface = self.node(ref).queryAction()
        if isinstance(action, str):
            names = [iface.getName(i) for i in range(iface.nActions)]
            if action not in names:
                raise LookupError("no action %r among %s" % (action, names))
            action = names.index(action)
        return bool(iface.doAction(action))

    def focus(self, ref):
        return bool(self.node(ref).queryComponent().grabFocus())

    def text(self, ref):
        node = self.node(ref)
        try:
            text = node.queryText()
            return text.getText(0, text.characterCount)
        except NotImplementedError:
            return node.name or ""

    def handle(self, request):
        op = request.get("op")
        if op == "apps":
            return self.apps()
        if op == "find":
            return self.find(request.get("app"), request.get("role"), request.get("name"), request.get("name_re"),
                             request.get("attributes") or {}, request.get("states") or [],
                             request.get("scope") or "document")
        if op == "tree":
            return self.tree(request.get("app"), request.get("attributes") or [])
        if op == "action":
            return self.action(request["ref"], request.get("action", 0))
        if op == "focus":
            return self.focus(request["ref"])
        if op == "text":
            return self.text(request["ref"])
        if op == "describe":
            return self.describe(self.node(request["ref"]), ref=request["ref"])
        raise ValueError("unknown request %r" % op)


def _matches(node, roles, attributes, states):
    if roles and node.getRole() not in roles:
        return False
    own = dict(item.partition(":")[::2] for item in node.getAttributes() or [])
    if any(own.get(key) != value for key, value in attributes.items()):
        return False
    have = {pyatspi.stateToString(s) for s in node.getState().getStates()}
    return set(states) <= have


def main():
    agent = Agent()
    for line in sys.stdin:
        try:
            value = agent.handle(json.loads(line))
            reply = {"ok": True, "value": value}
        except Exception as error:  # every failure goes back to the test as text
            reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
