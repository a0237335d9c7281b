"""The desktop's AT-SPI agent (tests/support/atspi_agent.py) with one more request,
{"op": "extents", "ref"}: where the node is drawn on the screen, as [x, y, width, height].

Pointer gestures (a drag onto a calendar column) need screen positions, which the shared agent
does not give; everything else is the shared agent's own code.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

import atspi_agent  # noqa: E402
import pyatspi  # noqa: E402


class PlacingAgent(atspi_agent.Agent):
    def handle(self, request):
        if request.get("op") == "extents":
            box = self.node(request["ref"]).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return [int(value) for value in box]
        return super().handle(request)


if __name__ == "__main__":
    # The shared request loop makes its agent from the module's `Agent`.
    atspi_agent.Agent = PlacingAgent
    atspi_agent.main()
