"""Type stubs of the compiled module vantrel._vantrel."""

from asyncio import Future
from collections.abc import Awaitable, Sequence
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

class _Usage(TypedDict):
    inodes: int
    bytes: int

class _Quota(TypedDict):
    bytes: int | None
    inodes: int | None

class _FsStat(TypedDict):
    block_size: int
    total_blocks: int
    free_blocks: int
    total_inodes: int
    free_inodes: int

class _TrashEntry(TypedDict):
    id: int
    path: str
    kind: _Kind
    mode: int
    size: int
    content: str | None
    symlink_target: str | None
    uid: int
    gid: int
    actor_id: int | None
    session_id: int | None
    deleted_at: int

class _Actor(TypedDict):
    id: int
    kind: Literal["human", "agent", "system"]
    display_name: str
    auth_subject: str | None
    agent_model: str | None
    agent_vendor: str | None
    controller_actor_id: int | None
    created_at: int

class _Blame(TypedDict):
    byte_start: int
    byte_end: int
    line_start: int
    line_end: int
    session: int | None
    actor: _Actor

class _Passage(TypedDict):
    path: str
    byte_start: int
    byte_end: int
    hash: str
    text: str | None
    blame: list[_Blame]

class _BenchOpts(TypedDict):
    dir: str
    files: int
    file_size: int
    seed: int
    keep: bool
    force: bool

class _Tunable(TypedDict):
    var: str
    value: int | None

class _BenchStage(TypedDict):
    ops: int
    bytes: int
    elapsed_secs: float
    bytes_per_sec: float
    mean_secs: float
    p50_secs: float
    p95_secs: float
    max_secs: float

class _BenchReport(TypedDict):
    opts: _BenchOpts
    total_bytes: int
    chunker: tuple[int, int, int]
    upload_concurrency: _Tunable
    fetch_concurrency: _Tunable
    chunks: int
    distinct_chunks: int
    write: _BenchStage
    read: _BenchStage
    reread: _BenchStage
    kept: bool

class _Residency(TypedDict):
    present: int
    present_bytes: int
    missing: int
    missing_sample: list[str]

class _FileLayout(TypedDict):
    size: int
    manifest: str | None
    chunks: int
    distinct_chunks: int
    distinct_bytes: int
    smallest: int | None
    largest: int | None
    median: int | None
    mean: int | None
    self_dedup: float
    histogram: list[tuple[int, int]]
    residency: _Residency | None
    chunker: tuple[int, int, int]

class _CommitInfo(TypedDict):
    hash: str
    author: str
    message: str
    timestamp: int
    parents: list[str]

class _DiffEntry(TypedDict):
    path: str
    status: Literal["added", "modified", "deleted"]

class _Branch(TypedDict):
    name: str
    hash: str

class _Conflict(TypedDict):
    path: str
    kind: str

class _MergeOutcome(TypedDict):
    outcome: Literal["already_up_to_date", "fast_forward", "merged", "conflicts"]
    commit: str | None
    conflicts: list[_Conflict]

@final
class Workspace:
    """A workspace, opened with a static open_* coroutine and driven with asynchronous methods."""

    # Openers: each resolves to a new Workspace.
    @staticmethod
    def open_local(db_path: str, cas_dir: str) -> Future[Workspace]: ...
    @staticmethod
    def open_local_packed(db_path: str, data_dir: str, index_dir: str) -> Future[Workspace]: ...
    @staticmethod
    def open_local_encrypted(db_path: str, cas_dir: str, passphrase: str) -> Future[Workspace]: ...
    @staticmethod
    def open_object_memory(db_path: str) -> Future[Workspace]: ...
    @staticmethod
    def open_s3(db_path: str, cfg: S3Config) -> Future[Workspace]: ...
    @staticmethod
    def open_s3_packed(db_path: str, cfg: S3Config, index_dir: str) -> Future[Workspace]: ...
    @staticmethod
    def open_s3_cached(db_path: str, cfg: S3Config, cache: CacheConfig) -> Future[Workspace]: ...
    @staticmethod
    def open_s3_encrypted(db_path: str, cfg: S3Config, passphrase: str) -> Future[Workspace]: ...
    @staticmethod
    def open_gcs(db_path: str, cfg: GcsConfig) -> Future[Workspace]: ...
    @staticmethod
    def open_gcs_packed(db_path: str, cfg: GcsConfig, index_dir: str) -> Future[Workspace]: ...
    @staticmethod
    def open_gcs_cached(db_path: str, cfg: GcsConfig, cache: CacheConfig) -> Future[Workspace]: ...
    @staticmethod
    def open_gcs_encrypted(db_path: str, cfg: GcsConfig, passphrase: str) -> Future[Workspace]: ...

    # Workspace management.
    def workspace(self, name: str) -> Future[Workspace]: ...
    def workspaces(self) -> Future[list[str]]: ...
    def ready(self) -> Future[_Ready]: ...
    def schema_version(self) -> Future[_SchemaVersion]: ...
    def migrate(self) -> Future[_Migration]: ...
    def flush(self) -> Future[None]: ...
    def mount(self, _mountpoint: str) -> NoReturn: ...

    # NFS server (Unix).
    def serve_nfs(self, addr: str, shutdown: Awaitable[object] | None = None) -> Future[None]: ...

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
    # Usage, limits and filesystem statistics.
    def usage(self) -> Future[_Usage]: ...
    def du(self, path: str) -> Future[_Usage]: ...
    def quota(self) -> Future[_Quota]: ...
    def set_quota(self, bytes: int | None = None, inodes: int | None = None) -> Future[None]: ...
    def statfs(self) -> Future[_FsStat]: ...

    # Trash.
    def trash_retention(self) -> Future[int | None]: ...
    def set_trash_retention(self, secs: int | None) -> Future[None]: ...
    def list_trash(self) -> Future[list[_TrashEntry]]: ...
    def purge_trash(self, id: int) -> Future[bool]: ...
    def empty_trash(self) -> Future[int]: ...
    def remove_trashing(self, path: str) -> Future[None]: ...

    # Passages, benchmark and file layout.
    def passages(
        self,
        root: str | None = None,
        exts: Sequence[str] | None = None,
        segmentation: str | None = None,
        size: int = 1024,
        overlap: int = 0,
        with_text: bool = True,
        with_blame: bool = True,
        max_file_bytes: int = 0,
    ) -> Future[list[_Passage]]: ...
    def bench(
        self,
        dir: str | None = None,
        files: int | None = None,
        file_size: int | None = None,
        seed: int | None = None,
        keep: bool = False,
        force: bool = False,
    ) -> Future[_BenchReport]: ...
    def file_layout(self, path: str, probe: bool = False) -> Future[_FileLayout]: ...

    # Actors, sessions, write policies and the attribution requirement.
    def create_human(self, name: str, auth_subject: str | None = None) -> Future[int]: ...
    def create_agent(self, name: str, model: str, controller: int | None = None) -> Future[int]: ...
    def find_or_create_human(self, auth_subject: str, display_name: str) -> Future[int]: ...
    def find_or_create_agent(
        self, auth_subject: str, display_name: str, model: str, controller: int | None = None
    ) -> Future[int]: ...
    def actor(self, id: int) -> Future[_Actor | None]: ...
    def actor_by_subject(self, subject: str) -> Future[_Actor | None]: ...
    def list_actors(self) -> Future[list[_Actor]]: ...
    def create_session(self, actor_id: int, client: str | None = None) -> Future[int]: ...
    def set_write_policy(self, actor_id: int, policy: str) -> Future[None]: ...
    def set_write_policy_as(self, ctx: WriteCtx, actor_id: int, policy: str) -> Future[None]: ...
    def ensure_may_write(self, ctx: WriteCtx, op: str) -> Future[None]: ...
    def require_attribution(self) -> Future[bool]: ...
    def set_require_attribution(self, required: bool) -> Future[None]: ...
    def ensure_attributed(self, op: str) -> Future[None]: ...

    # Access-control switches and checks.
    def acl_default_deny(self) -> Future[bool]: ...
    def set_acl_default_deny(self, deny: bool) -> Future[None]: ...
    def acl_enforce_reads(self) -> Future[bool]: ...
    def set_acl_enforce_reads(self, on: bool) -> Future[None]: ...
    def set_acl_default_deny_as(self, ctx: WriteCtx, deny: bool) -> Future[None]: ...
    def set_acl_enforce_reads_as(self, ctx: WriteCtx, on: bool) -> Future[None]: ...
    def ensure_may_read_at(self, ctx: WriteCtx, op: str, path: str) -> Future[None]: ...
    def ensure_may_write_at(self, ctx: WriteCtx, op: str, path: str) -> Future[None]: ...
    def ensure_may_write_workspace(self, ctx: WriteCtx, op: str) -> Future[None]: ...

    # Versioning.
    def commit(self, author: str, message: str) -> Future[str]: ...
    def commit_as(self, ctx: WriteCtx, author: str, message: str) -> Future[str]: ...
    def log(self) -> Future[list[_CommitInfo]]: ...
    def status(self) -> Future[list[_DiffEntry]]: ...
    def diff(self, from_: str, to: str) -> Future[list[_DiffEntry]]: ...
    def diff_as(self, ctx: WriteCtx, from_: str, to: str) -> Future[list[_DiffEntry]]: ...
    def diff_file(self, from_: str, to: str, path: str) -> Future[str]: ...
    def diff_file_as(self, ctx: WriteCtx, from_: str, to: str, path: str) -> Future[str]: ...
    def create_branch(self, name: str) -> Future[None]: ...
    def create_branch_as(self, ctx: WriteCtx, name: str) -> Future[None]: ...
    def checkout(self, name: str) -> Future[None]: ...
    def checkout_as(self, ctx: WriteCtx, branch: str) -> Future[None]: ...
    def branches(self) -> Future[list[_Branch]]: ...
    def current_branch(self) -> Future[str | None]: ...
    def merge(self, theirs: str, author: str, message: str) -> Future[_MergeOutcome]: ...
    def merge_branch(
        self, branch: str, author: str, message: str | None = None
    ) -> Future[_MergeOutcome]: ...
    def conflicts(self) -> Future[list[_Conflict]]: ...
    def versioning_mode(self) -> Future[Literal["off", "native", "git"]]: ...
    def set_versioning_mode(self, mode: Literal["off", "native", "git"]) -> Future[None]: ...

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

@final
class CoeditDoc:
    """A live co-editing document of one text file; positions are UTF-8 byte offsets."""

    def __new__(cls) -> CoeditDoc: ...
    def text(self) -> Future[str]: ...
    def insert(self, ctx: WriteCtx, index: int, chunk: str) -> Future[None]: ...
    def remove(self, index: int, length: int) -> Future[None]: ...
    def sync_start(self) -> Future[bytes]: ...
    def handle_sync(self, ctx: WriteCtx, data: _BytesLike) -> Future[CoeditSyncReply]: ...
    def state_update(self) -> Future[bytes]: ...
    def state_vector(self) -> Future[bytes]: ...
    def apply_relayed(self, frame: _BytesLike) -> Future[None]: ...

@final
class CoeditSyncReply:
    """What one y-sync payload produced: reply, broadcast and whether the content changed."""

    @property
    def reply(self) -> bytes: ...
    @property
    def broadcast(self) -> bytes: ...
    @property
    def content_changed(self) -> bool: ...

def fuse_mountable() -> bool: ...
def content_hash(data: _BytesLike) -> str: ...

class VantrelError(Exception): ...
class ConflictError(VantrelError): ...
