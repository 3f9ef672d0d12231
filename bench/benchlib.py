"""Shared pieces of the dump benchmarks: building carddump, timing a command with its peak memory,
and writing card images and card directories with real bytes."""
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20


def build_carddump(x11probe=False):
    """Builds carddump with the "release" preset in build-bench (so that the flags of a benchmark build stay
    out of scripts/run's build) and returns the path of the binary. With `x11probe` the window prober
    (tools/x11probe) is configured too."""
    build = os.path.join(TOP, "build-bench")
    # Extra compiler flags for the benchmark build, e.g. to try another optimisation level.
    flags = os.environ.get("CARDDUMP_BENCH_CXXFLAGS", "")
    configure = ["cmake", "--preset", "release", "-B", build, f"-DCMAKE_CXX_FLAGS={flags}"]
    if x11probe:
        configure.append("-DCARDDUMP_X11PROBE=ON")
    subprocess.run(configure, cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "carddump", "-j4"], cwd=TOP, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "carddump")


def build_x11probe():
    """Builds the window prober (tools/x11probe) beside the benchmark's carddump; returns its path."""
    build_carddump(x11probe=True)
    subprocess.run(["cmake", "--build", os.path.join(TOP, "build-bench"), "--target", "x11probe", "-j4"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(TOP, "build-bench", "x11probe")


def start_xvfb():
    """Starts Xvfb (1600x1000, 24 bits) on a free display; returns (process, display name)."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten",
                             "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            os.close(read)
            proc.kill()
            sys.exit("cannot start Xvfb (scripts/bootstrap installs it)")
        number += chunk
    os.close(read)
    return proc, ":" + number.decode().strip()


def run_measured(argv, stdout=subprocess.DEVNULL):
    """Runs argv under /usr/bin/time; returns (wall seconds, peak resident memory in bytes)."""
    wall, _, peak = run_timed(argv, stdout)
    return wall, peak


def run_timed(argv, stdout=subprocess.DEVNULL):
    """Runs argv under /usr/bin/time; returns (wall seconds, CPU seconds (user + system), peak resident
    memory in bytes). The CPU time is disturbed less than the wall time by other work on the machine. The
    peak is taken by time(1), whose child starts small: a child forked from this interpreter would report
    the interpreter's memory as its own peak."""
    with tempfile.NamedTemporaryFile("r") as out:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", out.name] + argv, stdout=stdout,
                              stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        err = proc.stderr.decode(errors="replace")
        if proc.returncode != 0 or "leaked handle" in err:
            sys.exit(f"{argv[0]} failed with status {proc.returncode}:\n{err}")
        peak_kib, user, system = out.read().split()[-3:]
    return wall, float(user) + float(system), int(peak_kib) * 1024


def scratch_dir():
    """A temporary directory on the disk of the work tree (not a RAM file system)."""
    base = os.path.join(TOP, "build-bench", "scratch")
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix="bench-", dir=base)


def noise(n, seed):
    """n deterministic bytes that do not repeat within a block."""
    import random
    return random.Random(seed).randbytes(n)


def _hfs0(entries):
    """A flat partition header for (name, offset, size) entries, without hashes."""
    strings = b""
    offsets = []
    for name, _, _ in entries:
        offsets.append(len(strings))
        strings += name.encode() + b"\0"
    while (0x10 + 0x40 * len(entries) + len(strings)) % 0x200:
        strings += b"\0"
    out = b"HFS0" + struct.pack("<III", len(entries), len(strings), 0)
    for (_, off, size), name_off in zip(entries, offsets):
        out += struct.pack("<QQII", off, size, name_off, 0) + bytes(8) + bytes(0x20)
    return out + strings


def write_image(path, size, secure_start=16 * MIB):
    """Writes a card image of `size` bytes (rounded up to a media unit): header, certificate, empty update
    and normal partitions, the secure partition at `secure_start` (a multiple of 0x200 from 64 KiB on) with
    one file filling the rest. Real bytes throughout, so nothing is sparse."""
    size = (size + 0x1FF) & ~0x1FF
    empty = _hfs0([])
    root_entries = [("update", 0, len(empty)), ("normal", len(empty), len(empty))]
    root_probe = _hfs0(root_entries + [("secure", 0, 0)])
    root_data = 0xF000 + len(root_probe)
    secure_hdr = _hfs0([("game.nca", 0, 0)])
    game_size = size - secure_start - len(secure_hdr)
    secure_hdr = _hfs0([("game.nca", 0, game_size)])
    root = _hfs0(root_entries + [("secure", secure_start - root_data, size - secure_start)])
    head = bytearray(b"\xff" * secure_start)
    head[0:0x100] = noise(0x100, 1)
    head[0x100:0x200] = bytes(0x100)
    head[0x100:0x104] = b"HEAD"
    struct.pack_into("<IIBBBBQQ", head, 0x104, secure_start // 0x200, 0xFFFFFFFF, 0, 0xE0, 0, 0, 1,
                     size // 0x200 - 1)
    struct.pack_into("<QQ", head, 0x130, 0xF000, len(root))
    head[0x7000:0x7200] = noise(0x200, 2)
    head[0xF000:0xF000 + len(root)] = root
    head[root_data:root_data + 2 * len(empty)] = empty + empty
    block = noise(8 * MIB, 3)
    with open(path, "wb") as f:
        f.write(head)
        f.write(secure_hdr)
        left = size - secure_start - len(secure_hdr)
        n = 0
        while left > 0:
            chunk = block if left >= len(block) else block[:left]
            # Vary each block a little so no two are the same.
            f.write(struct.pack("<Q", n) + chunk[8:])
            left -= len(chunk)
            n += 1


def _hfs0_at(f, at):
    """(header size, [(entry offset, data offset, size)]) of the partition header at `at`."""
    f.seek(at)
    _, count, strings, _ = struct.unpack("<4sIII", f.read(16))
    entries = []
    for i in range(count):
        e = at + 0x10 + 0x40 * i
        f.seek(e)
        off, size = struct.unpack("<QQ", f.read(16))
        entries.append((e, off, size))
    return 0x10 + 0x40 * count + strings, entries


def add_hashes(path):
    """Fills in the hashes a card carries (benchlib's images have none): every file's first 0x200 bytes,
    every partition header, the root header."""
    with open(path, "r+b") as f:
        f.seek(0x130)
        root, root_size = struct.unpack("<QQ", f.read(16))
        _, partitions = _hfs0_at(f, root)
        for entry, off, _ in partitions:
            start = root + root_size + off
            header_size, files = _hfs0_at(f, start)
            for fe, foff, fsize in files:
                f.seek(start + header_size + foff)
                hashed = min(fsize, 0x200)
                digest = hashlib.sha256(f.read(hashed)).digest()
                f.seek(fe + 0x14)
                f.write(struct.pack("<I", hashed) + bytes(8) + digest)
            f.seek(start)
            digest = hashlib.sha256(f.read(header_size)).digest()
            f.seek(entry + 0x14)
            f.write(struct.pack("<I", header_size) + bytes(8) + digest)
        f.seek(root)
        digest = hashlib.sha256(f.read(root_size)).digest()
        f.seek(0x140)
        f.write(digest)


def read_through(path):
    """Reads a file or tree once so that it sits in the page cache."""
    paths = [path]
    if os.path.isdir(path):
        paths = [os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs]
    for p in paths:
        with open(p, "rb") as f:
            while f.read(8 * MIB):
                pass


def clean(path):
    """Removes a file or tree and writes back what is dirty, so the next round starts alike."""
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
    os.sync()


def report(name, ours, theirs, peaks, target_ratio, peak_limit):
    """Prints medians, the ratio of medians and the peak memory, and whether the targets are met."""
    m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
    ratio = m_ours / m_theirs
    peak = max(peaks)
    print(f"{name}: carddump median {m_ours:.3f} s, reference median {m_theirs:.3f} s")
    print(f"  rounds carddump: {', '.join(f'{t:.3f}' for t in ours)}")
    print(f"  rounds reference: {', '.join(f'{t:.3f}' for t in theirs)}")
    print(f"  ratio of medians: {ratio:.3f} (target <= {target_ratio:.2f}): "
          f"{'met' if ratio <= target_ratio else 'NOT met'}")
    if peak_limit:
        print(f"  carddump peak memory: {peak / MIB:.1f} MiB (target < {peak_limit / MIB:.0f} MiB): "
              f"{'met' if peak < peak_limit else 'NOT met'}")
    else:
        print(f"  carddump peak memory: {peak / MIB:.1f} MiB")
    return ratio <= target_ratio and (not peak_limit or peak < peak_limit)
