"""Seed documents: the fixtures that tests and the demo load into the service.

Records refer to each other by `key` (any text, unique in the document) or by
the numeric id of a record stored earlier; users may also be named by username.
The whole document is stored in one transaction, or nothing is.
"""

import base64
import datetime
import hashlib
import secrets
import zoneinfo

import records
from store import instant_text, now, parse_instant
from web import detail

SECTIONS = ("users", "categories", "todos", "events", "shares", "public_links")
TABLE = {"users": "users", "categories": "categories", "todos": "todos", "events": "events",
         "shares": "shares", "public_links": "public_links"}


def fail(message):
    raise detail(400, message)


class Seeder:
    def __init__(self, tx):
        self.tx = tx
        self.keys = {}
        self.tokens = {}
        self.first_user = None
        self.result = {section: [] for section in SECTIONS}
        self.result["attachments"] = []

    # -- references ------------------------------------------------------------------------

    def remember(self, section, item, row_id):
        key = item.get("key")
        if key is not None:
            if not isinstance(key, str) or key in self.keys:
                fail("Seed key %r is not a unique text." % (key,))
            self.keys[key] = (section, row_id)
        entry = {"key": key, "id": row_id}
        self.result[section].append(entry)
        return entry

    def ref(self, section, value, label):
        if isinstance(value, int) and not isinstance(value, bool):
            row = self.tx.one("SELECT id FROM %s WHERE id = ?" % TABLE[section], (value,))
            if row is None:
                fail("%s refers to a missing %s id %d." % (label, section, value))
            return value
        if isinstance(value, str):
            if value in self.keys and self.keys[value][0] == section:
                return self.keys[value][1]
            if section == "users":
                row = self.tx.one("SELECT id FROM users WHERE username = ?", (value,))
                if row is not None:
                    return row["id"]
        fail("%s refers to an unknown %s %r." % (label, section, value))

    def owner(self, item, fallback=None):
        if "owner" in item:
            return self.ref("users", item["owner"], "owner")
        if fallback is not None:
            return fallback
        if self.first_user is None:
            fail("Give an owner: this document seeds no user.")
        return self.first_user

    def target(self, item, label):
        kinds = [kind for kind in ("todo", "category") if item.get(kind) is not None]
        if len(kinds) != 1:
            fail("%s needs exactly one of todo or category." % label)
        kind = kinds[0]
        target_id = self.ref("todos" if kind == "todo" else "categories", item[kind], label)
        table = "todos" if kind == "todo" else "categories"
        owner = self.tx.one("SELECT owner_id FROM %s WHERE id = ?" % table, (target_id,))["owner_id"]
        return kind, target_id, owner

    # -- sections ----------------------------------------------------------------------------

    def user(self, item):
        username = item.get("username")
        if not isinstance(username, str) or not username:
            fail("Every seeded user needs a username.")
        if self.tx.one("SELECT id FROM users WHERE username = ?", (username,)):
            fail("The username %r is taken." % username)
        columns = {"username": username, "email": item.get("email") or username + "@example.test",
                   "name": item.get("name", ""), "display_name": item.get("display_name", ""),
                   "week_starts_on": item.get("week_starts_on", 0),
                   "show_weekend": int(bool(item.get("show_weekend", False))),
                   "timezone": item.get("timezone", "UTC"), "quota": item.get("quota", 104857600)}
        if not records.valid_zone(columns["timezone"]):
            fail("Unknown time zone %r." % columns["timezone"])
        user_id = self.tx.insert("users", columns)
        if self.first_user is None:
            self.first_user = user_id
        tokens = list(item.get("tokens", []))
        if item.get("token"):
            tokens.insert(0, item["token"])
        if not tokens:
            tokens.append(secrets.token_urlsafe(32))
        for token in tokens:
            if not isinstance(token, str) or not token or self.tx.one(
                    "SELECT token FROM tokens WHERE token = ?", (token,)):
                fail("Token %r is empty or already issued." % (token,))
            self.tx.insert("tokens", {"token": token, "user_id": user_id, "device": "seed", "app": None,
                                      "created_at": instant_text(now())})
        entry = self.remember("users", item, user_id)
        entry.update(username=username, token=tokens[0])
        self.tokens[item.get("key") or username] = tokens[0]

    def category(self, item):
        if not isinstance(item.get("name"), str) or not item["name"].strip():
            fail("Every seeded category needs a name.")
        parent = self.ref("categories", item["parent"], "parent") if item.get("parent") is not None else None
        fallback = None
        if parent is not None:
            fallback = self.tx.one("SELECT owner_id FROM categories WHERE id = ?", (parent,))["owner_id"]
        category_id = self.tx.insert("categories", {
            "owner_id": self.owner(item, fallback), "name": item["name"],
            "color": item.get("color", records.DEFAULT_COLOR), "parent": parent,
            "created_at": instant_text(now())})
        self.remember("categories", item, category_id)

    def todo(self, item):
        if not isinstance(item.get("title"), str):
            fail("Every seeded todo needs a title.")
        category = self.ref("categories", item["category"], "category") if item.get("category") is not None else None
        fallback = None
        if category is not None:
            fallback = self.tx.one("SELECT owner_id FROM categories WHERE id = ?", (category,))["owner_id"]
        stamp = instant_text(now())
        completed = bool(item.get("completed", False))
        todo_id = self.tx.insert("todos", {
            "owner_id": self.owner(item, fallback), "title": item["title"], "notes": item.get("notes", ""),
            "category": category, "priority": item.get("priority", 2), "due_date": item.get("due_date"),
            "due_time": item.get("due_time"), "estimated_minutes": item.get("estimated_minutes"),
            "completed": int(completed), "auto_complete": int(bool(item.get("auto_complete", False))),
            "completed_at": stamp if completed else None, "created_at": stamp, "updated_at": stamp})
        self.remember("todos", item, todo_id)
        for reminder in item.get("reminders", []):
            if isinstance(reminder, str):
                reminder = {"remind_at": reminder}
            moment = parse_instant(reminder.get("remind_at"))
            if moment is None:
                fail("Reminder time %r needs a date, a time and an offset." % (reminder.get("remind_at"),))
            self.tx.insert("reminders", {"todo_id": todo_id, "remind_at": instant_text(moment),
                                         "label": reminder.get("label")})
        for attachment in item.get("attachments", []):
            if "base64" in attachment:
                data = base64.b64decode(attachment["base64"])
            else:
                data = attachment.get("text", "").encode("utf-8")
            attachment_id = self.tx.insert("attachments", {
                "todo_id": todo_id, "uploader_id": self.owner(item, fallback),
                "name": attachment.get("name", "file"),
                "content_type": attachment.get("content_type", "application/octet-stream"),
                "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "data": data,
                "created_at": stamp})
            self.result["attachments"].append({"key": attachment.get("key"), "id": attachment_id,
                                               "todo": todo_id})
            if attachment.get("key") is not None:
                self.keys[attachment["key"]] = ("attachments", attachment_id)

    def event(self, item):
        begins = parse_instant(item.get("starts_at"))
        if begins is None:
            fail("Every seeded event needs starts_at with a date, a time and an offset.")
        all_day = bool(item.get("all_day", False))
        ends = parse_instant(item.get("ends_at")) if item.get("ends_at") else None
        if ends is None:
            ends = begins + datetime.timedelta(days=1 if all_day else 0, hours=0 if all_day else 1)
        event_id = self.tx.insert("events", {
            "owner_id": self.owner(item), "starts_at": instant_text(begins), "ends_at": instant_text(ends),
            "all_day": int(all_day), "summary": item.get("summary", ""), "location": item.get("location", ""),
            "feed_name": item.get("feed_name", ""), "colour": item.get("colour", "#3b82f6")})
        self.remember("events", item, event_id)

    def share(self, item):
        kind, target_id, target_owner = self.target(item, "A share")
        user_id = self.ref("users", item["user"], "user") if item.get("user") is not None else None
        email = item.get("email")
        if email is None and user_id is not None:
            email = self.tx.one("SELECT email FROM users WHERE id = ?", (user_id,))["email"]
        if not isinstance(email, str):
            fail("A share needs a user or an email.")
        status = item.get("status", "accepted" if user_id is not None else "waiting")
        if status not in ("waiting", "accepted", "declined"):
            fail("A share's status is waiting, accepted or declined.")
        if status == "accepted" and user_id is None:
            row = self.tx.one("SELECT id FROM users WHERE lower(email) = lower(?)", (email,))
            if row is None:
                fail("An accepted share needs a user.")
            user_id = row["id"]
        access = item.get("access", "read")
        if access not in ("read", "write"):
            fail("A share's access is read or write.")
        share_id = self.tx.insert("shares", {
            "owner_id": self.owner(item, target_owner), kind: target_id, "email": email, "user_id": user_id,
            "access": access, "status": status, "invite_token": secrets.token_urlsafe(18),
            "created_at": instant_text(now())})
        self.remember("shares", item, share_id)

    def public_link(self, item):
        kind, target_id, target_owner = self.target(item, "A public link")
        link_id = self.tx.insert("public_links", {
            "owner_id": self.owner(item, target_owner), kind: target_id, "token": secrets.token_urlsafe(18),
            "is_active": int(bool(item.get("is_active", True))),
            "show_completed": int(bool(item.get("show_completed", False))), "created_at": instant_text(now())})
        self.remember("public_links", item, link_id)


def apply_document(store, config, document):
    """Stores a seed document; answers the ids, keys and tokens it created."""
    if not isinstance(document, dict):
        fail("A seed document is a JSON object.")
    unknown = set(document) - set(SECTIONS) - {"sign_in_user"}
    if unknown:
        fail("Unknown seed sections: %s" % ", ".join(sorted(unknown)))
    adders = {"users": "user", "categories": "category", "todos": "todo", "events": "event",
              "shares": "share", "public_links": "public_link"}
    with store.transaction() as tx:
        seeder = Seeder(tx)
        for section in SECTIONS:
            items = document.get(section, [])
            if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
                fail("Seed section %s must be a list of objects." % section)
            for item in items:
                getattr(seeder, adders[section])(item)
        sign_in = None
        if document.get("sign_in_user") is not None:
            user_id = seeder.ref("users", document["sign_in_user"], "sign_in_user")
            sign_in = tx.one("SELECT username FROM users WHERE id = ?", (user_id,))["username"]
    if sign_in is not None:
        config.update({"sign_in_user": sign_in})
    result = dict(seeder.result)
    result["keys"] = {key: row_id for key, (_, row_id) in seeder.keys.items()}
    result["tokens"] = seeder.tokens
    return result


# -- the demo account -------------------------------------------------------------------------------

DEMO_ZONE = "Europe/London"


def demo_document(today=None):
    """A believable account, dated around today in the demo account's time zone."""
    tz = zoneinfo.ZoneInfo(DEMO_ZONE)
    today = today or datetime.datetime.now(tz).date()

    def day(offset):
        return (today + datetime.timedelta(days=offset)).isoformat()

    def at(offset, hours, minutes=0):
        moment = datetime.datetime.combine(today + datetime.timedelta(days=offset),
                                           datetime.time(hours, minutes), tz)
        return instant_text(moment)

    def todo(key, title, category, due=None, time=None, **extra):
        record = {"key": key, "title": title, "category": category,
                  "due_date": day(due) if due is not None else None,
                  "due_time": time}
        record.update(extra)
        return record

    return {
        "users": [
            {"key": "demo", "username": "sam", "name": "Sam Carter", "email": "sam.carter@example.com",
             "timezone": DEMO_ZONE, "week_starts_on": 0, "show_weekend": True},
            {"key": "priya", "username": "priya", "name": "Priya Natarajan", "email": "priya@example.com",
             "timezone": DEMO_ZONE},
            {"key": "jonas", "username": "jonas", "name": "Jonas Weber", "email": "jonas@example.com",
             "timezone": "Europe/Berlin"},
        ],
        "categories": [
            {"key": "work", "owner": "demo", "name": "Work", "color": "#3b82f6"},
            {"key": "atlas", "owner": "demo", "name": "Project Atlas", "color": "#6366f1", "parent": "work"},
            {"key": "home", "owner": "demo", "name": "Home", "color": "#10b981"},
            {"key": "health", "owner": "demo", "name": "Health", "color": "#ef4444"},
            {"key": "personal", "owner": "demo", "name": "Personal", "color": "#f59e0b"},
            {"key": "household", "owner": "priya", "name": "Household", "color": "#14b8a6"},
            {"key": "bookclub", "owner": "jonas", "name": "Book club", "color": "#a855f7"},
            {"key": "trip", "owner": "priya", "name": "Summer trip", "color": "#0ea5e9"},
        ],
        "todos": [
            todo("report", "Send the quarterly report", "work", 0, "10:00:00", priority=3, estimated_minutes=60,
                 notes="Figures are in the attached sheet.",
                 reminders=[{"remind_at": at(0, 9, 30), "label": "Report due at ten"}],
                 attachments=[{"name": "q3-figures.csv", "content_type": "text/csv",
                               "text": "month,revenue\nJuly,41200\nAugust,39850\nSeptember,44610\n"}]),
            todo("design", "Review the Atlas design document", "atlas", 1, "14:00:00", estimated_minutes=90),
            todo("sprint", "Prepare the sprint demo", "atlas", 3, priority=3),
            todo("lunch", "Book the team lunch", "work", 5, "12:30:00", estimated_minutes=30, priority=1),
            todo("dentist", "Book a dentist appointment", "health", 0, priority=1),
            todo("run", "Morning run", "health", 1, "07:00:00", estimated_minutes=45,
                 reminders=[at(1, 6, 45)]),
            todo("bill", "Pay the electricity bill", "home", 2, "18:00:00", auto_complete=True),
            todo("plants", "Water the plants", "home", -1, completed=True),
            todo("garage", "Clear out the garage", "home", notes="Take old paint to the recycling centre."),
            todo("present", "Buy a birthday present for Mia", "personal", 4,
                 notes="She mentioned the new watercolour set."),
            todo("passport", "Renew passport", "personal", notes="Get new photos taken first."),
            todo("bank", "Call the bank about the new card", None, -2, priority=3),
            todo("portuguese", "Learn some Portuguese phrases", None, priority=1),
            todo("groceries", "Buy groceries for the weekend", "household", 0, notes="Oat milk, lemons, rice."),
            todo("tap", "Fix the leaking kitchen tap", "household", 2, "17:30:00"),
            todo("chapters", "Read chapters 5 to 8", "bookclub", 6),
            todo("nextbook", "Suggest the next book", "bookclub"),
            todo("flights", "Compare flights to Lisbon", "trip", 10),
        ],
        "events": [
            {"owner": "demo", "summary": "Team stand-up", "starts_at": at(0, 9, 15), "ends_at": at(0, 9, 30),
             "feed_name": "Work calendar", "colour": "#3b82f6", "location": "Video call"},
            {"owner": "demo", "summary": "Atlas design review", "starts_at": at(1, 11), "ends_at": at(1, 12),
             "feed_name": "Work calendar", "colour": "#3b82f6", "location": "Room 4"},
            {"owner": "demo", "summary": "Yoga class", "starts_at": at(2, 18, 30), "ends_at": at(2, 19, 30),
             "feed_name": "Personal", "colour": "#f59e0b", "location": "Riverside studio"},
            {"owner": "demo", "summary": "Mia's birthday", "starts_at": at(5, 0), "ends_at": at(6, 0),
             "all_day": True, "feed_name": "Personal", "colour": "#f59e0b"},
            {"owner": "demo", "summary": "Quarterly planning", "starts_at": at(8, 13), "ends_at": at(8, 16),
             "feed_name": "Work calendar", "colour": "#3b82f6"},
        ],
        "shares": [
            {"category": "household", "user": "demo", "access": "write"},
            {"category": "bookclub", "user": "demo", "access": "read"},
            {"category": "trip", "email": "sam.carter@example.com", "access": "write", "status": "waiting"},
            {"category": "home", "user": "priya", "access": "read"},
            {"todo": "lunch", "email": "alex.morgan@example.com", "access": "write", "status": "waiting"},
        ],
        "public_links": [
            {"category": "atlas", "show_completed": False},
        ],
        "sign_in_user": "demo",
    }


def seed_demo(store, config):
    result = apply_document(store, config, demo_document())
    result["token"] = result["tokens"]["demo"]
    return result
