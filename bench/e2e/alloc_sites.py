"""The call sites of heap allocations, from the stack table that alloc_count.so keeps when
ALLOC_COUNT_TRACE=N is set (one allocation in about N recorded with its return addresses; see
bench/alloc_count.cpp for the layout). relay_e2e.py takes a snapshot before and after each run
and reports the difference per run kind; symbols come from the process's /proc/PID/maps and the
symbol tables of its files (nm), so a build without debug information is enough.
"""
import bisect
import os
import struct
import subprocess

COUNT_BYTES = 1024 * 64
HEADER_WORDS = 8
DEPTH = 30
ROW_WORDS = 2 + DEPTH
MAGIC = 0x31656361727463

# Frames that are the allocator itself, not its caller.
ALLOCATOR_FRAMES = ("malloc", "calloc", "realloc", "memalign", "aligned_alloc", "posix_memalign",
                    "operator new", "__libc_", "__gnu_cxx::new_allocator", "std::__new_allocator")


def counts(data):
    """The sum of the per-thread allocation counts (one per 64-byte slot) of a counter file."""
    data = data[:COUNT_BYTES]
    return sum(struct.unpack_from("<Q", data, at)[0] for at in range(0, len(data) - 7, 64))


def snapshot(data):
    """{(requested bytes, stack as a tuple of return addresses): samples} and the sampling
    interval, from a counter file's bytes; ({}, 0) when it holds no stack table."""
    table = data[COUNT_BYTES:]
    if len(table) < HEADER_WORDS * 8:
        return {}, 0
    magic, every, rows = struct.unpack_from("<QQQ", table, 0)
    if magic != MAGIC:
        return {}, 0
    stacks = {}
    row_bytes = ROW_WORDS * 8
    base = HEADER_WORDS * 8
    for r in range(rows):
        at = base + r * row_bytes
        samples, shape = struct.unpack_from("<QQ", table, at)
        depth, size = shape & 0xFF, shape >> 8
        if samples == 0 or depth == 0 or depth > DEPTH:
            continue
        key = (size, struct.unpack_from(f"<{depth}Q", table, at + 16))
        stacks[key] = stacks.get(key, 0) + samples
    return stacks, every


def difference(after, before):
    return {k: v - before.get(k, 0) for k, v in after.items() if v > before.get(k, 0)}


def add_into(total, part):
    for k, v in part.items():
        total[k] = total.get(k, 0) + v


class Symbols:
    """Return addresses of one live process to 'function (module)' by its maps and nm."""

    def __init__(self, pid):
        self.maps = []  # (start, end, path)
        self.bases = {}
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                parts = line.split(None, 5)
                if len(parts) < 6 or not parts[5].strip().startswith("/"):
                    continue
                start, end = (int(x, 16) for x in parts[0].split("-"))
                path = parts[5].strip()
                self.maps.append((start, end, path))
                self.bases[path] = min(self.bases.get(path, start), start)
        self.maps.sort()
        self.starts = [m[0] for m in self.maps]
        self.tables = {}

    def _table(self, path):
        if path not in self.tables:
            addresses, names = [], []
            for dynamic in ([], ["-D"]):
                try:
                    out = subprocess.run(["nm", "-n", "-C", "--defined-only", *dynamic, path], capture_output=True,
                                         text=True, timeout=120).stdout
                except (OSError, subprocess.TimeoutExpired):
                    out = ""
                for line in out.splitlines():
                    parts = line.split(" ", 2)
                    if len(parts) == 3 and parts[1] in "tTwWi" and parts[0]:
                        addresses.append(int(parts[0], 16))
                        names.append(parts[2])
                if addresses:
                    break
            order = sorted(range(len(addresses)), key=addresses.__getitem__)
            executable = False
            try:
                with open(path, "rb") as f:
                    executable = struct.unpack_from("<H", f.read(18), 16)[0] == 2  # ET_EXEC
            except OSError:
                pass
            self.tables[path] = ([addresses[i] for i in order], [names[i] for i in order], executable)
        return self.tables[path]

    def name(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        if i < 0 or address >= self.maps[i][1]:
            return f"0x{address:x}"
        path = self.maps[i][2]
        addresses, names, executable = self._table(path)
        vma = address - 1 if executable else address - 1 - self.bases[path]
        j = bisect.bisect_right(addresses, vma) - 1
        module = os.path.basename(path)
        return f"{names[j]} ({module})" if j >= 0 else f"{module}+0x{vma:x}"


def shorten(name, limit=110):
    """A symbol without its template arguments and parameter lists beyond `limit` characters."""
    out, depth = [], 0
    for c in name:
        if c == "<":
            if depth == 0:
                out.append("<>")
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
    text = "".join(out)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def report(stacks, every, chunks, symbols, limit=14, frames=8):
    """Lines naming the `limit` stacks with the most samples, each as estimated allocations per
    chunk and its first `frames` callers above the allocator."""
    total = sum(stacks.values())
    if total == 0 or chunks <= 0:
        return ["  no allocation sampled"]
    merged = {}
    sizes = {}
    for (size, stack), samples in stacks.items():
        names = [shorten(symbols.name(a)) for a in stack]
        names = [n for n in names if not n.endswith("(alloc_count.so)")]
        while len(names) > 1 and names[0].startswith(ALLOCATOR_FRAMES):
            names.pop(0)
        key = tuple(names[:frames])
        merged[key] = merged.get(key, 0) + samples
        sizes.setdefault(key, {})
        sizes[key][size] = sizes[key].get(size, 0) + samples
    lines = [f"  {total} samples, one in ~{every} allocations: ~{total * every / chunks:.2f} allocations per chunk"]
    for key, samples in sorted(merged.items(), key=lambda kv: -kv[1])[:limit]:
        common = sorted(sizes[key].items(), key=lambda kv: -kv[1])[:4]
        shown = ", ".join(f"{size} B" for size, _ in common) + (", ..." if len(sizes[key]) > 4 else "")
        lines.append(f"  {samples * every / chunks:6.2f}/chunk {100.0 * samples / total:5.1f} %  ({shown}) " + key[0])
        lines.extend(f"{'':>27}< {n}" for n in key[1:])
    return lines
