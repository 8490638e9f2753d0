"""Branch switches and full checkouts, each measured side by side with git on the same tree.

    python3 bench/versioning_bench.py [--files N,N,...] [--per-dir D] [--rounds R]

For each N (default 1000,10000,100000) one tree of N small files, D (default 100) to a directory,
is written twice: into a local workspace (SQLite metadata, local content store) and into a git
repository on the host. Both get three branches: "empty" (no files), "main" (the tree) and
"other" (main with one file changed). With everything warm, each comparison runs its two sides
in turn (A B A B ...) for R rounds and prints the medians and the median of the paired ratios:

  switch-N  checkout between main and other     vs  git checkout (a process each time)
  full-N    checkout of main from empty         vs  git worktree add of main (a new tree)

and, on the workspace alone, what checking an actor's grants adds to the switch:

  checked-N checkout_as between main and other  vs  checkout between them
            (the actor may write at "/" but only read the first directory, which neither
            switch changes: each attempt's plan is judged against those grants)

Run it with the module on the path: PYTHONPATH=build/python:python python3 bench/versioning_bench.py
"""

import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from vantrel import Workspace, WriteCtx

GIT_ENV = {
    **os.environ,
    "GIT_AUTHOR_NAME": "bench",
    "GIT_AUTHOR_EMAIL": "bench@example.invalid",
    "GIT_COMMITTER_NAME": "bench",
    "GIT_COMMITTER_EMAIL": "bench@example.invalid",
    "GIT_CONFIG_GLOBAL": "/dev/null",
    "GIT_CONFIG_NOSYSTEM": "1",
}


def median(xs):
    return statistics.median(xs)


class Pairs:
    """Paired timings of two sides: the ratio is taken round by round."""

    def __init__(self, name, a_label, b_label):
        self.name, self.a_label, self.b_label = name, a_label, b_label
        self.a, self.b = [], []

    def add(self, a, b):
        self.a.append(a)
        self.b.append(b)

    def show(self):
        ratio = median([x / y for x, y in zip(self.a, self.b)])
        print(
            f"{self.name:13s} A {self.a_label}: {median(self.a) * 1e3:9.2f} ms   "
            f"B {self.b_label}: {median(self.b) * 1e3:9.2f} ms   A/B {ratio:6.2f}",
            flush=True,
        )


def layout(n, per_dir):
    """The paths of n files, per_dir to a directory, and the body of each."""
    return [(f"/d{i // per_dir:05d}/f{i % per_dir:04d}", f"file {i}\n".encode()) for i in range(n)]


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, env=GIT_ENV,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def git_repo(root, files, changed):
    repo = os.path.join(root, "repo")
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    git(repo, "commit", "-q", "--allow-empty", "-m", "empty")
    git(repo, "branch", "empty")
    for path, body in files:
        host = repo + path
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(body)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "main")
    git(repo, "checkout", "-q", "-b", "other")
    with open(repo + changed, "wb") as f:
        f.write(b"changed\n")
    git(repo, "commit", "-q", "-am", "other")
    git(repo, "checkout", "-q", "main")
    return repo


async def workspace(root, files, changed):
    ws = await Workspace.open_local(os.path.join(root, "meta.db"), os.path.join(root, "cas"))
    await ws.commit("bench", "empty")
    await ws.create_branch("empty")
    for d in sorted({p.rsplit("/", 1)[0] for p, _ in files}):
        await ws.mkdir_p(d)
    window = 256
    for i in range(0, len(files), window):
        await asyncio.gather(*(ws.write(p, b) for p, b in files[i:i + window]))
    await ws.commit("bench", "main")
    await ws.create_branch("other")
    await ws.checkout("other")
    await ws.write(changed, b"changed\n")
    await ws.commit("bench", "other")
    await ws.checkout("main")
    return ws


async def timed(coro):
    t = time.perf_counter()
    await coro
    return time.perf_counter() - t


def timed_git(repo, *args):
    t = time.perf_counter()
    git(repo, *args)
    return time.perf_counter() - t


async def bench_size(n, per_dir, rounds, base):
    root = tempfile.mkdtemp(prefix=f"versioning-{n}-", dir=base)
    try:
        files = layout(n, per_dir)
        changed = files[len(files) // 2][0]
        repo = git_repo(os.path.join(root, "git"), files, changed)
        ws = await workspace(os.path.join(root, "ws"), files, changed)

        switch = Pairs(f"switch-{n}", "checkout", "git checkout")
        branches = ["other", "main"]
        for r in range(rounds):
            to = branches[r % 2]
            a = await timed(ws.checkout(to))
            b = timed_git(repo, "checkout", "-q", to)
            switch.add(a, b)
        switch.show()
        await ws.checkout("main")

        agent = await ws.create_human("bench agent")
        await ws.grant(agent, "/", ["read", "write", "propose"])
        await ws.grant(agent, files[0][0].rsplit("/", 1)[0], ["read"])
        ctx = WriteCtx.actor(agent)
        checked = Pairs(f"checked-{n}", "checkout_as", "checkout")
        for r in range(rounds):
            to = branches[r % 2]
            a = await timed(ws.checkout_as(ctx, to))
            back = branches[(r + 1) % 2]
            b = await timed(ws.checkout(back))
            checked.add(a, b)
        checked.show()
        await ws.checkout("main")

        full = Pairs(f"full-{n}", "checkout", "git worktree add")
        for r in range(max(1, rounds // 2)):
            await ws.checkout("empty")
            a = await timed(ws.checkout("main"))
            tree = os.path.join(root, f"wt{r}")
            b = timed_git(repo, "worktree", "add", "-q", "--detach", tree, "main")
            full.add(a, b)
            git(repo, "worktree", "remove", "--force", tree)
        full.show()
    finally:
        shutil.rmtree(root, ignore_errors=True)


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", default="1000,10000,100000",
                    help="comma-separated tree sizes (default 1000,10000,100000)")
    ap.add_argument("--per-dir", type=int, default=100, help="files per directory (default 100)")
    ap.add_argument("--rounds", type=int, default=10, help="paired rounds per size (default 10)")
    args = ap.parse_args()
    base = os.environ.get("VANTREL_BENCH_DIR") or None
    if shutil.which("git") is None:
        raise SystemExit("versioning bench: git is needed as the yardstick")
    for n in (int(x) for x in args.files.split(",")):
        await bench_size(n, args.per_dir, args.rounds, base)


if __name__ == "__main__":
    asyncio.run(main())
