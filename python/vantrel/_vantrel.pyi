"""Type stubs of the compiled module vantrel._vantrel."""

from asyncio import Future
from collections.abc import Sequence
from typing import Literal, NoReturn, TypedDict, final

# Bytes arguments: bytes, byte arrays, memory views or any sequence of integers 0-255 (never str).
_BytesLike = bytes | bytearray | memoryview | Sequence[int]

_Kind = Literal["file", "dir", "symlink"]

class _Inode(TypedDict):
    ino: int
    kind: _Kind
    mode: int
    nlink: int
    size: int
    content: str | None
    mtime: int
    ctime: int
    uid: int
    gid: int

class _DirEntry(TypedDict):
    name: str
    ino: int
    kind: _Kind

class _Lock(TypedDict):
    path: str
    owner: str
    acquired_at: int

class _Ready(TypedDict):
    ready: bool
    metadata: str | None
    content: str | None

class _SchemaVersion(TypedDict):
    current: int
    latest: int
    up_to_date: bool

_Migration = TypedDict("_Migration", {"from": int, "to": int, "migrated": bool})

@final
class Workspace:
    """A workspace, opened with a static open_* coroutine and driven with asynchronous methods."""

    # Openers: each resolves to a new Workspace.
    @staticmethod
    def open_local(db_path: str, cas_dir: str) -> Future[Workspace]: ...
    @staticmethod
    def open_object_memory(db_path: str) -> Future[Workspace]: ...

    # Workspace management.
    def workspace(self, name: str) -> Future[Workspace]: ...
    def workspaces(self) -> Future[list[str]]: ...
    def ready(self) -> Future[_Ready]: ...
    def schema_version(self) -> Future[_SchemaVersion]: ...
    def migrate(self) -> Future[_Migration]: ...
    def flush(self) -> Future[None]: ...
    def mount(self, _mountpoint: str) -> NoReturn: ...

    # Files.
    def read(self, path: str) -> Future[bytes]: ...
    def read_range(self, path: str, off: int, len: int) -> Future[bytes]: ...
    def write(self, path: str, data: _BytesLike) -> Future[None]: ...
    def ls(self, path: str) -> Future[list[_DirEntry]]: ...
    def stat(self, path: str) -> Future[_Inode]: ...

    # Host files, tree changes, links, modes and owners.
    def write_path(self, path: str, src_path: str) -> Future[None]: ...
    def read_to_path(self, path: str, dest_path: str) -> Future[int]: ...
    def mkdir_p(self, path: str) -> Future[None]: ...
    def remove(self, path: str) -> Future[None]: ...
    def rename(self, from_: str, to: str) -> Future[None]: ...
    def symlink(self, target: str, linkpath: str) -> Future[None]: ...
    def readlink(self, path: str) -> Future[str]: ...
    def link(self, existing_path: str, new_path: str) -> Future[_Inode]: ...
    def chmod(self, path: str, mode: int) -> Future[_Inode]: ...
    def chown(self, path: str, uid: int | None = None, gid: int | None = None) -> Future[_Inode]: ...

    # Extended attributes.
    def getxattr(self, path: str, name: str) -> Future[bytes | None]: ...
    def setxattr(self, path: str, name: str, value: _BytesLike) -> Future[None]: ...
    def listxattr(self, path: str) -> Future[list[str]]: ...
    def removexattr(self, path: str, name: str) -> Future[bool]: ...

    # Advisory path locks.
    def lock(self, path: str, owner: str) -> Future[bool]: ...
    def unlock(self, path: str, owner: str) -> Future[bool]: ...
    def locks(self) -> Future[list[_Lock]]: ...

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
