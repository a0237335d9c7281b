"""What the screenshot scripts share: the test support on the import path, and a
run over window sizes and themes, signed in to the local service's demo account."""

import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from local_service import LocalService  # noqa: E402


def each_size_and_theme(sizes, themes, shoot):
    """Seeds the demo account once, then calls shoot(service, token, (width, height), theme)
    for every size of "WxH,WxH" and every theme of "light,dark"."""
    with LocalService() as service:
        status, _, body = service.request("POST", "/__control/seed/demo")
        if status != 200:
            raise SystemExit("seeding the demo account failed: %s %s" % (status, body))
        token = json.loads(body)["token"]
        for size in [tuple(int(n) for n in s.split("x")) for s in sizes.split(",")]:
            for theme in themes.split(","):
                shoot(service, token, size, theme)
