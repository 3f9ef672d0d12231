"""The runs of tools/corpus_diff/run: every image command and its options over the corpus of corpus.py, bad
arguments, and the host fault runs. A step's argv names the program under test as $CARDDUMP; a step
without it (a shell command between two runs of the program) is made alike for both programs."""
from dataclasses import dataclass, field

C = "$CARDDUMP"


@dataclass
class Step:
    argv: list
    fault: str = ""  # CORPUS_FAULT for the shim: "KIND:N"
    count: bool = False  # count the host calls (for choosing fault points)
    mount: str = ""  # the mount point: the step mounts, looks at the mount, unmounts
    during: list = field(default_factory=list)  # commands run while mounted (their results are compared)


@dataclass
class Run:
    name: str
    steps: list = field(default_factory=list)
    fault: bool = False
    expected: str = ""  # why this run may differ after the restructuring of the image commands


# trim now opens every form the other commands read: its runs on these differ by design. The old program
# already trims .xc0 parts, so a difference there is to be read closely.
EXPECTED_TRIM = {
    "the folder form": ["folder/game.xci", "folder-trimmed/game.xci", "folder-dirty/game.xci",
                    "partition-folder/game.xci"],
    "a directory that holds no parts (its refusal may be worded anew)": ["carddir", "hostile/dirlink"],
    "a key area in front": ["keyarea.xci", "keyarea-untrimmed.xci", "keyarea-dirty.xci", "keyarea-xc/game.xc0"],
    ".xc0 parts (the old program trims them already: read closely)": [
        "xc/game.xc0", "xc-trimmed/game.xc0", "xc-dirty/game.xc0", "xc/game.xc2", "xc-end-first/game.xc0",
        "xc-end-first-dirty/game.xc0"],
}


def tag_expected(run):
    for why, paths in EXPECTED_TRIM.items():
        if any(run.name.startswith(f"trim {p} ") for p in paths):
            run.expected = f"trim on {why}"
    return run


def one(name, *argv, **kw):
    return Run(name, [Step(list(argv), **kw)])


def seq(name, *steps):
    return Run(name, [Step(list(s)) for s in steps])


# Images in every form: card images whole, trimmed and not, parts of each naming, the folder form, a key
# area in front, partition images, certificate states, a name to quote, left-over parts, the tool's own dump.
FORMS = [
    "game.xci", "untrimmed.xci", "noncff.xci", "split/game.xci", "split/game.xci3",
    "split-untrimmed/game.xci", "split-endpart/game.xci", "split-dirty/game.xci", "xc/game.xc0",
    "xc-trimmed/game.xc0", "xc-dirty/game.xc0", "xc/game.xc2", "xc-end-first/game.xc0",
    "xc-end-first-dirty/game.xc0", "split-end-first/game.xci", "split-end-first-dirty/game.xci",
    "folder/game.xci", "folder-trimmed/game.xci",
    "folder-dirty/game.xci", "keyarea.xci", "keyarea-untrimmed.xci", "keyarea-dirty.xci",
    "keyarea-xc/game.xc0", "partition.bin", "partition-folder/game.xci", "certblank.xci", "certother.xci",
    "names with space/my game [v1] 'x'.xci", "leftover/game.xci", "longpart/game.xci", "demo/game.xci",
    "carddir", "/dev/null",
]

HOSTILE = [
    "empty.xci", "zeros.xci", "ff.xci", "short-header.xci", "truncated-root.xci", "truncated-secure.xci",
    "truncated-data.xci", "bad-magic.xci", "bad-root-hash.xci", "bad-file-byte.xci", "huge-data-end.xci",
    "huge-secure-start.xci", "huge-root-size.xci", "root-offset-huge.xci", "huge-entry-count.xci",
    "huge-string-table.xci", "huge-partition.xci", "overlap-partitions.xci", "name-out-of-table.xci",
    "names.xci", "overlap-files.xci", "file-past-end.xci", "hash-too-long.xci", "partition-garbage.bin",
    "notimage.txt", "archive.zip", "link.xci", "dangling.xci", "dirlink", "fifo.xci", "nosuch.xci",
]

DATS = [
    "good.dat", "crc-only.dat", "size-only.dat", "near.dat", "utf16.dat", "latin1.dat", "cp1252.dat",
    "clrmame.dat", "hex-values.dat", "bad-entries.dat", "malformed.dat", "entity.dat", "deep.dat", "empty.dat",
    "binary.dat", "control-names.dat", "zipped.zip", "bad.zip", "zip-bomb.zip", "nosuch.dat",
]


def form_runs(path, full):
    """The commands on one image; `full`: every option, else a sample."""
    p = path
    rs = [one(f"info {p}", C, "info", p), one(f"info {p} --json", C, "info", p, "--json"),
          one(f"check {p}", C, "check", p), one(f"check {p} --json", C, "check", p, "--json"),
          one(f"ls {p}", C, "ls", p), one(f"extract {p}", C, "extract", p, "-o", "out"),
          one(f"trim {p} -o", C, "trim", p, "-o", "out.xci"), one(f"trim {p} --in-place", C, "trim", p, "--in-place")]
    if full:
        rs += [one(f"info {p} --quiet", C, "info", p, "--quiet"),
               one(f"check {p} --jsonl", C, "check", p, "--jsonl"),
               one(f"check {p} --csv", C, "check", p, "--csv"),
               one(f"check {p} --verbose", C, "check", p, "--verbose", "--quiet"),
               one(f"check {p} --forms all --json", C, "check", p, "--forms", "all", "--json"),
               one(f"ls {p} --json", C, "ls", p, "--json"),
               one(f"ls {p} secure", C, "ls", p, "secure"),
               one(f"ls {p} partition --json", C, "ls", p, "partition", "--json"),
               one(f"ls {p} normal/small.txt", C, "ls", p, "normal/small.txt"),
               one(f"ls {p} normal/nosuch", C, "ls", p, "normal/nosuch"),
               one(f"extract {p} picked", C, "extract", p, "normal/small.txt", "secure", "-o", "picked", "--quiet"),
               seq(f"trim {p} -o then check", [C, "trim", p, "-o", "t.xci"], [C, "check", "t.xci", "--json"]),
               seq(f"trim {p} --in-place then check", [C, "trim", p, "--in-place"], [C, "check", p])]
    return rs


def runs(fuse):
    rs = []
    for p in FORMS:
        rs += form_runs(p, True)
    for h in HOSTILE:
        rs += form_runs("hostile/" + h, False)
        rs.append(one(f"ls hostile/{h} normal", C, "ls", "hostile/" + h, "normal"))
    rs.append(one("info absolute path", C, "info", "$ABS/game.xci"))

    # DAT files, one at a time and together, and the forms they ask for.
    for d in DATS:
        rs.append(one(f"check --dat {d}", C, "check", "game.xci", "--dat", "dats/" + d))
        rs.append(one(f"check --dat {d} --jsonl", C, "check", "game.xci", "untrimmed.xci", "--dat", "dats/" + d,
                      "--jsonl"))
    for p in ["untrimmed.xci", "keyarea.xci", "certblank.xci", "split/game.xci", "xc/game.xc0", "folder/game.xci",
              "partition.bin", "hostile/bad-file-byte.xci", "names with space/my game [v1] 'x'.xci"]:
        rs.append(one(f"check {p} --dat good.dat", C, "check", p, "--dat", "dats/good.dat"))
        rs.append(one(f"check {p} --dat good.dat --json", C, "check", p, "--dat", "dats/good.dat", "--json"))
    rs += [
        one("check demo --dat demo.dat", C, "check", "demo/game.xci", "--dat", "demo/demo.dat"),
        one("check demo --dat demo.dat --verbose --json", C, "check", "demo/game.xci", "--dat", "demo/demo.dat",
            "--json"),
        one("check --dat datdir", C, "check", "game.xci", "--dat", "datdir"),
        one("check --dat datdir --jsonl", C, "check", "dir-one", "--dat", "datdir", "--jsonl"),
        one("check --dat two dats", C, "check", "dir-one", "--dat", "dats/good.dat", "--dat", "dats/zipped.zip"),
        one("check --dat two dats --csv", C, "check", "dir-one", "untrimmed.xci", "--dat", "dats/good.dat",
            "--dat", "dats/clrmame.dat", "--csv"),
        one("check --dat good --forms all", C, "check", "untrimmed.xci", "--dat", "dats/good.dat", "--forms",
            "all", "--verbose"),
        one("check --dat same dat twice", C, "check", "game.xci", "--dat", "dats/good.dat", "--dat",
            "dats/good.dat"),
        one("check --dat a directory of none", C, "check", "game.xci", "--dat", "emptydir"),
        one("check --fixdat", C, "check", "dir-one", "--dat", "dats/good.dat", "--fixdat", "fix.dat"),
        one("check --fixdat --jsonl", C, "check", "dir-one", "keyarea.xci", "--dat", "datdir", "--fixdat", "fix.dat",
            "--jsonl"),
        one("check --fixdat exists", C, "check", "game.xci", "--dat", "dats/good.dat", "--fixdat", "exists.dat"),
        one("check --fixdat no dir", C, "check", "game.xci", "--dat", "dats/good.dat", "--fixdat", "nodir/f.dat"),
        one("check --fixdat a dir", C, "check", "game.xci", "--dat", "dats/good.dat", "--fixdat", "emptydir"),
        one("check --fixdat without --dat", C, "check", "game.xci", "--fixdat", "fix.dat"),
        one("check --fixdat bad image", C, "check", "hostile", "--dat", "dats/good.dat", "--fixdat", "fix.dat"),
    ]
    # Collections: directories walked, several paths, jobs.
    for jobs in ["1", "2", "4", "64"]:
        rs.append(one(f"check dir-one --jobs {jobs}", C, "check", "dir-one", "untrimmed.xci", "keyarea.xci",
                      "--jobs", jobs, "--dat", "dats/good.dat", "--jsonl"))
    rs += [
        one("check . (the whole corpus)", C, "check", ".", "--jobs", "4"),
        one("check . --jsonl", C, "check", ".", "--jobs", "4", "--jsonl"),
        one("check . --json --dat", C, "check", ".", "--jobs", "3", "--json", "--dat", "dats/good.dat"),
        one("check . --csv", C, "check", ".", "--csv", "--jobs", "2"),
        one("check hostile", C, "check", "hostile", "--jobs", "2"),
        one("check hostile --jsonl", C, "check", "hostile", "--jsonl"),
        one("check a card directory walked", C, "check", "carddir", "dir-one", "--jsonl"),
        one("check dir-one --verbose", C, "check", "dir-one", "--verbose"),
        one("check split parts given twice", C, "check", "split/game.xci", "split/game.xci1"),
        one("check the same image twice", C, "check", "game.xci", "game.xci", "--dat", "dats/good.dat"),
        one("check folder form alone", C, "check", "folder/game.xci"),
        one("check split dir", C, "check", "split"),
        one("check leftover dir", C, "check", "leftover", "longpart", "--jsonl"),
        one("check absolute", C, "check", "$ABS/dir-one", "--dat", "$ABS/dats/good.dat"),
    ]
    # The verdict cache: made, used again, after a change, and cache files that cannot be used.
    rs += [
        seq("cache made then used", [C, "check", "--cache", "c.db", "game.xci", "untrimmed.xci"],
            [C, "check", "--cache", "c.db", "game.xci", "untrimmed.xci", "--json"]),
        seq("cache then a DAT asking for a form", [C, "check", "--cache", "c.db", "untrimmed.xci"],
            [C, "check", "--cache", "c.db", "untrimmed.xci", "--dat", "dats/good.dat", "--jsonl"]),
        seq("cache then the image changed", [C, "check", "--cache", "c.db", "split/game.xci"],
            ["sh", "-c", "printf x >> split/game.xci8"],
            [C, "check", "--cache", "c.db", "split/game.xci", "--jsonl"]),
        seq("cache then text", [C, "check", "--cache", "c.db", "dir-one", "--jobs", "2"],
            [C, "check", "--cache", "c.db", "dir-one", "--verbose"]),
        one("cache garbage", C, "check", "--cache", "caches/garbage.db", "game.xci"),
        one("cache empty file", C, "check", "--cache", "caches/empty.db", "game.xci", "--jsonl"),
        one("cache another program's", C, "check", "--cache", "caches/other.db", "game.xci"),
        one("cache a link", C, "check", "--cache", "hostile/link.xci", "game.xci"),
        one("cache a directory", C, "check", "--cache", "emptydir", "game.xci"),
        one("cache no directory", C, "check", "--cache", "nodir/c.db", "game.xci"),
        one("cache a bad image", C, "check", "--cache", "c.db", "hostile/bad-file-byte.xci", "hostile/empty.xci"),
        seq("cache truncated", [C, "check", "--cache", "c.db", "game.xci"], ["truncate", "-s", "1000", "c.db"],
            [C, "check", "--cache", "c.db", "game.xci"]),
    ]
    # Outputs that exist, are parts of the image, or cannot be made; extract into what is there.
    rs += [
        one("trim -o exists", C, "trim", "untrimmed.xci", "-o", "exists.dat"),
        one("trim -o the image", C, "trim", "untrimmed.xci", "-o", "untrimmed.xci"),
        one("trim -o a part", C, "trim", "split-untrimmed/game.xci", "-o", "split-untrimmed/game.xci9"),
        one("trim -o a part of its own", C, "trim", "untrimmed.xci", "-o", "split/x.xci"),
        seq("trim -o beside parts of its own", ["sh", "-c", "printf x > o.xci1"],
            [C, "trim", "untrimmed.xci", "-o", "o.xci"]),
        one("trim -o no dir", C, "trim", "untrimmed.xci", "-o", "nodir/o.xci"),
        one("trim -o a dir", C, "trim", "untrimmed.xci", "-o", "emptydir"),
        one("trim -o a dangling link", C, "trim", "untrimmed.xci", "-o", "hostile/dangling.xci"),
        one("trim -o to a folder part", C, "trim", "untrimmed.xci", "-o", "folder/game.xci/09"),
        one("trim -o absolute", C, "trim", "$ABS/untrimmed.xci", "-o", "$ABS/abs.xci"),
        one("trim --in-place link", C, "trim", "hostile/link.xci", "--in-place"),
        seq("trim twice", [C, "trim", "untrimmed.xci", "--in-place"], [C, "trim", "untrimmed.xci", "--in-place"]),
        seq("extract twice", [C, "extract", "game.xci", "-o", "out"], [C, "extract", "game.xci", "-o", "out"]),
        seq("extract over a different file", ["sh", "-c", "mkdir -p out/normal && printf x > out/normal/small.txt"],
            [C, "extract", "game.xci", "-o", "out"]),
        seq("extract into a link", ["sh", "-c", "mkdir -p out && ln -s ../dir-one out/normal"],
            [C, "extract", "game.xci", "-o", "out"]),
        seq("extract onto a link to a file",
            ["sh", "-c", "mkdir -p out/normal && ln -s ../../exists.dat out/normal/small.txt"],
            [C, "extract", "game.xci", "normal", "-o", "out"]),
        one("extract -o a file", C, "extract", "game.xci", "-o", "exists.dat"),
        one("extract -o a link to a dir", C, "extract", "game.xci", "-o", "hostile/dirlink"),
        one("extract no such partition", C, "extract", "game.xci", "nosuch", "-o", "out"),
        one("extract no such file", C, "extract", "game.xci", "secure/nosuch", "-o", "out"),
        one("extract the same file twice", C, "extract", "game.xci", "secure/meta", "secure/meta", "-o", "out"),
        one("extract partition image", C, "extract", "partition.bin", "partition/meta", "-o", "out"),
    ]
    # Bad arguments.
    bad = [
        [], ["--bogus"], ["nosuchcommand"], ["info"], ["info", "game.xci", "untrimmed.xci"],
        ["info", "--bogus", "game.xci"], ["info", "game.xci", "--json", "--json"], ["info", "--help"],
        ["info", ""], ["info", "bad\x1bname\n.xci"], ["info", "-"], ["check"], ["check", "--help"],
        ["check", "game.xci", "--jobs", "0"], ["check", "game.xci", "--jobs", "65"],
        ["check", "game.xci", "--jobs", "x"], ["check", "game.xci", "--jobs"],
        ["check", "game.xci", "--json", "--jsonl"],
        ["check", "game.xci", "--csv", "--json"], ["check", "game.xci", "--forms", "some"],
        ["check", "game.xci", "--dat"], ["check", "game.xci", "--cache"], ["check", "game.xci", "--fixdat", ""],
        ["check", "game.xci", "--bogus"], ["check", "", "game.xci"], ["trim"], ["trim", "--help"],
        ["trim", "untrimmed.xci"], ["trim", "untrimmed.xci", "-o"],
        ["trim", "untrimmed.xci", "-o", "a.xci", "--in-place"], ["trim", "untrimmed.xci", "game.xci", "-o", "a.xci"],
        ["trim", "-o", "a.xci"], ["trim", "untrimmed.xci", "-o", ""],
        ["ls"], ["ls", "--help"], ["ls", "game.xci", "secure", "normal"], ["ls", "game.xci", ""],
        ["ls", "game.xci", "secure/"], ["ls", "game.xci", "/secure"], ["ls", "game.xci", "secure/meta/x"],
        ["ls", "game.xci", "--csv"], ["extract"], ["extract", "--help"], ["extract", "game.xci"],
        ["extract", "game.xci", "-o"], ["extract", "game.xci", "-o", ""], ["extract", "-o", "out"],
        ["extract", "game.xci", "../x", "-o", "out"], ["extract", "game.xci", "secure/../normal", "-o", "out"],
        ["mount"], ["mount", "--help"], ["mount", "game.xci"], ["mount", "game.xci", "nodir"],
        ["mount", "game.xci", "exists.dat"], ["mount", "game.xci", "dir-one"], ["mount", "game.xci", "mnt", "x"],
        ["mount", "hostile/zeros.xci", "mnt"], ["mount", "nosuch.xci", "mnt"],
        ["info", "game.xci", "--quiet", "--json", "--verbose"], ["--version"],
    ]
    for i, argv in enumerate(bad):
        rs.append(one(f"args {i:02d} {' '.join(argv)!r}", C, *argv))

    if fuse:
        for p in ["game.xci", "untrimmed.xci", "split/game.xci", "xc/game.xc0", "folder/game.xci", "keyarea.xci",
                  "keyarea-xc/game.xc0", "partition.bin", "partition-folder/game.xci", "certblank.xci",
                  "certother.xci", "hostile/names.xci", "hostile/overlap-files.xci", "hostile/bad-file-byte.xci",
                  "hostile/truncated-data.xci", "hostile/huge-entry-count.xci", "leftover/game.xci", "demo/game.xci"]:
            rs.append(Run(f"mount {p}", [Step([C, "mount", p, "mnt", "--foreground"], mount="mnt")]))
        rs.append(Run("mount in the background", [Step([C, "mount", "untrimmed.xci", "mnt"], mount="mnt")]))
        rs.append(Run("mount --quiet", [Step([C, "mount", "game.xci", "mnt", "--quiet"], mount="mnt")]))
        rs.append(Run("mount then check the views", [
            Step([C, "mount", "untrimmed.xci", "mnt", "--foreground"], mount="mnt", during=[
                [C, "check", "mnt/image/untrimmed (trimmed).xci", "mnt/image/untrimmed (certificate blanked).xci",
                 "--dat", "dats/good.dat", "--jsonl"],
                [C, "check", "--cache", "c.db", "mnt/image/untrimmed (trimmed).xci"],
                [C, "info", "mnt/image/untrimmed (full).xci", "--json"],
                [C, "ls", "mnt/image/untrimmed (trimmed, certificate blanked).xci"],
                [C, "trim", "mnt/image/untrimmed.xci", "-o", "t.xci"],
                [C, "extract", "mnt/image/untrimmed.xci", "normal", "-o", "out"],
                ["cmp", "mnt/normal/big.bin", "out/normal/big.bin"]])]))
    return [tag_expected(r) for r in rs]


# The commands run under host faults (tools/corpus_diff/fault_shim.c, preloaded): a run of the first program
# counts the calls of each kind the command makes, then runs fail the 1st, 2nd, middle and last of them (EIO;
# the middle write also with ENOSPC). Both programs get the same fault points.
FAULT_COMMANDS = [
    ("info", ["info", "split/game.xci"]),
    ("info --json", ["info", "keyarea.xci", "--json"]),
    ("check", ["check", "split/game.xci", "--json"]),
    ("check --dat", ["check", "game.xci", "--dat", "dats/good.dat", "--dat", "dats/zipped.zip"]),
    ("check dir --jobs 1 --fixdat", ["check", "dir-one", "--jobs", "1", "--dat", "datdir", "--fixdat", "fix.dat"]),
    ("check --cache", ["check", "--jobs", "1", "--cache", "c.db", "game.xci"]),
    ("trim -o", ["trim", "untrimmed.xci", "-o", "t.xci"]),
    ("trim -o split", ["trim", "split-untrimmed/game.xci", "-o", "t.xci"]),
    ("trim --in-place split", ["trim", "split-untrimmed/game.xci", "--in-place"]),
    ("trim --in-place", ["trim", "untrimmed.xci", "--in-place"]),
    ("ls", ["ls", "folder/game.xci"]),
    ("ls --json", ["ls", "game.xci", "secure", "--json"]),
    ("extract", ["extract", "split/game.xci", "-o", "out"]),
]


def fault_bases():
    return [Run(f"fault-count {name}", [Step([C] + argv, count=True)]) for name, argv in FAULT_COMMANDS]


def fault_runs(bases, counted):
    rs = []
    for (name, argv), counts in zip(FAULT_COMMANDS, counted):
        for kind, n in counts.items():
            points = sorted({p for p in (1, 2, (n + 1) // 2, n) if 1 <= p <= n})
            for p in points:
                rs.append(Run(f"fault {kind}:{p} of {n} {name}", [Step([C] + argv, fault=f"{kind}:{p}")], fault=True))
            if kind == "write" and n:  # a full disk in the middle of the writes
                p = (n + 1) // 2
                rs.append(Run(f"fault {kind}:{p}:ENOSPC of {n} {name}", [Step([C] + argv, fault=f"{kind}:{p}:28")],
                              fault=True))
    return rs
