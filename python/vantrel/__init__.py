"""vantrel: a shared workspace filesystem for humans and software agents."""

from ._vantrel import *  # noqa: F401,F403
