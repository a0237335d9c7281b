"""Access rules, record shapes and field checks of the List service.

Access: an account owns what it created; another account sees a task or a
group through an accepted share of that task, of its group, or of any group
above it, with the strongest access among them ("write" over "read").
Only owners manage groups, sharing and public links.
"""

import datetime
import re
import zoneinfo

from store import instant_text, parse_instant
from web import detail, field_errors

RANK = {None: 0, "read": 1, "write": 2, "owner": 3}
DAY = re.compile(r"^\d{4}-\d{2}-\d{2}$")
TIME = re.compile(r"^(\d{2}):(\d{2})(?::(\d{2}))?$")
COLOR = re.compile(r"^#[0-9A-Fa-f]{6}$")
EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")
DEFAULT_COLOR = "#5b7cfa"
MAX_MINUTES = 10080


def stronger(first, second):
    return first if RANK[first] >= RANK[second] else second


def may_write(access):
    return access in ("owner", "write")


def zone(name):
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        return datetime.timezone.utc


def valid_zone(name):
    if not isinstance(name, str) or not name.strip() or len(name) > 64:
        return False
    try:
        zoneinfo.ZoneInfo(name)
        return True
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        return False


def parse_day(text):
    if not isinstance(text, str) or not DAY.match(text):
        return None
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        return None


def parse_id(value):
    """An id from a body: a JSON number or a text of digits (the page compares ids as text)."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int) and value > 0:
        return value
    if isinstance(value, str) and value.isascii() and value.isdigit() and int(value) > 0:
        return int(value)
    return None


def size_label(size):
    if size < 1024:
        return "1 byte" if size == 1 else "%d bytes" % size
    for unit in ("KB", "MB", "GB"):
        size /= 1024.0
        if size < 1024 or unit == "GB":
            text = ("%.1f" % size).rstrip("0").rstrip(".")
            return "%s %s" % (text, unit)
    return ""


def display_name(user):
    if user is None:
        return None
    return user["name"] or user["display_name"] or user["username"]


def user_record(user):
    return {
        "id": user["id"],
        "username": user["username"],
        "name": user["name"],
        "display_name": user["display_name"] or user["name"] or user["username"],
        "email": user["email"],
        "week_starts_on": user["week_starts_on"],
        "show_weekend": bool(user["show_weekend"]),
        "timezone": user["timezone"],
    }


class View:
    """What one signed-in account may see, gathered once per request."""

    def __init__(self, tx, user):
        self.tx = tx
        self.user = user
        self.user_id = user["id"]
        self.categories = {row["id"]: row for row in tx.all("SELECT * FROM categories")}
        self.users = {row["id"]: row for row in tx.all("SELECT * FROM users")}
        self.granted = {}
        self.shared = set()
        for share in tx.all("SELECT * FROM shares WHERE status != 'declined'"):
            key = ("todo", share["todo"]) if share["todo"] is not None else ("category", share["category"])
            self.shared.add(key)
            if share["status"] == "accepted" and share["user_id"] == self.user_id:
                self.granted[key] = stronger(self.granted.get(key), share["access"])

    def chain(self, category_id):
        """The group and every group above it, stopping at a cycle or a missing parent."""
        seen = []
        while category_id is not None and category_id in self.categories and category_id not in seen:
            seen.append(category_id)
            category_id = self.categories[category_id]["parent"]
        return seen

    def category_access(self, category_id):
        row = self.categories.get(category_id)
        if row is None:
            return None
        if row["owner_id"] == self.user_id:
            return "owner"
        access = None
        for above in self.chain(category_id):
            access = stronger(access, self.granted.get(("category", above)))
        return access

    def todo_access(self, todo):
        if todo["owner_id"] == self.user_id:
            return "owner"
        access = self.granted.get(("todo", todo["id"]))
        if todo["category"] is not None:
            through = self.category_access(todo["category"])
            access = stronger(access, "write" if through == "owner" else through)
        return access

    def category_shared(self, category_id):
        return any(("category", above) in self.shared for above in self.chain(category_id))

    # -- lookups that refuse what the account cannot see ---------------------------------

    def todo(self, todo_id):
        row = self.tx.one("SELECT * FROM todos WHERE id = ?", (todo_id,))
        if row is None or self.todo_access(row) is None:
            raise detail(404, "Not found.")
        return row

    def category(self, category_id):
        row = self.categories.get(category_id)
        if row is None or self.category_access(category_id) is None:
            raise detail(404, "Not found.")
        return row

    def writable_todo(self, todo_id):
        row = self.todo(todo_id)
        if not may_write(self.todo_access(row)):
            raise detail(403, "You do not have permission to perform this action.")
        return row

    def owned_category(self, category_id):
        row = self.category(category_id)
        if self.category_access(category_id) != "owner":
            raise detail(403, "You do not have permission to perform this action.")
        return row

    # -- records --------------------------------------------------------------------------

    def visible_todos(self):
        rows = self.tx.all("SELECT * FROM todos ORDER BY id")
        return [row for row in rows if self.todo_access(row) is not None]

    def visible_categories(self):
        return [row for row_id, row in sorted(self.categories.items())
                if self.category_access(row_id) is not None]

    def todo_records(self, rows):
        ids = [row["id"] for row in rows]
        reminders, attachments = {}, {}
        if ids:
            marks = ",".join("?" for _ in ids)
            for reminder in self.tx.all(
                    "SELECT * FROM reminders WHERE todo_id IN (%s) ORDER BY remind_at, id" % marks, ids):
                reminders.setdefault(reminder["todo_id"], []).append(reminder)
            for attachment in self.tx.all(
                    "SELECT id, todo_id, name, content_type, size, created_at FROM attachments "
                    "WHERE todo_id IN (%s) ORDER BY id" % marks, ids):
                attachments.setdefault(attachment["todo_id"], []).append(attachment)
        return [self.todo_record(row, reminders.get(row["id"], []), attachments.get(row["id"], []))
                for row in rows]

    def todo_record(self, row, reminders, attachments):
        category = row["category"]
        group = self.categories.get(category) if category is not None else None
        if group is None or self.category_access(category) is None:
            category, group = None, None
        shared = ("todo", row["id"]) in self.shared or (
            row["category"] is not None and self.category_shared(row["category"]))
        record = {
            "id": row["id"],
            "title": row["title"],
            "notes": row["notes"],
            "category": category,
            "category_name": group["name"] if group else None,
            "category_color": group["color"] if group else None,
            "priority": row["priority"],
            "due_date": row["due_date"],
            "due_time": row["due_time"],
            "estimated_minutes": row["estimated_minutes"],
            "completed": bool(row["completed"]),
            "completed_at": row["completed_at"],
            "auto_complete": bool(row["auto_complete"]),
            "reminders": [reminder_record(reminder) for reminder in reminders],
            "attachments": [attachment_record(attachment) for attachment in attachments],
            "is_shared": shared,
            "access": self.todo_access(row),
            "created_at": row["created_at"],
            "updated_at": row["updated_at"],
        }
        return self.with_owner_name(record, row)

    def category_record(self, row):
        parent = row["parent"]
        if parent is not None and self.category_access(parent) is None:
            parent = None  # the recipient of a shared group does not see the owner's tree above it
        record = {
            "id": row["id"],
            "name": row["name"],
            "color": row["color"],
            "parent": parent,
            "access": self.category_access(row["id"]),
            "is_shared": self.category_shared(row["id"]),
            "created_at": row["created_at"],
        }
        return self.with_owner_name(record, row)

    def with_owner_name(self, record, row):
        """The owner's name goes only on what another account shares with this one; on the
        account's own rows the page would name the user as the owner of their own work."""
        if row["owner_id"] != self.user_id:
            record["owner_name"] = display_name(self.users.get(row["owner_id"]))
        return record

    def share_target(self, share):
        if share["todo"] is not None:
            row = self.tx.one("SELECT title FROM todos WHERE id = ?", (share["todo"],))
            return "todo", share["todo"], row["title"] if row else ""
        row = self.categories.get(share["category"])
        return "category", share["category"], row["name"] if row else ""

    def share_record(self, share, origin):
        kind, target, _ = self.share_target(share)
        person = self.users.get(share["user_id"]) if share["user_id"] is not None else None
        if person is None:
            person = self.tx.one("SELECT * FROM users WHERE lower(email) = lower(?) ORDER BY id",
                                 (share["email"],))
        return {
            "id": share["id"],
            kind: target,
            "person": display_name(person),
            "email": share["email"],
            "status": share["status"],
            "access": share["access"],
            "invite_url": (origin + "/invite/" + share["invite_token"] + "/")
            if share["status"] == "waiting" else None,
            "created_at": share["created_at"],
        }

    def invitation_record(self, share):
        kind, target, name = self.share_target(share)
        sender = self.users.get(share["owner_id"])
        return {
            "id": share["id"],
            "kind": kind,
            kind: target,
            "target_name": name,
            "from_name": display_name(sender),
            "from_email": sender["email"] if sender else None,
            "access": share["access"],
            "status": share["status"],
            "created_at": share["created_at"],
        }


def reminder_record(row):
    record = {"id": row["id"], "remind_at": row["remind_at"]}
    if row["label"]:
        record["label"] = row["label"]
    return record


def attachment_record(row):
    return {
        "id": row["id"],
        "todo": row["todo_id"],
        "name": row["name"],
        "content_type": row["content_type"],
        "size_bytes": row["size"],
        "size_label": size_label(row["size"]),
        "created_at": row["created_at"],
    }


def event_record(row):
    return {
        "id": row["id"],
        "starts_at": row["starts_at"],
        "ends_at": row["ends_at"],
        "all_day": bool(row["all_day"]),
        "summary": row["summary"],
        "location": row["location"],
        "feed_name": row["feed_name"],
        "colour": row["colour"],
    }


def public_link_record(row, origin):
    kind = "todo" if row["todo"] is not None else "category"
    return {
        "id": row["id"],
        kind: row[kind],
        "url": origin + "/p/" + row["token"] + "/",
        "is_active": bool(row["is_active"]),
        "show_completed": bool(row["show_completed"]),
        "created_at": row["created_at"],
    }


# -- field checks -------------------------------------------------------------------------

def boolean(errors, data, name, columns):
    if name in data:
        if isinstance(data[name], bool):
            columns[name] = int(data[name])
        else:
            errors[name] = ["Must be a valid boolean."]


def text_field(errors, data, name, columns, limit, required, blank_message):
    if name not in data:
        if required:
            errors[name] = ["This field is required."]
        return
    value = data[name]
    if value is None and not required:
        columns[name] = ""
        return
    if not isinstance(value, str):
        errors[name] = ["Not a valid string."]
        return
    value = value.strip() if blank_message else value
    if blank_message and not value:
        errors[name] = [blank_message]
    elif len(value) > limit:
        errors[name] = ["Ensure this field has no more than %d characters." % limit]
    else:
        columns[name] = value


def clean_reminder_times(errors, value):
    if value is None:
        return []
    if not isinstance(value, list):
        errors["reminder_times"] = ['Expected a list of items but got type "%s".' % type(value).__name__]
        return None
    moments, texts = [], set()
    for item in value:
        moment = parse_instant(item)
        if moment is None:
            errors["reminder_times"] = ["Enter a valid date and time with a time zone."]
            return None
        text = instant_text(moment)
        if text in texts:
            errors["reminder_times"] = ["Each reminder time may be given only once."]
            return None
        texts.add(text)
        moments.append(text)
    return sorted(moments)


def clean_todo(view, data, existing):
    """Checks a task body; returns (columns, reminder texts or None, owner id)."""
    errors, columns = {}, {}
    creating = existing is None
    text_field(errors, data, "title", columns, 200, creating, "Give the task a title.")
    text_field(errors, data, "notes", columns, 20000, False, None)
    if "priority" in data:
        value = data["priority"]
        if value is None:
            columns["priority"] = 2
        elif isinstance(value, bool) or not isinstance(value, int) or value not in (1, 2, 3):
            errors["priority"] = ["Choose 1 (low), 2 (medium) or 3 (high)."]
        else:
            columns["priority"] = value
    if "due_date" in data:
        value = data["due_date"]
        if value in (None, ""):
            columns["due_date"] = None
        elif parse_day(value) is None:
            errors["due_date"] = ["Enter a valid date in the form YYYY-MM-DD."]
        else:
            columns["due_date"] = value
    if "due_time" in data:
        value = data["due_time"]
        match = TIME.match(value) if isinstance(value, str) else None
        if value in (None, ""):
            columns["due_time"] = None
        elif not match or int(match.group(1)) > 23 or int(match.group(2)) > 59 or int(match.group(3) or 0) > 59:
            errors["due_time"] = ["Enter a valid time in the form HH:MM."]
        else:
            columns["due_time"] = "%s:%s:%s" % (match.group(1), match.group(2), match.group(3) or "00")
    if "estimated_minutes" in data:
        value = data["estimated_minutes"]
        if value in (None, ""):
            columns["estimated_minutes"] = None
        elif isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_MINUTES:
            errors["estimated_minutes"] = ["Enter a whole number of minutes from 1 to %d." % MAX_MINUTES]
        else:
            columns["estimated_minutes"] = value
    boolean(errors, data, "completed", columns)
    boolean(errors, data, "auto_complete", columns)
    reminders = None
    if "reminder_times" in data:
        reminders = clean_reminder_times(errors, data["reminder_times"])

    owner_id = view.user_id if creating else existing["owner_id"]
    if "category" in data:
        value = data["category"]
        if value is None or value == "":
            columns["category"] = None
        else:
            category_id = parse_id(value)
            if category_id is None or not may_write(view.category_access(category_id)):
                errors["category"] = ["Choose a list you can edit."]
            else:
                group_owner = view.categories[category_id]["owner_id"]
                if creating:
                    owner_id = group_owner  # a task added to a shared list belongs to the list's owner
                    columns["category"] = category_id
                elif group_owner != existing["owner_id"]:
                    errors["category"] = ["A task can only move between lists of the same owner."]
                else:
                    columns["category"] = category_id
    if errors:
        raise field_errors(errors)
    day = columns.get("due_date", existing["due_date"] if existing else None)
    if day is None:
        columns["due_time"] = None  # a time without a day means nothing
    return columns, reminders, owner_id


def clean_category(view, data, existing):
    errors, columns = {}, {}
    creating = existing is None
    text_field(errors, data, "name", columns, 100, creating, "Give the list a name.")
    if "color" in data:
        value = data["color"]
        if not isinstance(value, str) or not COLOR.match(value):
            errors["color"] = ["Enter a colour as # and six hexadecimal digits."]
        else:
            columns["color"] = value.lower()
    elif creating:
        columns["color"] = DEFAULT_COLOR
    if "parent" in data:
        value = data["parent"]
        if value is None or value == "":
            columns["parent"] = None
        else:
            parent = parse_id(value)
            if parent is None or view.category_access(parent) != "owner":
                errors["parent"] = ["Choose a list you own."]
            elif existing is not None and existing["id"] in view.chain(parent):
                errors["parent"] = ["A list cannot be placed inside itself."]
            else:
                columns["parent"] = parent
    if errors:
        raise field_errors(errors)
    return columns


def clean_account(data):
    errors, columns = {}, {}
    if "week_starts_on" in data:
        value = data["week_starts_on"]
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 6:
            errors["week_starts_on"] = ["Choose a day from 0 (Monday) to 6 (Sunday)."]
        else:
            columns["week_starts_on"] = value
    boolean(errors, data, "show_weekend", columns)
    if "timezone" in data:
        value = data["timezone"]
        if not valid_zone(value):
            errors["timezone"] = ["Choose a valid time zone, such as Europe/London."]
        else:
            columns["timezone"] = value.strip()
    if errors:
        raise field_errors(errors)
    return columns


def deadline(todo, timezone_name):
    """When the service completes an auto-complete task: its due time, or the end of its day."""
    day = parse_day(todo["due_date"])
    if day is None:
        return None
    tz = zone(timezone_name)
    if todo["due_time"]:
        hours, minutes, seconds = (int(part) for part in todo["due_time"].split(":"))
        return datetime.datetime(day.year, day.month, day.day, hours, minutes, seconds, tzinfo=tz)
    following = day + datetime.timedelta(days=1)
    return datetime.datetime(following.year, following.month, following.day, tzinfo=tz)


def run_auto_complete(tx, moment):
    rows = tx.all("SELECT todos.*, users.timezone AS tz FROM todos JOIN users ON users.id = todos.owner_id "
                  "WHERE auto_complete = 1 AND completed = 0 AND due_date IS NOT NULL")
    for row in rows:
        due = deadline(row, row["tz"])
        if due is not None and due <= moment:
            stamp = instant_text(moment)
            tx.update("todos", row["id"], {"completed": 1, "completed_at": stamp, "updated_at": stamp})
