"""The account site: browser authorisation with PKCE (S256), token exchange,
who-am-I, destinations and sign-out.

The authorisation page approves at once for the configured sign-in account,
so a test's "browser" only has to follow one redirect.
"""

import base64
import hashlib
import hmac
import html
import re
import secrets
import time
import urllib.parse

from list_api import UNAUTHORISED, new_token, user_for_token
from store import instant_text, now
from web import ApiError, Reply, detail

CODE_LIFETIME = 600
VERIFIER = re.compile(r"^[A-Za-z0-9\-._~]{43,128}$")
CHALLENGE = re.compile(r"^[A-Za-z0-9\-_]{43}$")
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def page(status, title, sentence):
    body = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1><p>%s</p></body></html>") % (
        html.escape(title), html.escape(title), html.escape(sentence))
    return Reply(status, body.encode("utf-8"), {"Content-Type": "text/html; charset=utf-8"})


def redirect_to(address, params):
    split = urllib.parse.urlsplit(address)
    query = split.query + ("&" if split.query else "") + urllib.parse.urlencode(params)
    target = urllib.parse.urlunsplit((split.scheme, split.netloc, split.path, query, split.fragment))
    reply = page(302, "Redirecting", "Returning to the app.")
    reply.headers.update({"Location": target, "Cache-Control": "no-store"})
    return reply


def loopback_redirect(address):
    """Only an http address on this machine may receive a code: a code sent
    anywhere else could be exchanged by whoever runs that address."""
    try:
        split = urllib.parse.urlsplit(address or "")
        return split.scheme == "http" and split.hostname in LOOPBACK_HOSTS and split.port is not None
    except ValueError:
        return False


def authorize(service, request):
    if request.method != "GET":
        raise detail(405, 'Method "%s" not allowed.' % request.method, {"Allow": "GET"})
    address = request.param("redirect")
    if not loopback_redirect(address):
        return page(400, "Sign-in link not valid",
                    "This sign-in link does not come back to an app on this computer.")
    state = request.param("state")
    echoed = [("state", state)] if state is not None else []
    configured_error = service.config.authorize_error
    if configured_error:
        return redirect_to(address, [("error", configured_error)] + echoed)
    challenge = request.param("challenge") or ""
    if not CHALLENGE.match(challenge):
        return redirect_to(address, [("error", "invalid_request")] + echoed)
    with service.store.transaction() as tx:
        user = service.config.sign_in_account(tx)
        if user is None:
            return redirect_to(address, [("error", "access_denied")] + echoed)
        code = secrets.token_urlsafe(32)
        tx.insert("codes", {"code": code, "user_id": user["id"], "challenge": challenge,
                            "redirect": address, "device": request.param("device"),
                            "app": request.param("app"), "created": time.time()})
    return redirect_to(address, [("code", code)] + echoed)


def token(service, request):
    if request.method != "POST":
        raise detail(405, 'Method "%s" not allowed.' % request.method, {"Allow": "POST"})
    try:
        data = request.json()
    except ApiError:
        data = None
    code = data.get("code") if isinstance(data, dict) else None
    verifier = data.get("verifier") if isinstance(data, dict) else None
    if not isinstance(code, str) or not isinstance(verifier, str):
        return Reply.json(400, {"error": "The sign-in request was incomplete. Start again."})
    with service.store.transaction() as tx:
        row = tx.one("SELECT * FROM codes WHERE code = ?", (code,))
        # A code is good for one exchange, right or wrong, so a guessed verifier gets one try.
        tx.execute("DELETE FROM codes WHERE code = ?", (code,))
        if row is None or time.time() - row["created"] > CODE_LIFETIME:
            return Reply.json(400, {"error": "This sign-in has expired. Start again."})
        if not VERIFIER.match(verifier) or not hmac.compare_digest(challenge_of(verifier), row["challenge"]):
            return Reply.json(400, {"error": "The sign-in could not be verified. Start again."})
        issued = new_token()
        tx.insert("tokens", {"token": issued, "user_id": row["user_id"], "device": row["device"],
                             "app": row["app"], "created_at": instant_text(now())})
        user = tx.one("SELECT * FROM users WHERE id = ?", (row["user_id"],))
    return Reply.json(200, {"token": issued, "token_type": "Bearer",
                            "username": user["username"], "name": user["name"]})


def signed_in_user(service, request):
    token_text = request.bearer()
    with service.store.transaction() as tx:
        user = user_for_token(tx, token_text)
    if user is None:
        raise detail(401, "Invalid token." if token_text else "Authentication credentials were not provided.",
                     UNAUTHORISED)
    return user


def whoami(service, request):
    if request.method != "GET":
        raise detail(405, 'Method "%s" not allowed.' % request.method, {"Allow": "GET"})
    user = signed_in_user(service, request)
    return Reply.json(200, {"id": user["id"], "username": user["username"], "name": user["name"],
                            "email": user["email"]})


def destinations(service, request):
    if request.method != "GET":
        raise detail(405, 'Method "%s" not allowed.' % request.method, {"Allow": "GET"})
    signed_in_user(service, request)
    if service.config.destinations_status == 404:
        raise detail(404, "Not found.")
    return Reply.json(200, {"destinations": service.config.destinations})


def sign_out(service, request):
    if request.method != "POST":
        raise detail(405, 'Method "%s" not allowed.' % request.method, {"Allow": "POST"})
    signed_in_user(service, request)
    with service.store.transaction() as tx:
        tx.execute("DELETE FROM tokens WHERE token = ?", (request.bearer(),))
    return Reply.json(200, {"detail": "Signed out."})


ROUTES = {
    "/api/token/": token,
    "/api/whoami/": whoami,
    "/api/destinations/": destinations,
    "/api/sign-out/": sign_out,
}


def route(path):
    if path == "/account/authorize/":
        return authorize
    return ROUTES.get(path)
