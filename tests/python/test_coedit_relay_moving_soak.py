"""A long run of the moving sessions of test_coedit_relay_interleaved: clients moving between two
workers (deleting their own letters and undoing, or deleting anywhere), and Mallory forging text
under a moving typist's client id. Off unless VANTREL_MOVING_SOAK is set, to "first:count" seeds
(e.g. "1000:300"); VANTREL_MOVING_SOAK_KINDS picks the sessions (undo, anywhere, forger; all by
default), VANTREL_MOVING_SOAK_STEPS the steps of the undo sessions (150),
VANTREL_MOVING_SOAK_LIMIT the seconds a session may take (120), and
VANTREL_MOVING_SOAK_OUT a file that gets one JSON line per session: its seed, the characters
blamed on anyone but their typist (for the forger: each "m" not hers), and the frames and bytes the
workers relayed to each other. Every session is reported before the test fails."""

import asyncio
import json
import os

import pytest

from test_coedit_relay_interleaved import MovingHosts, forging_session, moving_session

SOAK = os.environ.get("VANTREL_MOVING_SOAK")
pytestmark = pytest.mark.skipif(not SOAK, reason="a long run: set VANTREL_MOVING_SOAK=first:count")


class CountedHosts(MovingHosts):
    """Moving hosts that count the frames (and their bytes) the workers relay to each other."""

    frames = 0
    size = 0

    def push(self, link, frame):
        if frame and link[0] == "relay":
            type(self).frames += 1
            type(self).size += len(frame)
        super().push(link, frame)


def kinds():
    return os.environ.get("VANTREL_MOVING_SOAK_KINDS", "undo,anywhere,forger").split(",")


def seeds():
    first, count = (SOAK or "0:0").split(":")
    return range(int(first), int(first) + int(count))


@pytest.mark.parametrize("kind", ["undo", "anywhere", "forger"])
async def test_moving_sessions_keep_their_typists_over_many_seeds(node, tmp_path, kind):
    if kind not in kinds():
        pytest.skip("not asked for in VANTREL_MOVING_SOAK_KINDS")
    steps = int(os.environ.get("VANTREL_MOVING_SOAK_STEPS", "150"))
    out = os.environ.get("VANTREL_MOVING_SOAK_OUT")
    limit = float(os.environ.get("VANTREL_MOVING_SOAK_LIMIT", "120"))
    failed = []
    for seed in seeds():
        CountedHosts.frames = CountedHosts.size = 0
        row = dict(kind=kind, seed=seed)

        async def session():
            if kind == "forger":
                return (await forging_session(node, tmp_path / str(seed), seed, CountedHosts))[1]
            s = await moving_session(node, tmp_path / str(seed), seed,
                                     steps if kind == "undo" else 60, kind == "anywhere",
                                     CountedHosts)
            return await s.misblamed()

        try:
            row["misblamed"] = await asyncio.wait_for(session(), limit)
        except AssertionError as e:
            row["error"] = str(e)[:200]
            if row["error"].startswith("Mallory found no place"):
                row = dict(kind=kind, seed=seed, unforged=True)
        except asyncio.TimeoutError:
            # Frames still going between the workers after `limit` seconds.
            row["error"] = f"still relaying after {limit} s"
        except ValueError as e:
            # A forged update the worker refused: the session ends there, nothing to judge.
            if kind != "forger":
                raise
            row = dict(kind=kind, seed=seed, refused=str(e)[:200])
        row.update(frames=CountedHosts.frames, bytes=CountedHosts.size)
        if out:
            with open(out, "a") as f:
                f.write(json.dumps(row) + "\n")
        if row.get("misblamed") or row.get("error"):
            failed.append(row)
    assert failed == []
