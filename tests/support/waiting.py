"""The one bounded wait every test helper uses: poll a condition, never sleep blindly."""

import time


def wait_for(condition, timeout, what, interval, error, passing=()):
    """Polls `condition` until it gives a true value (returned); raises `error` after `timeout` s.
    An exception of a class in `passing` counts as a false value; the last one is named when the
    wait times out."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = condition()
        except passing as failure:
            value, last = None, failure
        if value:
            return value
        if time.monotonic() >= deadline:
            raise error("timed out after %.1f s waiting for %s%s"
                        % (timeout, what, "" if last is None else " (last: %s)" % last))
        time.sleep(interval)
