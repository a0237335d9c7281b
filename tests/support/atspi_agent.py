"""The AT-SPI side of tests/support/headless.py: runs inside one desktop's session and answers
one JSON request per line on standard input with one JSON reply per line.

The accessibility library binds itself to the session bus it first sees, for the life of
the process; keeping it in a process of its own lets a test use one desktop after another.
Requests: {"op": "apps"}, {"op": "app_pids", "app"}, {"op": "find", ...}, {"op": "action", "ref",
"action"}, {"op": "focus", "ref"}, {"op": "text", "ref"}, {"op": "describe", "ref"}, {"op": "tree",
"app", "attributes"} (the whole page at once). A request may carry "id", which its reply repeats;
"find" and "tree" may name the application's process ("pid") and how long to keep trying while
the page changes ("settle", seconds).

A reply that failed because the page or the application changed under the request (a node or
an application that went away, an interface a defunct node no longer offers) says "transient":
the same search a moment later may well succeed, so a waiting test searches again.
"""

import json
import os
import re
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

# How long a search keeps trying while the page changes under it, unless the request says.
SETTLE_SECONDS = 10.0

# What a D-Bus error says when the object it was asked about has gone: the node left the page,
# its web process or its application ended (a name that nobody owns any more is one that the
# bus tries to start and cannot).
GONE_MARKS = ("does not exist", "No such interface", "no longer exists", "not provided by any .service files",
              "UnknownObject", "ServiceUnknown", "NameHasNoOwner")

ROLES = {}
for value in range(int(Atspi.Role.LAST_DEFINED)):
    role = Atspi.Role(value)
    ROLES[Atspi.role_get_name(role)] = role


class AppGone(LookupError):
    """The application asked for is not on the bus (not yet, or no longer)."""


class WebProcessGone(AppGone):
    """The web process that served the application's page has left the bus."""


def gone(error):
    """Whether `error` says that what was asked about went away under the request."""
    if isinstance(error, (NotImplementedError, AppGone)):
        return True
    return isinstance(error, GLib.Error) and any(mark in str(error) for mark in GONE_MARKS)


def transient_read(error):
    """Whether a read that failed with `error` may succeed when made again: every AT-SPI failure
    of a read may, since reading twice changes nothing (a timed-out call included)."""
    return isinstance(error, (NotImplementedError, AppGone, GLib.Error))


def process_state(pid):
    """(state letter, session id) of a process, or None when there is none."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as handle:
            text = handle.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses; the fields after it do not.
    fields = text[text.rfind(")") + 2:].split()
    return (fields[0], int(fields[3])) if len(fields) >= 4 else None


def session_commands(session):
    """The command names of the live processes of `session`, sorted: whether a web process of the
    program still runs tells an ended one from one that only left the bus."""
    names = []
    for entry in os.listdir("/proc"):
        state = process_state(int(entry)) if entry.isdigit() else None
        if state is None or state[0] == "Z" or state[1] != session:
            continue
        try:
            with open("/proc/%s/comm" % entry, encoding="utf-8", errors="replace") as handle:
                names.append(handle.read().strip())
        except OSError:
            continue
    return sorted(names)


def process_alive(pid):
    """Whether the process lives (a zombie, which this machine reaps late, does not)."""
    state = process_state(pid)
    return state is not None and state[0] != "Z"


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

    def applications(self, name, pid=None):
        """(application, its process id) of every entry of the desktop named `name` (and run by
        the process `pid`, when given). An entry can outlive its program for a while; reading
        such an entry fails, and it is left out. The process id comes from the bus, the name from
        the application itself: with a pid, no other application is asked anything (a screen
        reader on the same bus, busy speaking, is left alone)."""
        found = []
        for index in range(self.desktop.childCount):
            try:
                app = self.desktop.getChildAtIndex(index)
                if app is None:
                    continue
                app_pid = app.get_process_id()
                if (pid is None or app_pid == pid) and app.name == name:
                    found.append((app, app_pid))
            except GLib.Error:
                continue
        return found

    def app_pids(self, name):
        return [pid for _, pid in self.applications(name)]

    def application(self, name, pid=None):
        """The application `name` whose process is `pid`; without a pid, the newest entry of that
        name whose process lives. Raises AppGone while there is none."""
        entries = [(app, app_pid) for app, app_pid in self.applications(name, pid)
                   if pid is not None or process_alive(app_pid)]
        if not entries:
            raise AppGone("no application %r%s on the accessibility bus"
                          % (name, "" if pid is None else " of process %d" % pid))
        app, app_pid = entries[-1]
        # Nothing here listens for change events, so what the library cached of the
        # application may be stale: every search starts from fresh data.
        app.clear_cache()
        return app, app_pid

    def documents(self, app, app_pid):
        """The web documents under the application's windows (a short breadth-first walk). A
        document is served by the application's web process (through its bus proxy when the
        web process runs sandboxed), which the application started in its own session: a
        document whose process has ended, or belongs to another program, is a leftover of an
        earlier page or program and is passed over."""
        session = (process_state(app_pid) or (None, None))[1]
        found = []
        level = [app]
        for _ in range(12):
            following = []
            for node in level:
                for index in range(node.childCount):
                    child = node.getChildAtIndex(index)
                    if child is None:
                        continue
                    try:
                        role = child.getRole()
                    except GLib.Error as error:
                        # The web view's child is the page, served by the web process under a
                        # name of its own; when that name has no owner, the web process has
                        # ended (it crashed, or the page is being moved to another one). Said
                        # so, a search that runs out of time tells why.
                        if "WebProcess" in str(error) and gone(error):
                            raise WebProcessGone("the web process that served the page has ended (%s; live in the "
                                                 "program's session: %s)"
                                                 % (error, ", ".join(session_commands(session)))) from None
                        raise
                    if role == Atspi.Role.DOCUMENT_WEB:
                        served_by = child.get_process_id()
                        state = process_state(served_by)
                        if state is not None and state[0] != "Z" and state[1] == session:
                            found.append(child)
                    else:
                        following.append(child)
            if found or not following:
                break
            level = following
        return found

    def settled(self, attempt, settle):
        """Runs the read `attempt` until it gets through, for at most `settle` seconds. A page
        that loads or redraws while it is read can take nodes away under the read (the object,
        its interface or the web process that served it is gone), and an application can leave
        the bus while its program ends; the read then starts again on the page as it is now. How
        long that lasts depends on the machine's load, not on a number of tries, so the retries
        are bounded in time."""
        deadline = time.monotonic() + (SETTLE_SECONDS if settle is None else max(0.0, float(settle)))
        while True:
            try:
                return attempt()
            except Exception as error:  # noqa: BLE001 (sorted out below)
                if not transient_read(error) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)

    def find(self, app, role, name, name_re, attributes, states, scope, pid=None, settle=None):
        return self.settled(lambda: self.find_once(app, role, name, name_re, attributes, states, scope, pid), settle)

    def find_once(self, app, role, name, name_re, attributes, states, scope, pid=None):
        root_app, app_pid = self.application(app, pid)
        roots = self.documents(root_app, app_pid) if scope == "document" else [root_app]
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

    def tree(self, app, attributes, pid=None, settle=None):
        """Every node of the page at once, in document order: role, name, description, own text
        (Text interface, None without one), the node attributes asked for, whether it is showing,
        a combo box's chosen options and the index of its parent. One Collection search and a few
        reads per node, all inside this process, instead of a request per node."""
        return self.settled(lambda: self.tree_once(app, attributes, pid), settle)

    def tree_once(self, app, wanted, pid=None):
        rule = Atspi.MatchRule.new(Atspi.StateSet.new([]), Atspi.CollectionMatchType.ALL, {},
                                   Atspi.CollectionMatchType.ALL, [], Atspi.CollectionMatchType.ANY,
                                   [], Atspi.CollectionMatchType.ALL, False)
        out = []
        for root in self.documents(*self.application(app, pid)):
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
        if op == "app_pids":
            return self.app_pids(request.get("app"))
        if op == "find":
            return self.find(request.get("app"), request.get("role"), request.get("name"), request.get("name_re"),
                             request.get("attributes") or {}, request.get("states") or [],
                             request.get("scope") or "document", request.get("pid"), request.get("settle"))
        if op == "tree":
            return self.tree(request.get("app"), request.get("attributes") or [], request.get("pid"),
                             request.get("settle"))
        if op == "action":
            return self.action(request["ref"], request.get("action", 0))
        if op == "focus":
            return self.focus(request["ref"])
        if op == "text":
            return self.text(request["ref"])
        if op == "describe":
            return self.describe(self.node(request["ref"]), ref=request["ref"])
        raise ValueError("unknown request %r" % op)


# Requests that act on the page. Every other request only reads: made again, it changes nothing,
# so any AT-SPI failure of it may pass. A press or a focus is only worth repeating where its node
# had gone before it could act (made again after a call that timed out, it might act twice).
ACTS = {"action", "focus"}


def reply_to(agent, request):
    try:
        reply = {"ok": True, "value": agent.handle(request)}
    except Exception as error:  # every failure goes back to the test as text
        acted = request.get("op") in ACTS
        reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error),
                 "transient": gone(error) if acted else transient_read(error)}
    if "id" in request:
        reply["id"] = request["id"]
    return reply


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
            request = json.loads(line)
        except ValueError as error:
            request = {"op": None, "bad": str(error)}
        sys.stdout.write(json.dumps(reply_to(agent, request)) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
