"""vantrel: a shared workspace filesystem for humans and software agents.

Everything public lives in the compiled module vantrel._vantrel and is re-exported here.
"""

from vantrel._vantrel import *  # noqa: F401,F403
