"""A List account of N tasks in the local service, for the benchmarks that run the real program.

    from list_account import seed_tasks, settings_text
    with LocalService() as service:
        token = seed_tasks(service, 5000)
        open(path, "w").write(settings_text(service, token))

The tasks look like a long-lived list: dated around today (some overdue, some with a time of
day and an estimate), in a dozen groups (two of them nested), a quarter completed, a few with
notes. The same count always gives the same tasks; only the dates follow today.
"""

import datetime
import json
import random

TOKEN = "bench-token"
WORDS = ["Call", "Buy", "Write", "Plan", "Review", "Fix", "Book", "Send", "Read", "Clean", "Renew", "Check"]
THINGS = ["the report", "groceries", "the dentist", "slides", "the invoice", "train tickets", "the garden",
          "insurance", "the budget", "a birthday card", "the backup", "meeting notes"]


def seed_document(count, today=None):
    today = today or datetime.date.today()
    pick = random.Random(count)
    groups = [{"key": "g%d" % i, "name": name, "color": colour}
              for i, (name, colour) in enumerate([("Work", "#3b82f6"), ("Home", "#f97316"), ("Health", "#22c55e"),
                                                   ("Personal", "#a855f7"), ("Errands", "#eab308"),
                                                   ("Finance", "#ef4444"), ("Travel", "#06b6d4"),
                                                   ("Reading", "#64748b"), ("Garden", "#84cc16"),
                                                   ("Family", "#ec4899")])]
    groups += [{"key": "g10", "name": "Project Atlas", "color": "#0f766e", "parent": "g0"},
               {"key": "g11", "name": "Renovation", "color": "#d946ef", "parent": "g1"}]
    todos = []
    for i in range(count):
        task = {"title": "%s %s #%d" % (pick.choice(WORDS), pick.choice(THINGS), i + 1),
                "priority": pick.choice([1, 2, 2, 2, 3]),
                "completed": pick.random() < 0.25}
        if pick.random() < 0.85:
            task["category"] = "g%d" % pick.randrange(len(groups))
        if pick.random() < 0.8:
            task["due_date"] = (today + datetime.timedelta(days=pick.randint(-30, 90))).isoformat()
            if pick.random() < 0.4:
                task["due_time"] = "%02d:%02d:00" % (pick.randint(7, 19), pick.choice([0, 15, 30, 45]))
                task["estimated_minutes"] = pick.choice([15, 30, 45, 60, 90])
        if pick.random() < 0.2:
            task["notes"] = "Some longer notes about task %d, to search through and to wrap." % (i + 1)
        todos.append(task)
    return {"users": [{"key": "sam", "username": "sam", "name": "Sam Bench", "email": "sam@example.test",
                       "timezone": "UTC", "token": TOKEN}],
            "categories": groups, "todos": todos, "sign_in_user": "sam"}


def seed_tasks(service, count, page_size=None):
    """Seeds the account; pages of the task list stay within what the page follows (100 pages)."""
    service.configure(page_size=page_size or (100 if count <= 5000 else 1000))
    service.seed(seed_document(count))
    return TOKEN


def settings_text(service, token, extra=None):
    """settings.json of a signed-in program that talks to the local service."""
    settings = {"accountSite": service.account_site, "listApiBase": service.origin + "/api", "accountToken": token}
    settings.update(extra or {})
    return json.dumps(settings, indent=2)
