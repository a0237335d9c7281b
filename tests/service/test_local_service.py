"""Tests of the local List service and account site, through HTTP only.

Run: /usr/bin/python3 -m unittest discover -s tests/service -v
"""

import base64
import hashlib
import http.client
import json
import os
import secrets
import socket
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from local_service import LocalService, ServiceError  # noqa: E402

SERVICE = None

FIXTURE = {
    "users": [
        {"key": "ann", "username": "ann", "name": "Ann Owner", "email": "ann@example.test", "token": "ann-token"},
        {"key": "ben", "username": "ben", "name": "Ben Guest", "email": "ben@example.test", "token": "ben-token"},
    ],
    "categories": [
        {"key": "work", "owner": "ann", "name": "Work"},
        {"key": "sub", "owner": "ann", "name": "Sub", "parent": "work"},
        {"key": "team", "owner": "ann", "name": "Team"},
        {"key": "board", "owner": "ann", "name": "Notice board"},
    ],
    "todos": [
        {"key": "own", "owner": "ann", "title": "Ann's own task"},
        {"key": "in_sub", "category": "sub", "title": "Nested task"},
        {"key": "team_task", "category": "team", "title": "Team task"},
        {"key": "board_task", "category": "board", "title": "Read-only task"},
    ],
    "shares": [
        {"category": "team", "user": "ben", "access": "write"},
        {"category": "board", "user": "ben", "access": "read"},
    ],
}


def setUpModule():
    global SERVICE
    SERVICE = LocalService().start()


def tearDownModule():
    SERVICE.stop()


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class ServiceTest(unittest.TestCase):
    def setUp(self):
        SERVICE.reset()
        self.ids = SERVICE.seed(FIXTURE)["keys"]

    def call(self, method, path, body=None, token="ann-token", headers=None):
        return SERVICE.json_request(method, "/api/" + path, body, token, headers)


class AuthenticationTest(ServiceTest):
    def test_list_requests_need_a_token_that_the_service_issued(self):
        cases = [
            ({}, 401),
            ({"Authorization": "Bearer "}, 401),
            ({"Authorization": "Basic YW5uOnB3"}, 401),
            ({"Authorization": "Bearer not-issued"}, 401),
            ({"Authorization": "Bearer ann-token"}, 200),
        ]
        for path in ("todos/?scope=all", "auth/me/", "calendar-events/?from=2024-01-01&to=2024-01-31",
                     "attachments/storage/"):
            for headers, expected in cases:
                with self.subTest(path=path, headers=headers):
                    status, reply_headers, body = SERVICE.request("GET", "/api/" + path, headers=headers)
                    self.assertEqual(expected, status)
                    if expected == 401:
                        self.assertIn("detail", json.loads(body))
                        self.assertTrue(reply_headers["www-authenticate"].startswith("Bearer"))

    def test_unknown_paths_and_methods(self):
        self.assertEqual(404, self.call("GET", "todos")[0])  # no final slash
        self.assertEqual(404, self.call("GET", "notes/")[0])
        status, body = self.call("PUT", "todos/")
        self.assertEqual((405, 'Method "PUT" not allowed.'), (status, body["detail"]))


class PagingTest(ServiceTest):
    def test_todos_come_in_pages_linked_by_next(self):
        SERVICE.configure(page_size=3)
        SERVICE.seed({"todos": [{"owner": "ann", "title": "Extra %d" % n} for n in range(4)]})
        path, seen, pages = "todos/?scope=all", [], 0
        while path:
            status, page = self.call("GET", path)
            self.assertEqual(200, status)
            self.assertEqual(8, page["count"])
            seen += [todo["id"] for todo in page["results"]]
            pages += 1
            link = page["next"]
            if link is None:
                break
            parts = urllib.parse.urlsplit(link)
            self.assertEqual(("http", "127.0.0.1:%d" % SERVICE.port, "/api/todos/"),
                             (parts.scheme, parts.netloc, parts.path))
            self.assertIn(("scope", "all"), urllib.parse.parse_qsl(parts.query))
            path = "todos/?" + parts.query
        self.assertEqual(3, pages)
        self.assertEqual(sorted(seen), seen)
        self.assertEqual(8, len(set(seen)))
        self.assertEqual(404, self.call("GET", "todos/?scope=all&page=4")[0])

    def test_a_collection_can_be_a_bare_list_and_the_calendar_an_events_object(self):
        SERVICE.configure(shapes={"categories": "list", "calendar-events": "events"})
        status, groups = self.call("GET", "categories/")
        self.assertEqual(4, len(groups))
        status, calendar = self.call("GET", "calendar-events/?from=2024-01-01&to=2024-01-07")
        self.assertEqual({"events": []}, calendar)
        self.assertEqual(400, SERVICE.json_request("POST", "/__control/config",
                                                   {"shapes": {"todos": "events"}})[0])


class EntityTagTest(ServiceTest):
    def test_matching_if_none_match_gives_304_until_the_data_change(self):
        status, headers, body = SERVICE.request("GET", "/api/categories/", token="ann-token")
        etag = headers["etag"]
        self.assertTrue(etag.startswith('"') and etag.endswith('"'))
        for header in (etag, '"other", ' + etag, "*"):
            with self.subTest(header=header):
                status, headers, body = SERVICE.request("GET", "/api/categories/", token="ann-token",
                                                        headers={"If-None-Match": header})
                self.assertEqual((304, b"", etag), (status, body, headers["etag"]))
        self.call("PATCH", "categories/%d/" % self.ids["work"], {"name": "Office"})
        status, headers, body = SERVICE.request("GET", "/api/categories/", token="ann-token",
                                                headers={"If-None-Match": etag})
        self.assertEqual(200, status)
        self.assertNotEqual(etag, headers["etag"])


class AccessTest(ServiceTest):
    def test_access_values_follow_ownership_and_shares(self):
        status, page = self.call("GET", "todos/?scope=all", token="ben-token")
        access = {todo["title"]: (todo["access"], todo["owner_name"]) for todo in page["results"]}
        self.assertEqual({"Team task": ("write", "Ann Owner"), "Read-only task": ("read", "Ann Owner")}, access)
        status, page = self.call("GET", "categories/", token="ben-token")
        self.assertEqual({"Team": "write", "Notice board": "read"},
                         {group["name"]: group["access"] for group in page["results"]})

    def test_the_owner_name_is_only_on_what_another_account_shares(self):
        for token, collection, expected in [
            ("ann-token", "todos/?scope=all", {"Ann's own task": (None, False), "Nested task": (None, False),
                                               "Team task": (None, True), "Read-only task": (None, True)}),
            ("ann-token", "categories/", {"Work": (None, False), "Sub": (None, False),
                                          "Team": (None, True), "Notice board": (None, True)}),
            ("ben-token", "todos/?scope=all", {"Team task": ("Ann Owner", True),
                                               "Read-only task": ("Ann Owner", True)}),
            ("ben-token", "categories/", {"Team": ("Ann Owner", True), "Notice board": ("Ann Owner", True)}),
        ]:
            with self.subTest(token=token, collection=collection):
                status, page = self.call("GET", collection, token=token)
                self.assertEqual(200, status)
                self.assertEqual(expected, {record.get("title", record.get("name")):
                                            (record.get("owner_name"), record["is_shared"])
                                            for record in page["results"]})
                own = [record for record in page["results"] if record["access"] == "owner"]
                self.assertFalse([record for record in own if "owner_name" in record])

    def test_writes_beyond_the_granted_access_are_refused(self):
        board_task, team_task = self.ids["board_task"], self.ids["team_task"]
        cases = [
            ("PATCH", "todos/%d/" % board_task, {"completed": True}, 403),
            ("DELETE", "todos/%d/" % board_task, None, 403),
            ("POST", "todos/%d/attachments/" % board_task, None, 403),
            ("PATCH", "categories/%d/" % self.ids["team"], {"name": "Mine now"}, 403),
            ("DELETE", "categories/%d/" % self.ids["board"], None, 403),
            ("GET", "shares/?category=%d" % self.ids["team"], None, 403),
            ("GET", "todos/%d/" % self.ids["own"], None, 404),
            ("PATCH", "todos/%d/" % self.ids["own"], {"title": "x"}, 404),
        ]
        for method, path, body, expected in cases:
            with self.subTest(method=method, path=path):
                status, reply = self.call(method, path, body, token="ben-token")
                self.assertEqual(expected, status)
                self.assertIsInstance(reply["detail"], str)
        status, todo = self.call("PATCH", "todos/%d/" % team_task, {"completed": True}, token="ben-token")
        self.assertEqual((200, True), (status, todo["completed"]))
        state = SERVICE.state()
        self.assertFalse(next(row for row in state["todos"] if row["id"] == board_task)["completed"])

    def test_a_task_added_to_a_shared_list_belongs_to_its_owner(self):
        status, todo = self.call("POST", "todos/", {"title": "From Ben", "category": self.ids["team"]},
                                 token="ben-token")
        self.assertEqual((201, "write", "Ann Owner"), (status, todo["access"], todo["owner_name"]))
        status, errors = self.call("POST", "todos/", {"title": "No", "category": self.ids["board"]},
                                   token="ben-token")
        self.assertEqual(400, status)
        self.assertEqual(["Choose a list you can edit."], errors["category"])


class TaskChangeTest(ServiceTest):
    def test_invalid_task_fields_are_reported_per_field(self):
        cases = [
            ({}, "title"),
            ({"title": "   "}, "title"),
            ({"title": "a", "priority": 4}, "priority"),
            ({"title": "a", "due_date": "2023-02-29"}, "due_date"),
            ({"title": "a", "due_date": "2024-03-09", "due_time": "24:00"}, "due_time"),
            ({"title": "a", "estimated_minutes": 10081}, "estimated_minutes"),
            ({"title": "a", "completed": "yes"}, "completed"),
            ({"title": "a", "reminder_times": ["2024-03-09T09:00:00"]}, "reminder_times"),
            ({"title": "a", "reminder_times": ["2024-03-09T09:00:00Z", "2024-03-09T10:00:00+01:00"]},
             "reminder_times"),
            ({"title": "a", "category": 999}, "category"),
        ]
        for body, field in cases:
            with self.subTest(body=body):
                status, errors = self.call("POST", "todos/", body)
                self.assertEqual(400, status)
                self.assertEqual([field], list(errors))
                self.assertTrue(all(isinstance(text, str) for text in errors[field]))
        self.assertEqual(400, self.call("POST", "todos/", ["not", "an", "object"])[0])
        self.assertEqual(400, SERVICE.request("POST", "/api/todos/", b"{broken", token="ann-token")[0])

    def test_reminder_times_become_reminders_that_keep_their_ids(self):
        status, todo = self.call("POST", "todos/", {
            "title": "Call", "due_date": "2024-03-09", "due_time": "09:30",
            "reminder_times": ["2024-03-09T09:00:00.000Z", "2024-03-09T08:00:00+00:00"]})
        self.assertEqual(201, status)
        self.assertEqual("09:30:00", todo["due_time"])
        self.assertEqual(["2024-03-09T08:00:00Z", "2024-03-09T09:00:00Z"],
                         [reminder["remind_at"] for reminder in todo["reminders"]])
        kept = todo["reminders"][1]
        status, todo = self.call("PATCH", "todos/%d/" % todo["id"],
                                 {"reminder_times": ["2024-03-09T09:00:00Z", "2024-03-09T09:15:00Z"]})
        self.assertEqual(kept, todo["reminders"][0])
        self.assertEqual("2024-03-09T09:15:00Z", todo["reminders"][1]["remind_at"])
        status, todo = self.call("PATCH", "todos/%d/" % todo["id"], {"title": "Call back"})
        self.assertEqual(2, len(todo["reminders"]))
        status, todo = self.call("PATCH", "todos/%d/" % todo["id"], {"reminder_times": []})
        self.assertEqual([], todo["reminders"])

    def test_deleting_a_group_frees_its_subgroups_and_tasks(self):
        status, _ = self.call("DELETE", "categories/%d/" % self.ids["work"])
        self.assertEqual(204, status)
        status, group = self.call("GET", "categories/%d/" % self.ids["sub"])
        self.assertIsNone(group["parent"])
        status, created = self.call("POST", "categories/", {"name": "Child", "parent": self.ids["sub"]})
        status, todo = self.call("PATCH", "todos/%d/" % self.ids["in_sub"], {"category": created["id"]})
        self.assertEqual(("Child", "#5b7cfa"), (todo["category_name"], todo["category_color"]))
        status, errors = self.call("PATCH", "categories/%d/" % self.ids["sub"], {"parent": created["id"]})
        self.assertEqual(400, status)
        self.assertIn("parent", errors)
        self.call("DELETE", "categories/%d/" % created["id"])
        status, todo = self.call("GET", "todos/%d/" % self.ids["in_sub"])
        self.assertEqual((None, None, None), (todo["category"], todo["category_name"], todo["category_color"]))

    def test_an_auto_complete_task_past_its_deadline_is_completed_by_the_service(self):
        status, todo = self.call("POST", "todos/", {"title": "Old", "due_date": "2020-01-01", "auto_complete": True})
        self.assertTrue(todo["completed"])
        status, todo = self.call("POST", "todos/", {"title": "Later", "due_date": "2999-01-01", "auto_complete": True})
        self.assertFalse(todo["completed"])

    def test_account_settings_are_read_and_changed(self):
        status, me = self.call("PATCH", "auth/me/", {"week_starts_on": 6, "show_weekend": True,
                                                     "timezone": "Europe/London"})
        self.assertEqual((200, 6, True, "Europe/London"),
                         (status, me["week_starts_on"], me["show_weekend"], me["timezone"]))
        status, errors = self.call("PATCH", "auth/me/", {"timezone": "Mars/Olympus", "week_starts_on": 7})
        self.assertEqual((400, ["timezone", "week_starts_on"]), (status, sorted(errors)))
        self.assertEqual("Europe/London", self.call("GET", "auth/me/")[1]["timezone"])


class SharingTest(ServiceTest):
    def test_an_invitation_is_answered_by_the_invited_account(self):
        status, share = self.call("POST", "shares/", {"todo": self.ids["own"], "email": "BEN@example.test",
                                                      "access": "write"})
        self.assertEqual((201, "waiting", "Ben Guest"), (status, share["status"], share["person"]))
        self.assertTrue(share["invite_url"].startswith(SERVICE.origin + "/invite/"))
        self.assertEqual(400, self.call("POST", "shares/", {"todo": self.ids["own"], "email": "ben@example.test",
                                                            "access": "read"})[0])
        status, page = self.call("GET", "invitations/", token="ben-token")
        invitation = page["results"][0]
        self.assertEqual(("Ann's own task", "Ann Owner", "ann@example.test", "write"),
                         (invitation["target_name"], invitation["from_name"], invitation["from_email"],
                          invitation["access"]))
        self.assertEqual(404, self.call("POST", "invitations/%d/accept/" % invitation["id"])[0])
        self.assertEqual(200, self.call("POST", "invitations/%d/accept/" % invitation["id"], token="ben-token")[0])
        self.assertEqual(200, self.call("GET", "todos/%d/" % self.ids["own"], token="ben-token")[0])
        self.assertEqual([], self.call("GET", "invitations/", token="ben-token")[1]["results"])
        status, page = self.call("GET", "shares/?todo=%d" % self.ids["own"])
        self.assertEqual(("accepted", None), (page["results"][0]["status"], page["results"][0]["invite_url"]))

    def test_a_public_link_is_published_replaced_and_withdrawn(self):
        status, link = self.call("POST", "public-links/", {"category": self.ids["work"]})
        self.assertEqual((201, True, False), (status, link["is_active"], link["show_completed"]))
        status, rotated = self.call("POST", "public-links/%d/rotate/" % link["id"])
        self.assertEqual(link["id"], rotated["id"])
        self.assertNotEqual(link["url"], rotated["url"])
        status, changed = self.call("PATCH", "public-links/%d/" % link["id"], {"show_completed": True})
        self.assertTrue(changed["show_completed"])
        self.assertEqual(204, self.call("DELETE", "public-links/%d/" % link["id"])[0])
        self.assertEqual([], self.call("GET", "public-links/?category=%d" % self.ids["work"])[1]["results"])


class AccountSiteTest(ServiceTest):
    REDIRECT = "http://127.0.0.1:4321/callback"

    def authorize(self, challenge, state="s-123", redirect=REDIRECT):
        status, headers, _ = SERVICE.request("GET", SERVICE.authorize_url(redirect, challenge, state)
                                             [len(SERVICE.origin):])
        return status, headers

    def callback(self, headers):
        target = urllib.parse.urlsplit(headers["location"])
        self.assertEqual(self.REDIRECT, "%s://%s%s" % (target.scheme, target.netloc, target.path))
        return dict(urllib.parse.parse_qsl(target.query))

    def test_authorization_with_the_right_verifier_issues_a_working_token(self):
        verifier = secrets.token_urlsafe(32)
        status, headers = self.authorize(challenge_of(verifier))
        self.assertEqual(302, status)
        query = self.callback(headers)
        self.assertEqual({"code", "state"}, set(query))
        self.assertEqual("s-123", query["state"])
        status, reply = SERVICE.json_request("POST", "/api/token/", {"code": query["code"], "verifier": verifier})
        self.assertEqual(200, status)
        token = reply["token"]
        self.assertEqual((200, "ann"), (SERVICE.json_request("GET", "/api/whoami/", token=token)[0],
                                        SERVICE.json_request("GET", "/api/whoami/", token=token)[1]["username"]))
        self.assertEqual(200, self.call("GET", "auth/me/", token=token)[0])
        status, reply = SERVICE.json_request("POST", "/api/token/", {"code": query["code"], "verifier": verifier})
        self.assertEqual(400, status)
        self.assertIsInstance(reply["error"], str)
        self.assertEqual(200, SERVICE.json_request("POST", "/api/sign-out/", token=token)[0])
        self.assertEqual(401, self.call("GET", "auth/me/", token=token)[0])

    def test_a_wrong_verifier_gets_no_token_and_spends_the_code(self):
        verifier = secrets.token_urlsafe(32)
        query = self.callback(self.authorize(challenge_of(verifier))[1])
        for attempt in (secrets.token_urlsafe(32), verifier):
            status, reply = SERVICE.json_request("POST", "/api/token/", {"code": query["code"], "verifier": attempt})
            self.assertEqual(400, status)
            self.assertNotIn("token", reply)
            self.assertIsInstance(reply["error"], str)

    def test_the_error_variant_and_refused_redirects(self):
        SERVICE.configure(authorize_error="access_denied")
        query = self.callback(self.authorize(challenge_of(secrets.token_urlsafe(32)))[1])
        self.assertEqual({"error": "access_denied", "state": "s-123"}, query)
        SERVICE.configure(authorize_error=None)
        for redirect in ("https://example.com/callback", "http://10.0.0.1:80/callback", "", "http://127.0.0.1/cb"):
            with self.subTest(redirect=redirect):
                status, headers = self.authorize(challenge_of("x" * 43), redirect=redirect)
                self.assertEqual(400, status)
                self.assertNotIn("location", headers)

    def test_destinations_and_their_404_variant(self):
        self.assertEqual((200, {"destinations": []}),
                         SERVICE.json_request("GET", "/api/destinations/", token="ann-token"))
        SERVICE.configure(destinations_status=404)
        self.assertEqual(404, SERVICE.json_request("GET", "/api/destinations/", token="ann-token")[0])
        self.assertEqual(401, SERVICE.json_request("GET", "/api/destinations/")[0])


def multipart(name, data, boundary="----corvane-test-boundary"):
    head = ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
    body = head + data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


class AttachmentTest(ServiceTest):
    def test_an_uploaded_file_downloads_byte_for_byte(self):
        data = bytes(range(256)) + b"\r\n------corvane-test-boundar\r\n\r\n" + os.urandom(4096)
        body, headers = multipart("r\u00e9sum\u00e9 \"v2\".bin", data)
        status, reply_headers, reply = SERVICE.request("POST", "/api/todos/%d/attachments/" % self.ids["own"],
                                                       body, "ann-token", headers)
        self.assertEqual(201, status)
        attachment = json.loads(reply)
        self.assertEqual(("r\u00e9sum\u00e9 \"v2\".bin", len(data)), (attachment["name"], attachment["size_bytes"]))
        status, reply_headers, content = SERVICE.request(
            "GET", "/api/attachments/%d/download/" % attachment["id"], token="ann-token")
        self.assertEqual((200, data), (status, content))
        self.assertIn("filename*=UTF-8''r%C3%A9sum%C3%A9%20%22v2%22.bin", reply_headers["content-disposition"])
        status, usage = self.call("GET", "attachments/storage/?todo=%d" % self.ids["own"])
        self.assertEqual(len(data), usage["used"])
        status, page = self.call("GET", "todos/%d/attachments/" % self.ids["own"])
        self.assertEqual([attachment["id"]], [item["id"] for item in page["results"]])

    def test_uploads_that_cannot_be_stored(self):
        body, headers = multipart("a.txt", b"hello")
        cases = [
            ("ben-token", self.ids["board_task"], body, headers, 403),
            ("ann-token", self.ids["own"], body.replace(b'name="file"', b'name="other"'), headers, 400),
            ("ann-token", self.ids["own"], b"{}", {"Content-Type": "application/json"}, 415),
            ("ann-token", 99999, body, headers, 404),
        ]
        for token, todo, data, sent, expected in cases:
            with self.subTest(token=token, todo=todo, expected=expected):
                status, _, _ = SERVICE.request("POST", "/api/todos/%d/attachments/" % todo, data, token, sent)
                self.assertEqual(expected, status)
        SERVICE.seed({"users": [{"username": "tiny", "quota": 4, "token": "tiny-token"}],
                      "todos": [{"owner": "tiny", "title": "t", "key": "tiny_task"}]})
        tiny_task = self.call("GET", "todos/?scope=all", token="tiny-token")[1]["results"][0]["id"]
        status, _, reply = SERVICE.request("POST", "/api/todos/%d/attachments/" % tiny_task, body,
                                           "tiny-token", headers)
        self.assertEqual(400, status)
        self.assertIn("file", json.loads(reply))


class CalendarTest(ServiceTest):
    def test_events_are_filtered_to_the_requested_days(self):
        SERVICE.seed({"events": [
            {"owner": "ann", "summary": "before", "starts_at": "2024-02-29T10:00:00Z"},
            {"owner": "ann", "summary": "first day", "starts_at": "2024-03-01T00:30:00Z"},
            {"owner": "ann", "summary": "spans in", "starts_at": "2024-02-29T23:00:00Z",
             "ends_at": "2024-03-01T02:00:00Z"},
            {"owner": "ann", "summary": "last day", "starts_at": "2024-03-07T23:00:00Z"},
            {"owner": "ann", "summary": "after", "starts_at": "2024-03-08T00:00:00Z"},
            {"owner": "ben", "summary": "not ann's", "starts_at": "2024-03-02T10:00:00Z"},
        ]})
        status, events = self.call("GET", "calendar-events/?from=2024-03-01&to=2024-03-07")
        self.assertEqual(["spans in", "first day", "last day"], [event["summary"] for event in events])
        self.assertEqual(400, self.call("GET", "calendar-events/?from=2024-13-01&to=2024-03-07")[0])


class FaultTest(ServiceTest):
    def test_each_fault_replaces_one_reply(self):
        html = "<html><body><h1>502 Bad Gateway</h1></body></html>"
        cases = [
            ({"kind": "status", "status": 302, "headers": {"Location": "https://example.com/elsewhere"}},
             302, {"location": "https://example.com/elsewhere"}, b""),
            ({"kind": "status", "status": 304, "headers": {"ETag": '"v1"'}}, 304, {"etag": '"v1"'}, b""),
            ({"kind": "status", "status": 502, "body": html}, 502,
             {"content-type": "text/html; charset=utf-8"}, html.encode()),
            ({"kind": "status", "status": 400, "json": {"title": ["Too long."]}}, 400, {}, b'{"title":["Too long."]}'),
            ({"kind": "non_json"}, 200, {}, b"This is not JSON."),
            ({"kind": "unauthorized"}, 401, {}, b'{"detail":"Invalid token."}'),
        ]
        for spec, status, headers, body in cases:
            with self.subTest(spec=spec):
                SERVICE.fault(path="/api/todos/", method="GET", **spec)
                got_status, got_headers, got_body = SERVICE.request("GET", "/api/todos/?scope=all",
                                                                    token="ann-token")
                self.assertEqual((status, body), (got_status, got_body))
                for name, value in headers.items():
                    self.assertEqual(value, got_headers[name])
                self.assertEqual(200, SERVICE.request("GET", "/api/todos/?scope=all", token="ann-token")[0])

    def test_large_bodies_with_a_length_or_chunked(self):
        for chunked, size in ((False, 16 * 1024 * 1024 + 1), (True, 16 * 1024 * 1024)):
            with self.subTest(chunked=chunked):
                SERVICE.fault(path="/api/todos/", kind="large", size=size, chunked=chunked)
                status, headers, body = SERVICE.request("GET", "/api/todos/", token="ann-token")
                self.assertEqual((200, size), (status, len(body)))
                self.assertEqual(size - 2, len(json.loads(body)))
                if chunked:
                    self.assertEqual("chunked", headers["transfer-encoding"])
                    self.assertNotIn("content-length", headers)
                else:
                    self.assertEqual(str(size), headers["content-length"])

    def test_a_dropped_connection_gets_no_reply(self):
        SERVICE.fault(path="/api/auth/me/", kind="drop")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            SERVICE.request("GET", "/api/auth/me/", token="ann-token")
        self.assertEqual(200, self.call("GET", "auth/me/")[0])

    def test_a_delay_holds_back_the_reply_head(self):
        SERVICE.fault(path="/api/auth/me/", delay=30)
        with self.assertRaises(socket.timeout):
            SERVICE.request("GET", "/api/auth/me/", token="ann-token", timeout=0.3)
        SERVICE.fault(path="/api/auth/me/", delay=0.05)
        self.assertEqual(200, self.call("GET", "auth/me/")[0])

    def test_a_holding_fault_holds_the_reply_until_it_is_released(self):
        SERVICE.clear_log()
        fault = SERVICE.fault(path="/api/auth/me/", delay=120, hold=True)
        answers = []
        asking = threading.Thread(target=lambda: answers.append(self.call("GET", "auth/me/")[0]))
        asking.start()
        try:
            entry = SERVICE.wait_for_request("GET", "/api/auth/me/")
            self.assertEqual((entry["fault"], entry["status"]), (fault["id"], None))
            self.assertEqual(answers, [], "answered while held")
        finally:
            SERVICE.release(fault)
            asking.join(timeout=30)
        self.assertEqual(answers, [200])
        with self.assertRaises(ServiceError):
            SERVICE.release({"id": fault["id"] + 1})

    def test_matching_and_counting(self):
        SERVICE.fault(path="/api/categories/", method="POST", kind="unauthorized", times=2)
        SERVICE.fault(path="/api/invitations/", kind="status", status=503, times=None)
        self.assertEqual(200, self.call("GET", "categories/")[0])
        statuses = [self.call("POST", "categories/", {"name": "n%d" % n})[0] for n in range(3)]
        self.assertEqual([401, 401, 201], statuses)
        self.assertEqual([503] * 3, [self.call("GET", "invitations/")[0] for _ in range(3)])
        self.assertEqual([3], [fault["hits"] for fault in SERVICE.faults()])
        SERVICE.clear_faults()
        self.assertEqual(200, self.call("GET", "invitations/")[0])

    def test_the_request_log_records_what_arrived(self):
        SERVICE.clear_log()
        fault = SERVICE.fault(path="/api/todos/", method="POST", kind="status", status=500)
        self.call("POST", "todos/", {"title": "Logged"})
        self.call("GET", "todos/?scope=all")
        first, second = SERVICE.log()
        self.assertEqual(("POST", "/api/todos/", "Bearer ann-token", 19, '{"title": "Logged"}', 500, fault["id"]),
                         (first["method"], first["path"], first["headers"]["authorization"],
                          first["body_size"], first["body_excerpt"], first["status"], first["fault"]))
        self.assertEqual(("/api/todos/?scope=all", 200, None), (second["path"], second["status"], second["fault"]))
        self.assertEqual([second["seq"]], [entry["seq"] for entry in SERVICE.log(since=first["seq"])])
        self.assertFalse(any(row["title"] == "Logged" for row in SERVICE.state()["todos"]))


class LifecycleTest(unittest.TestCase):
    def test_demo_seed_and_a_clean_stop(self):
        service = LocalService(seed_demo=True, keep=True)
        service.start()
        try:
            with open(os.path.join(service.folder, "stdout.log"), encoding="utf-8") as handle:
                self.assertEqual("listening on %s\n" % service.origin, handle.read())
            token = service.state()["tokens"][0]["token"]
            me = service.json_request("GET", "/api/auth/me/", token=token)[1]
            todos = service.json_request("GET", "/api/todos/?scope=all", token=token)[1]["results"]
            groups = service.json_request("GET", "/api/categories/", token=token)[1]["results"]
            invitations = service.json_request("GET", "/api/invitations/", token=token)[1]["results"]
            self.assertEqual("sam", me["username"])
            self.assertGreaterEqual(len(todos), 12)
            self.assertTrue(any(todo["due_date"] is None for todo in todos))
            self.assertTrue(any(group["parent"] is not None for group in groups))
            self.assertEqual({"owner", "write", "read"}, {group["access"] for group in groups})
            self.assertEqual(1, len(invitations))
        finally:
            status = service.stop()
            import shutil
            shutil.rmtree(service.folder, ignore_errors=True)
        self.assertEqual(0, status)


if __name__ == "__main__":
    unittest.main()
