"""The List API under /api/: collections, paging, entity tags, bearer tokens."""

import datetime
import hashlib
import math
import re
import secrets
import urllib.parse

import records
from records import View
from store import instant_text, now
from web import Reply, detail, field_errors, multipart_parts

ATTACHMENT_LIMIT = 26214400
UNAUTHORISED = {"WWW-Authenticate": 'Bearer realm="api"'}


def user_for_token(tx, token):
    if not token:
        return None
    return tx.one("SELECT users.* FROM tokens JOIN users ON users.id = tokens.user_id WHERE token = ?",
                  (token,))


def authenticate(tx, request):
    token = request.bearer()
    if token is None:
        raise detail(401, "Authentication credentials were not provided.", UNAUTHORISED)
    user = user_for_token(tx, token)
    if user is None:
        raise detail(401, "Invalid token.", UNAUTHORISED)
    return user


# -- replies of collections ------------------------------------------------------------------

def page_link(request, page):
    pairs = [(key, value) for key, value in urllib.parse.parse_qsl(request.query_string, keep_blank_values=True)
             if key != "page"]
    if page > 1:
        pairs.append(("page", str(page)))
    query = urllib.parse.urlencode(pairs)
    return request.origin + request.path + ("?" + query if query else "")


def listing(service, request, collection, items):
    """A bare list, an {events} object or one page of a paged object, as configured."""
    shape = service.config.shape(collection)
    if shape == "list":
        return items
    if shape == "events":
        return {"events": items}
    size = service.config.page_size
    raw = request.param("page") or "1"
    page = int(raw) if raw.isascii() and raw.isdigit() else 0
    pages = max(1, math.ceil(len(items) / size))
    if not 1 <= page <= pages:
        raise detail(404, "Invalid page.")
    return {
        "count": len(items),
        "next": page_link(request, page + 1) if page < pages else None,
        "previous": page_link(request, page - 1) if page > 1 else None,
        "results": items[(page - 1) * size:page * size],
    }


def query_id(request, name):
    raw = request.param(name)
    if raw is None:
        return None
    value = records.parse_id(raw)
    if value is None:
        raise field_errors({name: ["Enter a valid id."]})
    return value


def target_of(source):
    """The (kind, id) a share or a public link is about, from a query or a body."""
    found = [(kind, source(kind)) for kind in ("todo", "category") if source(kind) is not None]
    if len(found) != 1:
        raise field_errors({"non_field_errors": ["Give exactly one of todo or category."]})
    kind, raw = found[0]
    value = records.parse_id(raw)
    if value is None:
        raise field_errors({kind: ["Enter a valid id."]})
    return kind, value


def owned_target(view, kind, target_id):
    if kind == "todo":
        row = view.todo(target_id)
        if view.todo_access(row) != "owner":
            raise detail(403, "Only the owner can manage sharing.")
    else:
        view.owned_category(target_id)


def stamp():
    return instant_text(now())


# -- the account ---------------------------------------------------------------------------------

def me_get(service, tx, view, request):
    return records.user_record(view.user)


def me_patch(service, tx, view, request):
    tx.update("users", view.user_id, records.clean_account(request.json_object()))
    return records.user_record(tx.one("SELECT * FROM users WHERE id = ?", (view.user_id,)))


# -- tasks -----------------------------------------------------------------------------------------

def todo_reply(tx, user, todo_id):
    records.run_auto_complete(tx, now())  # a saved deadline may already have passed
    view = View(tx, user)
    return view.todo_records([view.todo(todo_id)])[0]


def set_reminders(tx, todo_id, texts):
    """Keeps the reminders whose time stays, so their ids (and the page's fired keys) stay too."""
    kept = set()
    for row in tx.all("SELECT id, remind_at FROM reminders WHERE todo_id = ?", (todo_id,)):
        if row["remind_at"] in texts and row["remind_at"] not in kept:
            kept.add(row["remind_at"])
        else:
            tx.execute("DELETE FROM reminders WHERE id = ?", (row["id"],))
    for text in texts:
        if text not in kept:
            tx.insert("reminders", {"todo_id": todo_id, "remind_at": text, "label": None})


def todos_list(service, tx, view, request):
    rows = view.visible_todos()
    return listing(service, request, "todos", view.todo_records(rows))


def todo_get(service, tx, view, request, todo_id):
    return view.todo_records([view.todo(int(todo_id))])[0]


def todos_create(service, tx, view, request):
    columns, reminders, owner_id = records.clean_todo(view, request.json_object(), None)
    moment = stamp()
    columns.update(owner_id=owner_id, created_at=moment, updated_at=moment)
    if columns.get("completed"):
        columns["completed_at"] = moment
    todo_id = tx.insert("todos", columns)
    set_reminders(tx, todo_id, reminders or [])
    return 201, todo_reply(tx, view.user, todo_id)


def todo_change(view, tx, request, todo_id, full):
    row = view.writable_todo(int(todo_id))
    data = request.json_object()
    if full and "title" not in data:
        raise field_errors({"title": ["This field is required."]})
    columns, reminders, _ = records.clean_todo(view, data, row)
    moment = stamp()
    if "completed" in columns and bool(columns["completed"]) != bool(row["completed"]):
        columns["completed_at"] = moment if columns["completed"] else None
    columns["updated_at"] = moment
    tx.update("todos", row["id"], columns)
    if reminders is not None:
        set_reminders(tx, row["id"], reminders)
    return todo_reply(tx, view.user, row["id"])


def todo_patch(service, tx, view, request, todo_id):
    return todo_change(view, tx, request, todo_id, False)


def todo_put(service, tx, view, request, todo_id):
    return todo_change(view, tx, request, todo_id, True)


def delete_todo_rows(tx, todo_id):
    for table, column in (("reminders", "todo_id"), ("attachments", "todo_id"),
                          ("shares", "todo"), ("public_links", "todo")):
        tx.execute("DELETE FROM %s WHERE %s = ?" % (table, column), (todo_id,))
    tx.execute("DELETE FROM todos WHERE id = ?", (todo_id,))


def todo_delete(service, tx, view, request, todo_id):
    row = view.writable_todo(int(todo_id))
    delete_todo_rows(tx, row["id"])
    return 204, None


# -- groups ----------------------------------------------------------------------------------------

def categories_list(service, tx, view, request):
    items = [view.category_record(row) for row in view.visible_categories()]
    return listing(service, request, "categories", items)


def category_get(service, tx, view, request, category_id):
    return view.category_record(view.category(int(category_id)))


def categories_create(service, tx, view, request):
    columns = records.clean_category(view, request.json_object(), None)
    columns.update(owner_id=view.user_id, created_at=stamp())
    category_id = tx.insert("categories", columns)
    fresh = View(tx, view.user)
    return 201, fresh.category_record(fresh.category(category_id))


def category_change(view, tx, request, category_id, full):
    row = view.owned_category(int(category_id))
    data = request.json_object()
    if full and "name" not in data:
        raise field_errors({"name": ["This field is required."]})
    tx.update("categories", row["id"], records.clean_category(view, data, row))
    fresh = View(tx, view.user)
    return fresh.category_record(fresh.category(row["id"]))


def category_patch(service, tx, view, request, category_id):
    return category_change(view, tx, request, category_id, False)


def category_put(service, tx, view, request, category_id):
    return category_change(view, tx, request, category_id, True)


def category_delete(service, tx, view, request, category_id):
    row = view.owned_category(int(category_id))
    # Sub-groups move to the top level and tasks lose their group; nothing else is deleted.
    tx.execute("UPDATE categories SET parent = NULL WHERE parent = ?", (row["id"],))
    tx.execute("UPDATE todos SET category = NULL WHERE category = ?", (row["id"],))
    tx.execute("DELETE FROM shares WHERE category = ?", (row["id"],))
    tx.execute("DELETE FROM public_links WHERE category = ?", (row["id"],))
    tx.execute("DELETE FROM categories WHERE id = ?", (row["id"],))
    return 204, None


# -- invitations ---------------------------------------------------------------------------------

def pending_invitations(tx, view):
    return tx.all("SELECT * FROM shares WHERE status = 'waiting' AND lower(email) = lower(?) "
                  "AND owner_id != ? ORDER BY id", (view.user["email"], view.user_id))


def pending_invitation(tx, view, share_id):
    for share in pending_invitations(tx, view):
        if share["id"] == share_id:
            return share
    raise detail(404, "Not found.")


def invitations_list(service, tx, view, request):
    items = [view.invitation_record(share) for share in pending_invitations(tx, view)]
    return listing(service, request, "invitations", items)


def invitation_get(service, tx, view, request, share_id):
    return view.invitation_record(pending_invitation(tx, view, int(share_id)))


def invitation_answer(service, tx, view, request, share_id, answer):
    share = pending_invitation(tx, view, int(share_id))
    status = "accepted" if answer == "accept" else "declined"
    tx.update("shares", share["id"], {"status": status, "user_id": view.user_id})
    return View(tx, view.user).invitation_record(tx.one("SELECT * FROM shares WHERE id = ?", (share["id"],)))


# -- shares ------------------------------------------------------------------------------------------

def own_share(tx, view, share_id):
    share = tx.one("SELECT * FROM shares WHERE id = ? AND owner_id = ?", (share_id, view.user_id))
    if share is None:
        raise detail(404, "Not found.")
    return share


def clean_access(errors, data, required):
    if "access" not in data:
        if required:
            errors["access"] = ["This field is required."]
        return None
    if data["access"] not in ("read", "write"):
        errors["access"] = ['"%s" is not a valid choice.' % data["access"]]
        return None
    return data["access"]


def owned_rows(tx, view, request, table):
    """The account's shares or links: of the record named by ?todo= or ?category=, else all."""
    if request.param("todo") is None and request.param("category") is None:
        return tx.all("SELECT * FROM %s WHERE owner_id = ? ORDER BY id" % table, (view.user_id,))
    kind, target_id = target_of(request.param)
    owned_target(view, kind, target_id)
    return tx.all("SELECT * FROM %s WHERE %s = ? ORDER BY id" % (table, kind), (target_id,))


def shares_list(service, tx, view, request):
    rows = owned_rows(tx, view, request, "shares")
    return listing(service, request, "shares", [view.share_record(row, request.origin) for row in rows])


def shares_create(service, tx, view, request):
    data = request.json_object()
    kind, target_id = target_of(data.get)
    owned_target(view, kind, target_id)
    errors = {}
    email = data.get("email")
    if not isinstance(email, str) or not records.EMAIL.match(email.strip()) or len(email.strip()) > 254:
        errors["email"] = ["Enter a valid email address."]
    else:
        email = email.strip()
        if email.lower() == view.user["email"].lower():
            errors["email"] = ["You cannot share with yourself."]
        elif tx.one("SELECT id FROM shares WHERE %s = ? AND lower(email) = lower(?) AND status != 'declined'"
                    % kind, (target_id, email)):
            errors["email"] = ["This person has already been invited."]
    access = clean_access(errors, data, True)
    if errors:
        raise field_errors(errors)
    share_id = tx.insert("shares", {
        "owner_id": view.user_id, kind: target_id, "email": email, "user_id": None, "access": access,
        "status": "waiting", "invite_token": secrets.token_urlsafe(18), "created_at": stamp()})
    return 201, view.share_record(tx.one("SELECT * FROM shares WHERE id = ?", (share_id,)), request.origin)


def share_get(service, tx, view, request, share_id):
    return view.share_record(own_share(tx, view, int(share_id)), request.origin)


def share_patch(service, tx, view, request, share_id):
    share = own_share(tx, view, int(share_id))
    errors = {}
    access = clean_access(errors, request.json_object(), False)
    if errors:
        raise field_errors(errors)
    if access:
        tx.update("shares", share["id"], {"access": access})
    return view.share_record(tx.one("SELECT * FROM shares WHERE id = ?", (share["id"],)), request.origin)


def share_delete(service, tx, view, request, share_id):
    share = own_share(tx, view, int(share_id))
    tx.execute("DELETE FROM shares WHERE id = ?", (share["id"],))
    return 204, None


# -- public links ------------------------------------------------------------------------------------

def own_link(tx, view, link_id):
    link = tx.one("SELECT * FROM public_links WHERE id = ? AND owner_id = ?", (link_id, view.user_id))
    if link is None:
        raise detail(404, "Not found.")
    return link


def links_list(service, tx, view, request):
    rows = owned_rows(tx, view, request, "public_links")
    items = [records.public_link_record(row, request.origin) for row in rows]
    return listing(service, request, "public-links", items)


def link_flags(data, creating):
    errors, columns = {}, {}
    records.boolean(errors, data, "show_completed", columns)
    if not creating:
        records.boolean(errors, data, "is_active", columns)
    if errors:
        raise field_errors(errors)
    return columns


def links_create(service, tx, view, request):
    data = request.json_object()
    kind, target_id = target_of(data.get)
    owned_target(view, kind, target_id)
    columns = link_flags(data, True)
    # One published address per record: publishing again retires the older ones.
    tx.execute("UPDATE public_links SET is_active = 0 WHERE %s = ?" % kind, (target_id,))
    columns.update(owner_id=view.user_id, token=secrets.token_urlsafe(18), is_active=1, created_at=stamp())
    columns[kind] = target_id
    link_id = tx.insert("public_links", columns)
    return 201, records.public_link_record(own_link(tx, view, link_id), request.origin)


def link_get(service, tx, view, request, link_id):
    return records.public_link_record(own_link(tx, view, int(link_id)), request.origin)


def link_patch(service, tx, view, request, link_id):
    link = own_link(tx, view, int(link_id))
    tx.update("public_links", link["id"], link_flags(request.json_object(), False))
    return records.public_link_record(own_link(tx, view, link["id"]), request.origin)


def link_rotate(service, tx, view, request, link_id):
    link = own_link(tx, view, int(link_id))
    tx.update("public_links", link["id"], {"token": secrets.token_urlsafe(18)})
    return records.public_link_record(own_link(tx, view, link["id"]), request.origin)


def link_delete(service, tx, view, request, link_id):
    link = own_link(tx, view, int(link_id))
    tx.execute("DELETE FROM public_links WHERE id = ?", (link["id"],))
    return 204, None


# -- attachments --------------------------------------------------------------------------------------

ATTACHMENT_COLUMNS = "id, todo_id, name, content_type, size, created_at"


def storage_used(tx, owner_id):
    row = tx.one("SELECT COALESCE(SUM(attachments.size), 0) AS used FROM attachments "
                 "JOIN todos ON todos.id = attachments.todo_id WHERE todos.owner_id = ?", (owner_id,))
    return row["used"]


def visible_attachment(tx, view, attachment_id):
    row = tx.one("SELECT %s FROM attachments WHERE id = ?" % ATTACHMENT_COLUMNS, (attachment_id,))
    if row is None:
        raise detail(404, "Not found.")
    view.todo(row["todo_id"])
    return row


def todo_attachments(service, tx, view, request, todo_id):
    row = view.todo(int(todo_id))
    items = [records.attachment_record(item) for item in tx.all(
        "SELECT %s FROM attachments WHERE todo_id = ? ORDER BY id" % ATTACHMENT_COLUMNS, (row["id"],))]
    return listing(service, request, "attachments", items)


def safe_upload_name(name):
    name = re.split(r"[\\/]", name or "")[-1].strip().replace("\x00", "")
    return name[:255] or "file"


def attachment_upload(service, tx, view, request, todo_id):
    todo = view.writable_todo(int(todo_id))
    parts = multipart_parts(request.headers.get("Content-Type") or "", request.body)
    part = next((item for item in parts if item.name == "file" and item.filename is not None), None)
    if part is None:
        raise field_errors({"file": ["No file was submitted."]})
    if len(part.data) > ATTACHMENT_LIMIT:
        raise field_errors({"file": ["The file is larger than 25 MB."]})
    owner = tx.one("SELECT * FROM users WHERE id = ?", (todo["owner_id"],))
    if storage_used(tx, owner["id"]) + len(part.data) > owner["quota"]:
        raise field_errors({"file": ["There is not enough storage space for this file."]})
    attachment_id = tx.insert("attachments", {
        "todo_id": todo["id"], "uploader_id": view.user_id, "name": safe_upload_name(part.filename),
        "content_type": part.content_type or "application/octet-stream", "size": len(part.data),
        "sha256": hashlib.sha256(part.data).hexdigest(), "data": part.data, "created_at": stamp()})
    return 201, records.attachment_record(visible_attachment(tx, view, attachment_id))


def attachments_list(service, tx, view, request):
    visible = {row["id"] for row in view.visible_todos()}
    rows = [row for row in tx.all("SELECT %s FROM attachments ORDER BY id" % ATTACHMENT_COLUMNS)
            if row["todo_id"] in visible]
    return listing(service, request, "attachments", [records.attachment_record(row) for row in rows])


def attachment_get(service, tx, view, request, attachment_id):
    return records.attachment_record(visible_attachment(tx, view, int(attachment_id)))


def content_disposition(name):
    fallback = "".join(ch if 0x20 <= ord(ch) < 0x7F and ch not in '"\\' else "_" for ch in name)
    return "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (
        fallback, urllib.parse.quote(name, safe=""))


def attachment_download(service, tx, view, request, attachment_id):
    row = visible_attachment(tx, view, int(attachment_id))
    data = tx.one("SELECT data FROM attachments WHERE id = ?", (row["id"],))["data"]
    return Reply(200, bytes(data), {"Content-Type": row["content_type"],
                                    "Content-Disposition": content_disposition(row["name"])})


def attachment_delete(service, tx, view, request, attachment_id):
    row = visible_attachment(tx, view, int(attachment_id))
    view.writable_todo(row["todo_id"])
    tx.execute("DELETE FROM attachments WHERE id = ?", (row["id"],))
    return 204, None


def storage(service, tx, view, request):
    todo_id = query_id(request, "todo")
    owner_id = view.todo(todo_id)["owner_id"] if todo_id is not None else view.user_id
    quota = tx.one("SELECT quota FROM users WHERE id = ?", (owner_id,))["quota"]
    used = storage_used(tx, owner_id)
    free = max(quota - used, 0)
    return {"used": used, "quota": quota, "free": free, "used_label": records.size_label(used),
            "quota_label": records.size_label(quota), "free_label": records.size_label(free)}


# -- calendar ---------------------------------------------------------------------------------------------

def calendar_list(service, tx, view, request):
    errors, window = {}, {}
    for name in ("from", "to"):
        raw = request.param(name)
        if raw is not None:
            day = records.parse_day(raw)
            if day is None:
                errors[name] = ["Enter a valid date in the form YYYY-MM-DD."]
            window[name] = day
    if errors:
        raise field_errors(errors)
    tz = records.zone(view.user["timezone"])
    start = end = None
    if window.get("from"):
        start = datetime.datetime.combine(window["from"], datetime.time(), tz)
    if window.get("to"):
        end = datetime.datetime.combine(window["to"] + datetime.timedelta(days=1), datetime.time(), tz)
    items = []
    for row in tx.all("SELECT * FROM events WHERE owner_id = ? ORDER BY starts_at, id", (view.user_id,)):
        begins = records.parse_instant(row["starts_at"])
        ends = records.parse_instant(row["ends_at"]) or begins
        if start is not None and not (ends > start or begins >= start):
            continue
        if end is not None and begins >= end:
            continue
        items.append(records.event_record(row))
    return listing(service, request, "calendar-events", items)


def event_get(service, tx, view, request, event_id):
    row = tx.one("SELECT * FROM events WHERE id = ? AND owner_id = ?", (int(event_id), view.user_id))
    if row is None:
        raise detail(404, "Not found.")
    return records.event_record(row)


ID = r"(\d{1,20})"
ROUTES = [(re.compile(pattern), methods) for pattern, methods in [
    (r"auth/me/", {"GET": me_get, "PATCH": me_patch, "PUT": me_patch}),
    (r"todos/", {"GET": todos_list, "POST": todos_create}),
    (r"todos/%s/" % ID, {"GET": todo_get, "PATCH": todo_patch, "PUT": todo_put, "DELETE": todo_delete}),
    (r"todos/%s/attachments/" % ID, {"GET": todo_attachments, "POST": attachment_upload}),
    (r"categories/", {"GET": categories_list, "POST": categories_create}),
    (r"categories/%s/" % ID, {"GET": category_get, "PATCH": category_patch, "PUT": category_put,
                              "DELETE": category_delete}),
    (r"invitations/", {"GET": invitations_list}),
    (r"invitations/%s/" % ID, {"GET": invitation_get}),
    (r"invitations/%s/(accept|decline)/" % ID, {"POST": invitation_answer}),
    (r"shares/", {"GET": shares_list, "POST": shares_create}),
    (r"shares/%s/" % ID, {"GET": share_get, "PATCH": share_patch, "DELETE": share_delete}),
    (r"public-links/", {"GET": links_list, "POST": links_create}),
    (r"public-links/%s/" % ID, {"GET": link_get, "PATCH": link_patch, "DELETE": link_delete}),
    (r"public-links/%s/rotate/" % ID, {"POST": link_rotate}),
    (r"attachments/", {"GET": attachments_list}),
    (r"attachments/storage/", {"GET": storage}),
    (r"attachments/%s/" % ID, {"GET": attachment_get, "DELETE": attachment_delete}),
    (r"attachments/%s/download/" % ID, {"GET": attachment_download}),
    (r"calendar-events/", {"GET": calendar_list}),
    (r"calendar-events/%s/" % ID, {"GET": event_get}),
]]


def route(relative):
    for pattern, methods in ROUTES:
        match = pattern.fullmatch(relative)
        if match:
            return methods, match.groups()
    return None, None


def etag_of(body):
    return '"%s"' % hashlib.sha256(body).hexdigest()[:32]


def matches_etag(header, etag):
    if header is None:
        return False
    candidates = [item.strip() for item in header.split(",")]
    bare = etag[2:] if etag.startswith("W/") else etag
    return "*" in candidates or any((item[2:] if item.startswith("W/") else item) == bare
                                    for item in candidates)


def handle(service, request, relative):
    """Answers one List API request; `relative` is the path after /api/."""
    methods, groups = route(relative)
    if methods is None:
        raise detail(404, "Not found.")
    with service.store.transaction() as tx:
        user = authenticate(tx, request)
        handler = methods.get(request.method)
        if handler is None:
            raise detail(405, 'Method "%s" not allowed.' % request.method,
                         {"Allow": ", ".join(sorted(methods))})
        records.run_auto_complete(tx, now())
        result = handler(service, tx, View(tx, user), request, *groups)
    if isinstance(result, Reply):
        reply = result
    else:
        status, value = result if isinstance(result, tuple) else (200, result)
        reply = Reply.empty(status) if value is None else Reply.json(status, value)
    if request.method == "GET" and reply.status == 200:
        etag = etag_of(reply.body)
        if matches_etag(request.headers.get("If-None-Match"), etag):
            return Reply.empty(304, {"ETag": etag})
        reply.headers["ETag"] = etag
    return reply


def new_token():
    return secrets.token_urlsafe(32)

