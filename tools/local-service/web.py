"""Request and reply values shared by every part of the local service.

Handlers never touch the socket: they take a Request and return a Reply (or
raise ApiError), so the HTTP front end can log, delay or replace any reply
uniformly.
"""

import email.parser
import email.policy
import email.utils
import json
import re
import urllib.parse

JSON_TYPE = "application/json"


class ApiError(Exception):
    """A refusal that becomes a JSON reply; raising it rolls back the transaction."""

    def __init__(self, status, body, headers=None):
        super().__init__(status, body)
        self.status = status
        self.body = body
        self.headers = headers or {}

    def reply(self):
        return Reply.json(self.status, self.body, self.headers)


def detail(status, text, headers=None):
    return ApiError(status, {"detail": text}, headers)


def field_errors(errors):
    """A 400 carrying {field: [messages]}, the shape the page joins into one text."""
    return ApiError(400, errors)


class Reply:
    """One reply. `body` is bytes, or an iterable of byte chunks when `stream` is set."""

    def __init__(self, status, body=b"", headers=None, stream=False, chunked=False, length=None):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.stream = stream
        self.chunked = chunked
        self.length = length

    @classmethod
    def json(cls, status, value, headers=None):
        merged = {"Content-Type": JSON_TYPE}
        merged.update(headers or {})
        return cls(status, json_bytes(value), merged)

    @classmethod
    def empty(cls, status, headers=None):
        return cls(status, b"", headers)


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Request:
    def __init__(self, method, target, headers, body, origin):
        self.method = method
        self.target = target
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query_string = split.query
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.headers = headers  # email.message.Message: case-insensitive lookups
        self.body = body
        self.origin = origin

    def param(self, name):
        values = self.query.get(name)
        return values[-1] if values else None

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer":
            return None
        token = token.strip()
        return token or None

    def json(self):
        """The body as JSON; an empty body reads as an empty object, as a form-less POST does."""
        if not self.body:
            return {}
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise detail(400, "JSON parse error - %s" % error) from None

    def json_object(self):
        value = self.json()
        if not isinstance(value, dict):
            raise field_errors({"non_field_errors": [
                "Invalid data. Expected a dictionary, but got %s." % type(value).__name__]})
        return value


class FormPart:
    def __init__(self, name, filename, content_type, data):
        self.name = name
        self.filename = filename
        self.content_type = content_type
        self.data = data


def multipart_parts(content_type, body):
    """Splits a multipart/form-data body (RFC 7578) into FormParts.

    Parsed by hand rather than through the email package, which may rewrite line
    ends inside binary parts; the bytes of a part come back exactly as sent.
    """
    header = email.parser.HeaderParser(policy=email.policy.compat32).parsestr(
        "Content-Type: %s\r\n\r\n" % content_type)
    if header.get_content_type() != "multipart/form-data":
        raise detail(415, 'Unsupported media type "%s" in request.' % content_type.split(";")[0])
    boundary = header.get_param("boundary")
    if not boundary:
        raise detail(400, "Multipart form parse error - Invalid boundary in multipart: None")
    delimiter = b"--" + boundary.encode("latin-1")
    start = body.find(delimiter)
    if start != 0 and start != -1:
        # A preamble must end with CRLF right before the first delimiter.
        start = body.find(b"\r\n" + delimiter)
        start = -1 if start == -1 else start + 2
    if start == -1:
        raise detail(400, "Multipart form parse error - no opening boundary")
    position = start + len(delimiter)
    parts = []
    while True:
        if body[position:position + 2] == b"--":
            return parts
        if body[position:position + 2] != b"\r\n":
            raise detail(400, "Multipart form parse error - malformed boundary line")
        position += 2
        end = body.find(b"\r\n" + delimiter, position)
        if end == -1:
            raise detail(400, "Multipart form parse error - unterminated part")
        raw = body[position:end]
        split = raw.find(b"\r\n\r\n")
        if split == -1:
            raise detail(400, "Multipart form parse error - part without headers")
        head, data = raw[:split], raw[split + 4:]
        headers = email.parser.HeaderParser(policy=email.policy.compat32).parsestr(
            head.decode("utf-8", "replace") + "\r\n\r\n")
        name = headers.get_param("name", header="content-disposition")
        filename = headers.get_filename()
        if isinstance(name, tuple):
            name = email.utils.collapse_rfc2231_value(name)
        parts.append(FormPart(name, filename, headers.get("Content-Type"), data))
        position = end + 2 + len(delimiter)


HOST_PATTERN = re.compile(r"^[A-Za-z0-9.\-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$")


def origin_for(host_header, fallback):
    """The absolute origin that links in replies use, as a framework builds it from Host."""
    if host_header and HOST_PATTERN.match(host_header):
        return "http://" + host_header
    return fallback
