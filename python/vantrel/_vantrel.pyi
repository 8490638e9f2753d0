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

class _Suggestion(TypedDict):
    id: int
    actor_id: int
    session_id: int | None
    branch: str | None
    path: str
    base_hash: str | None
    proposed_hash: str | None
    summary: str | None
    kind: Literal["bytes", "crdt", "crdt-tree"]
    status: Literal["pending", "accepted", "rejected", "superseded"]
    created_ts: int
    resolved_ts: int | None
    resolved_by: int | None

class _SuggestionContent(TypedDict):
    base: str
    proposed: str | None

class _Event(TypedDict):
    seq: int
    actor_id: int | None
    session_id: int | None
    kind: str
    path: str
    detail: str | None
    ts: int
    branch: str | None

class _Presence(TypedDict):
    session_id: int
    actor_id: int
    display_name: str
    kind: Literal["human", "agent", "system"]
    path: str | None
    last_seen: int

class _LiveDoc(TypedDict):
    path: str
    session_id: int | None
    actor_id: int
    content_hash: str | None
    since: int
    checkpointed_at: int | None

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
    # Review queue: suggestions, their texts and diffs, review and write-policy routing.
    def suggest(
        self, ctx: WriteCtx, path: str, data: _BytesLike, summary: str | None = None
    ) -> Future[int]: ...
    def suggest_delete(self, ctx: WriteCtx, path: str, summary: str | None = None) -> Future[int]: ...
    def get_suggestion(self, id: int) -> Future[_Suggestion | None]: ...
    def get_suggestion_as(self, ctx: WriteCtx, id: int) -> Future[_Suggestion | None]: ...
    def list_suggestions(
        self, status: str | None = None, path: str | None = None
    ) -> Future[list[_Suggestion]]: ...
    def list_suggestions_as(
        self, ctx: WriteCtx, status: str | None = None, path: str | None = None
    ) -> Future[list[_Suggestion]]: ...
    def suggestion_diff(self, id: int) -> Future[str]: ...
    def suggestion_diff_as(self, ctx: WriteCtx, id: int) -> Future[str]: ...
    def suggestion_content(self, id: int) -> Future[_SuggestionContent]: ...
    def reject_suggestion(self, id: int, approver: WriteCtx) -> Future[None]: ...
    def supersede_stale_suggestions(self, path: str) -> Future[int]: ...
    # Change feed, presence and live co-editing markers.
    def record_event(
        self,
        kind: str,
        path: str,
        actor_id: int | None = None,
        session_id: int | None = None,
        detail: str | None = None,
        branch: str | None = None,
    ) -> Future[int]: ...
    def watch(self, after_seq: int = 0) -> Future[list[_Event]]: ...
    def touch(self, actor_id: int, session_id: int, path: str | None = None) -> Future[None]: ...
    def presence(self, window_secs: int = 60) -> Future[list[_Presence]]: ...
    def presence_as(self, ctx: WriteCtx, window_secs: int) -> Future[list[_Presence]]: ...
    def reap_presence(self, grace_secs: int) -> Future[int]: ...
    def live_doc(self, path: str) -> Future[_LiveDoc | None]: ...
    def live_doc_as(self, ctx: WriteCtx, path: str) -> Future[_LiveDoc | None]: ...
    def live_paths(self) -> Future[list[_LiveDoc]]: ...
    def live_paths_as(self, ctx: WriteCtx) -> Future[list[_LiveDoc]]: ...
    def read_live(self, path: str) -> Future[tuple[bytes, _LiveDoc | None]]: ...
    def end_coedit(self, path: str) -> Future[None]: ...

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

class _TreeRun(TypedDict):
    text: str
    node: str | None
    actor: int
    session: int

@final
class CoeditTreeDoc:
    """A live co-editing document shaped as an XML tree under one root name."""

    def __new__(cls, root: str | None = None) -> CoeditTreeDoc: ...
    def append_text(self, ctx: WriteCtx, tag: str, text: str) -> Future[str]: ...
    def handle_sync(self, ctx: WriteCtx, data: _BytesLike) -> Future[CoeditSyncReply]: ...
    def apply_relayed(self, frame: _BytesLike) -> Future[None]: ...
    def runs(self) -> Future[list[_TreeRun]]: ...
    def authors(self) -> Future[dict[str, tuple[int, int]]]: ...
    def plain_text(self) -> Future[str]: ...
    def is_empty(self) -> Future[bool]: ...
    def resumed(self) -> Future[bool]: ...
    def sync_start(self) -> Future[bytes]: ...
    def state_update(self) -> Future[bytes]: ...
    def state_vector(self) -> Future[bytes]: ...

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
