"""Type stubs of the compiled module vantrel._vantrel."""

from collections.abc import Sequence
from typing import final

# Bytes arguments: bytes, byte arrays, memory views or any sequence of integers 0-255 (never str).
_BytesLike = bytes | bytearray | memoryview | Sequence[int]

# Workspace (the workspace handle, its methods and the open_* openers) is added with the engine.

@final
class WriteCtx:
    """The context to attribute a write to: an actor and optionally its session."""

    @staticmethod
    def actor(actor: int) -> WriteCtx: ...
    @staticmethod
    def session(actor: int, session: int) -> WriteCtx: ...
    @property
    def actor_id(self) -> int: ...
    @property
    def session_id(self) -> int | None: ...

@final
class WriteOutcome:
    """The answer of a policy-governed edit: written directly, or queued as a suggestion."""

    @property
    def wrote(self) -> bool: ...
    @property
    def suggestion_id(self) -> int | None: ...

@final
class Scope:
    """Confines what a surface can address to one subtree of a workspace."""

    @staticmethod
    def whole() -> Scope: ...
    @staticmethod
    def at(root: str) -> Scope: ...
    def contains(self, path: str | None) -> bool: ...
    def resolve(self, path: str) -> str: ...
    def require(self, path: str | None) -> None: ...
    @property
    def root(self) -> str: ...
    @property
    def is_whole(self) -> bool: ...

@final
class S3Config:
    """Settings of an S3-compatible bucket."""

    def __new__(
        cls,
        bucket: str,
        region: str,
        endpoint: str | None = None,
        allow_http: bool = False,
        access_key_id: str | None = None,
        secret_access_key: str | None = None,
        session_token: str | None = None,
        prefix: str | None = None,
    ) -> S3Config: ...

@final
class GcsConfig:
    """Settings of a Google Cloud Storage bucket."""

    def __new__(
        cls,
        bucket: str,
        service_account_path: str | None = None,
        service_account_key: str | None = None,
        application_credentials: str | None = None,
        prefix: str | None = None,
        allow_http: bool = False,
    ) -> GcsConfig: ...

@final
class CacheConfig:
    """Bounds of the local read cache in front of an object store."""

    def __new__(
        cls, dir: str, max_bytes: int | None = None, min_free_bytes: int | None = None
    ) -> CacheConfig: ...

def fuse_mountable() -> bool: ...
def content_hash(data: _BytesLike) -> str: ...

class VantrelError(Exception): ...
class ConflictError(VantrelError): ...
