"""The one bounded wait every test helper uses: poll a condition, never sleep blindly."""

import time


def wait_for(condition, timeout, what, interval, error):
    """Polls `condition` until it gives a true value (returned); raises `error` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise error("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)
