"""The corpus of tools/corpus_diff/run: card images in every form the image commands read, hostile images,
DAT files good and bad, and a card directory, written into one directory with fixed modification times."""
import hashlib
import os
import shutil
import struct
import subprocess
import zipfile
import zlib

CERT_AT = 0x7000
ROOT_AT = 0xF000
KEY_AREA = 0x1000
FIXED_TIME = 1577836800  # 2020-01-01 00:00:00 UTC, every file's and directory's times in the corpus


def noise(n, seed):
    """n deterministic bytes (the xorshift filler of the tests' image builder)."""
    x = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        out[i] = (x >> 24) & 0xFF
    return bytes(out)


_noise_cache = {}


def fast_noise(n, seed):
    """Like noise() for large n: a noise block repeated with its index mixed in, so no two blocks match."""
    block = _noise_cache.setdefault(seed, noise(4096, seed))
    out = bytearray()
    i = 0
    while len(out) < n:
        out += struct.pack("<Q", i) + block[8:]
        i += 1
    return bytes(out[:n])


def hfs0(files, hashed_max=0x200, align=0x20):
    """A partition header for [(name bytes, data)] followed by the data, every hash right."""
    strings = b""
    name_at = []
    for name, _ in files:
        name_at.append(len(strings))
        strings += name + b"\0"
    while (0x10 + 0x40 * len(files) + len(strings)) % align:
        strings += b"\0"
    out = bytearray(b"HFS0" + struct.pack("<III", len(files), len(strings), 0))
    at = 0
    for (name, data), n in zip(files, name_at):
        hashed = min(len(data), hashed_max)
        out += struct.pack("<QQII", at, len(data), n, hashed) + bytes(8) + hashlib.sha256(data[:hashed]).digest()
        at += len(data)
    out += strings
    for _, data in files:
        out += data
    return bytes(out)


def header_size(part):
    count, strings = struct.unpack_from("<II", part, 4)
    return 0x10 + 0x40 * count + strings


def xci(update, normal, secure, p1_size=0x80000, seed=9, size_code=0xFA):
    """A card image (the tests' builder): header, certificate, root header, the three partitions; storage
    partition 1 holds the secure partition padded with noise to `p1_size`. Trimmed: it ends at its data
    end."""
    parts = [hfs0(update), hfs0(normal), hfs0(secure)]
    names = [b"update", b"normal", b"secure"]
    strings = b""
    name_at = []
    for n in names:
        name_at.append(len(strings))
        strings += n + b"\0"
    while (0x10 + 0x40 * 3 + len(strings)) % 0x200:
        strings += b"\0"
    root_size = 0x10 + 0x40 * 3 + len(strings)
    root_data = ROOT_AT + root_size
    p0 = (root_data + len(parts[0]) + len(parts[1]) + 0x1FF) & ~0x1FF
    p1 = max(p1_size, len(parts[2]))
    img = bytearray(b"\xff" * (p0 + p1))
    img[0:0x100] = noise(0x100, seed)
    img[0x100:0x104] = b"HEAD"
    struct.pack_into("<IIBBBB", img, 0x104, p0 // 0x200, 0xFFFFFFFF, 0, size_code, 0, 0)
    struct.pack_into("<QI", img, 0x110, 0x0123456789ABCDEF ^ seed, (len(img) + 0x1FF) // 0x200 - 1)
    img[0x120:0x130] = noise(0x10, seed + 1)
    struct.pack_into("<QQ", img, 0x130, ROOT_AT, root_size)
    img[0x160:0x200] = bytes(0xA0)
    img[0x190:0x200] = noise(0x70, seed + 2)
    img[CERT_AT:CERT_AT + 0x200] = noise(0x200, seed + 3)
    img[CERT_AT + 0x100:CERT_AT + 0x104] = b"CERT"
    root = bytearray(b"HFS0" + struct.pack("<III", 3, len(strings), 0))
    offs = [0, len(parts[0]), p0 - root_data]
    for part, off, n in zip(parts, offs, name_at):
        hdr = header_size(part)
        root += struct.pack("<QQII", off, len(part), n, hdr) + bytes(8) + hashlib.sha256(part[:hdr]).digest()
    root += strings
    img[ROOT_AT:ROOT_AT + root_size] = root
    img[0x140:0x160] = hashlib.sha256(root).digest()
    img[root_data:root_data + len(parts[0])] = parts[0]
    img[root_data + len(parts[0]):root_data + len(parts[0]) + len(parts[1])] = parts[1]
    img[p0:p0 + len(parts[2])] = parts[2]
    if p1 > len(parts[2]):
        img[p0 + len(parts[2]):] = fast_noise(p1 - len(parts[2]), seed + 4)
    return bytes(img)


def sample_files():
    return ([(b"update.bin", noise(3000, 1))],
            [(b"big.bin", noise(70000, 2)), (b"small.txt", noise(100, 3))],
            [(b"program.dat", fast_noise(300000, 4)), (b"meta", noise(700, 5))])


def sample():
    return xci(*sample_files())


def secure_partition(img):
    """The secure partition of a card image made by xci(): from its storage partition 1 to the end."""
    p0 = struct.unpack_from("<I", img, 0x104)[0] * 0x200
    return img[p0:]


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_parts(directory, data, part, naming):
    """`data` as parts of `part` bytes: naming "xci" (game.xci, game.xci1, ...), "xc" (game.xc0, ...) or
    "folder" (game.xci/00, 01, ...)."""
    at, n = 0, 0
    while at < len(data) or n == 0:
        name = {"xci": "game.xci" + (str(n) if n else ""), "xc": f"game.xc{n}",
                "folder": os.path.join("game.xci", f"{n:02d}")}[naming]
        write(os.path.join(directory, name), data[at:at + part])
        at += part
        n += 1


def digests(data):
    return {"size": len(data), "crc": f"{zlib.crc32(data):08x}", "md5": hashlib.md5(data).hexdigest(),
            "sha1": hashlib.sha1(data).hexdigest(), "sha256": hashlib.sha256(data).hexdigest()}


def logiqx(name, games, encoding="utf-8", declaration=True):
    """A Logiqx XML DAT of [(game, rom, digests dict)]; a key left out of a digests dict is not written."""
    lines = []
    if declaration:
        lines.append(f'<?xml version="1.0" encoding="{encoding}"?>')
    lines.append(f"<datafile><header><name>{name}</name></header>")
    for game, rom, d in games:
        attrs = "".join(f' {k}="{d[k]}"' for k in ("size", "crc", "md5", "sha1", "sha256") if k in d)
        lines.append(f'<game name="{game}"><description>{game}</description><rom name="{rom}"{attrs}/></game>')
    lines.append("</datafile>\n")
    return "\n".join(lines).encode(encoding if encoding != "windows-1252" else "cp1252")


def card_image_with(mutate, base=None):
    img = bytearray(base if base is not None else sample())
    mutate(img)
    return bytes(img)


def rehash_root(img):
    """Sets the header's root hash to the root header's bytes (after a change to the root header)."""
    root_at, root_size = struct.unpack_from("<QQ", img, 0x130)
    img[0x140:0x160] = hashlib.sha256(img[root_at:root_at + root_size]).digest()


def build(top, demo_dump_binary=None):
    """Writes the corpus into `top` (a new directory). With `demo_dump_binary`, the built-in demo card's
    image as that program dumps it is added as demo/game.xci, with docs/demo.dat beside it."""
    os.makedirs(top)
    j = lambda *p: os.path.join(top, *p)  # noqa: E731
    img = sample()
    pad = b"\xff" * 0x40000
    untrimmed = img + pad
    secure = secure_partition(img)
    keyed = noise(KEY_AREA, 77) + img

    # Forms of one card.
    write(j("game.xci"), img)
    write(j("untrimmed.xci"), untrimmed)
    write(j("noncff.xci"), untrimmed[:-0x1000] + b"\x00" + b"\xff" * 0xFFF)  # a byte past the end not 0xFF
    write_parts(j("split"), img, 0x13000, "xci")
    write_parts(j("split-untrimmed"), untrimmed, 0x20000, "xci")  # whole parts past the data end
    write_parts(j("split-endpart"), untrimmed, len(img) // 2, "xci")  # the data end on a part boundary
    write_parts(j("xc"), untrimmed, 0x40000, "xc")
    write_parts(j("xc-trimmed"), img, 0x40000, "xc")
    dirty = bytearray(untrimmed)
    dirty[-10] = 0x00  # in the last part, past the data end
    write_parts(j("xc-dirty"), bytes(dirty), 0x40000, "xc")
    write_parts(j("split-dirty"), bytes(dirty), 0x40000, "xci")
    # The data end in the first part, the next part all padding (with one byte that is not 0xFF, or none).
    long_pad = img + b"\xff" * 0x120000
    long_dirty = bytearray(long_pad)
    long_dirty[0xC0000 + 0x100] = 0x00
    for naming, name in (("xc", "xc-end-first"), ("xci", "split-end-first")):
        write_parts(j(name), long_pad, 0xC0000, naming)
        write_parts(j(name + "-dirty"), bytes(long_dirty), 0xC0000, naming)
    write_parts(j("folder"), untrimmed, 0x30000, "folder")
    write_parts(j("folder-trimmed"), img, 0x30000, "folder")
    write_parts(j("folder-dirty"), bytes(dirty), 0x30000, "folder")
    write(j("keyarea.xci"), keyed)
    write(j("keyarea-untrimmed.xci"), keyed + pad)
    write(j("keyarea-dirty.xci"), keyed + pad[:-5] + b"\x01" + pad[-4:])
    write_parts(j("keyarea-xc"), keyed + pad, 0x13000 * 4, "xc")
    write(j("partition.bin"), secure)
    write_parts(j("partition-folder"), secure, 0x20000, "folder")
    write(j("certblank.xci"), card_image_with(lambda b: b.__setitem__(slice(CERT_AT, CERT_AT + 0x200),
                                                                       b"\xff" * 0x200)))
    write(j("certother.xci"), card_image_with(lambda b: b.__setitem__(slice(CERT_AT + 0x100, CERT_AT + 0x104),
                                                                       b"XXXX")))
    write(j("names with space", "my game [v1] 'x'.xci"), img)
    # Left-over parts: a part after a shorter one; a later part longer than the first.
    write_parts(j("leftover"), untrimmed, 0x20000, "xci")
    write(j("leftover", "game.xci9"), b"\xff" * 100)
    with open(j("leftover", "game.xci2"), "r+b") as f:
        f.truncate(0x10000)
    write_parts(j("longpart"), untrimmed, 0x20000, "xci")
    with open(j("longpart", "game.xci1"), "ab") as f:
        f.write(b"\xff" * 0x1000)
    # A card directory, as --card reads it (the image commands take it for a directory of files).
    for part, files in zip(("update", "normal", "secure"), sample_files()):
        for name, data in files:
            write(j("carddir", part, name.decode()), data)

    # Hostile images.
    write(j("hostile", "empty.xci"), b"")
    write(j("hostile", "zeros.xci"), bytes(0x10000))
    write(j("hostile", "ff.xci"), b"\xff" * 0x10000)
    write(j("hostile", "short-header.xci"), img[:0x150])
    write(j("hostile", "truncated-root.xci"), img[:ROOT_AT + 0x80])
    write(j("hostile", "truncated-secure.xci"), img[:len(img) - len(secure) + 0x100])
    write(j("hostile", "truncated-data.xci"), img[:len(img) - 0x20000])
    write(j("hostile", "bad-magic.xci"), card_image_with(lambda b: b.__setitem__(slice(0x100, 0x104), b"HEAX")))
    write(j("hostile", "bad-root-hash.xci"), card_image_with(lambda b: b.__setitem__(0x150, b[0x150] ^ 1)))
    write(j("hostile", "bad-file-byte.xci"),
          card_image_with(lambda b: b.__setitem__(len(b) - len(secure) + header_size(secure) + 5,
                                                  b[len(b) - len(secure) + header_size(secure) + 5] ^ 1)))

    def huge_end(b):
        struct.pack_into("<I", b, 0x118, 0xFFFFFFFF)
    write(j("hostile", "huge-data-end.xci"), card_image_with(huge_end))

    def huge_secure_start(b):
        struct.pack_into("<I", b, 0x104, 0xFFFFFFF0)
    write(j("hostile", "huge-secure-start.xci"), card_image_with(huge_secure_start))

    def huge_root(b):
        struct.pack_into("<Q", b, 0x138, 1 << 40)
    write(j("hostile", "huge-root-size.xci"), card_image_with(huge_root))

    def root_at_end(b):
        struct.pack_into("<Q", b, 0x130, (1 << 63) + 5)
    write(j("hostile", "root-offset-huge.xci"), card_image_with(root_at_end))

    def huge_count(b):
        struct.pack_into("<I", b, ROOT_AT + 4, 0xFFFFFFFF)
        rehash_root(b)
    write(j("hostile", "huge-entry-count.xci"), card_image_with(huge_count))

    def huge_strings(b):
        struct.pack_into("<I", b, ROOT_AT + 8, 0x7FFFFFFF)
        rehash_root(b)
    write(j("hostile", "huge-string-table.xci"), card_image_with(huge_strings))

    def huge_partition(b):
        struct.pack_into("<Q", b, ROOT_AT + 0x10 + 0x80 + 8, 1 << 50)  # the secure partition's size
        rehash_root(b)
    write(j("hostile", "huge-partition.xci"), card_image_with(huge_partition))

    def overlap_partitions(b):
        struct.pack_into("<Q", b, ROOT_AT + 0x10 + 0x40, 0)  # normal starts where update does
        rehash_root(b)
    write(j("hostile", "overlap-partitions.xci"), card_image_with(overlap_partitions))

    def name_out_of_table(b):
        struct.pack_into("<I", b, ROOT_AT + 0x10 + 0x40 + 16, 0xFFFF)
        rehash_root(b)
    write(j("hostile", "name-out-of-table.xci"), card_image_with(name_out_of_table))
    # Names from the card with control bytes, terminal escapes, path separators, dot names, bytes that are
    # not UTF-8, C1 controls, an empty name, a long one.
    hostile_names = [(b"\x1b[31mred\x1b[0m", noise(50, 11)), (b"line\nbreak", noise(60, 12)),
                     (b"..", noise(70, 13)), (b".", noise(10, 14)), (b"a/b", noise(20, 15)),
                     (b"../../escape", noise(30, 16)), (b"bad\xff\xfeutf8", noise(40, 17)),
                     (b"c1\xc2\x85ctl", noise(45, 18)), (b"", noise(5, 19)), (b"tab\there", noise(8, 20)),
                     (b"del\x7f", noise(9, 21)), (b"L" * 300, noise(11, 22)), (b"ok.txt", noise(12, 23))]
    write(j("hostile", "names.xci"), xci([(b"u", noise(10, 1))], hostile_names, [(b"s", noise(600, 2))]))
    # Files that overlap, share bytes, lie past the partition, hash more than they hold.
    nrm = [(b"one", noise(1000, 31)), (b"two", noise(1000, 32))]

    def overlap_files():
        p = bytearray(hfs0(nrm))
        struct.pack_into("<Q", p, 0x10 + 0x40, 500)  # "two" starts inside "one"
        return bytes(p)
    base = xci([(b"u", noise(10, 1))], nrm, [(b"s", noise(600, 2))])
    write(j("hostile", "overlap-files.xci"), _replace_partition(base, 1, overlap_files()))

    def far_file():
        p = bytearray(hfs0(nrm))
        struct.pack_into("<Q", p, 0x10 + 0x40, 1 << 45)
        return bytes(p)
    write(j("hostile", "file-past-end.xci"), _replace_partition(base, 1, far_file()))

    def over_hashed():
        p = bytearray(hfs0(nrm))
        struct.pack_into("<I", p, 0x10 + 0x40 + 20, 0xFFFFFFFF)
        return bytes(p)
    write(j("hostile", "hash-too-long.xci"), _replace_partition(base, 1, over_hashed()))
    write(j("hostile", "partition-garbage.bin"), b"HFS0" + struct.pack("<III", 0xFFFFFFF, 0xFFFFFFF, 0))
    write(j("hostile", "notimage.txt"), b"hello, not a card\n")
    write(j("hostile", "archive.zip"), _zip({"a.txt": b"x"}))
    os.symlink("../game.xci", j("hostile", "link.xci"))
    os.symlink("nowhere.xci", j("hostile", "dangling.xci"))
    os.symlink("..", j("hostile", "dirlink"))
    os.mkfifo(j("hostile", "fifo.xci"))
    write(j("dir-one", "game.xci"), img)
    write(j("dir-one", "readme.txt"), b"notes\n")
    write(j("dir-one", "sub", "copy.bin"), img)
    write(j("dir-one", "sub", "cert-blank.xci"),
          card_image_with(lambda b: b.__setitem__(slice(CERT_AT, CERT_AT + 0x200), b"\xff" * 0x200)))

    # DAT files.
    d_img, d_untrimmed = digests(img), digests(untrimmed)
    d_blank = digests(card_image_with(lambda b: b.__setitem__(slice(CERT_AT, CERT_AT + 0x200), b"\xff" * 0x200)))
    d_keyed = digests(keyed)
    good = [("Sample Game", "game.xci", d_img), ("Sample Game (untrimmed)", "untrimmed.xci", d_untrimmed),
            ("Sample Game (blank)", "blank.xci", d_blank), ("Sample Game (keyed)", "keyed.xci", d_keyed),
            ("Missing Game", "missing.xci", {"size": 1234, "crc": "deadbeef"}),
            ("Full Game", "full.xci", {"size": 1024 * 952 * 1024 * 1, "crc": "00000001"})]
    write(j("dats", "good.dat"), logiqx("good", good))
    write(j("dats", "crc-only.dat"), logiqx("crc only", [("Sample CRC", "game.xci",
                                                          {"size": d_img["size"], "crc": d_img["crc"]})]))
    write(j("dats", "size-only.dat"), logiqx("size only", [("Sample Size", "game.xci", {"size": d_img["size"]})]))
    write(j("dats", "near.dat"), logiqx("near", [("Near", "game.xci", dict(d_img, md5="0" * 32))]))
    write(j("dats", "utf16.dat"), logiqx("utf16 \u00e9", good[:1], encoding="utf-16"))
    write(j("dats", "latin1.dat"), logiqx("latin1 \u00e9", good[:1], encoding="iso-8859-1"))
    write(j("dats", "cp1252.dat"), logiqx("cp1252 \u20ac", good[:1], encoding="windows-1252"))
    write(j("dats", "clrmame.dat"),
          ('clrmamepro ( name "clr" )\ngame ( name "Sample Clr" rom ( name "game.xci" size %d crc %s '
           'md5 %s sha1 %s ) )\n' % (d_img["size"], d_img["crc"], d_img["md5"], d_img["sha1"])).encode())
    write(j("dats", "hex-values.dat"),
          logiqx("hex", [("Hex", "game.xci", {"size": hex(d_img["size"]), "crc": " " + d_img["crc"].upper()[2:]})]))
    write(j("dats", "bad-entries.dat"),
          logiqx("bad entries", [("Bad Size", "x.xci", {"size": "abc", "crc": "zz"}), ("Nothing", "y.xci", {}),
                                 ("Sample Game", "game.xci", d_img)]))
    write(j("dats", "malformed.dat"), b"<datafile><header><name>broken</name></header><game name=\"a\"><rom")
    write(j("dats", "entity.dat"), b'<?xml version="1.0"?>\n<!DOCTYPE d [<!ENTITY e "xxxxxxxxxx">]>\n'
          b'<datafile><game name="&e;"><rom name="r" size="1"/></game></datafile>\n')
    write(j("dats", "deep.dat"), b"<datafile>" + b"<a>" * 300 + b"</a>" * 300 + b"</datafile>")
    write(j("dats", "empty.dat"), b"")
    write(j("dats", "binary.dat"), noise(4096, 41))
    write(j("dats", "control-names.dat"),
          logiqx("ctl\x1b[31m", [("Game\x1b]0;title\x07", "game.xci", d_img)]).replace(b"\x1b", b"&#27;"))
    write(j("dats", "zipped.zip"), _zip({"inner.dat": logiqx("zipped", good[:2]), "readme.txt": b"not a DAT"}))
    write(j("dats", "bad.zip"), b"PK\x03\x04" + noise(200, 42))
    write(j("dats", "zip-bomb.zip"), _zip({"big.dat": b"<datafile>" + b" " * (8 << 20) + b"</datafile>"}))
    write(j("datdir", "a.dat"), logiqx("dir a", good[:1]))
    write(j("datdir", "b.xml"), logiqx("dir b", good[1:3]))
    write(j("datdir", "c.zip"), _zip({"c.dat": logiqx("dir c", good[3:])}))
    write(j("datdir", "broken.dat"), b"<datafile><game")
    write(j("datdir", "ignored.txt"), b"not read")
    write(j("datdir", "sub", "deeper.dat"), logiqx("deeper", good[:1]))
    write(j("caches", "garbage.db"), noise(8192, 43))
    write(j("caches", "empty.db"), b"")
    write(j("caches", "other.db"), b"")
    subprocess.run(["python3", "-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                    "c.execute('create table t(x)'); c.commit()", j("caches", "other.db")], check=True)
    write(j("exists.dat"), b"already here\n")
    os.makedirs(j("emptydir"))
    os.makedirs(j("mnt"))

    if demo_dump_binary:
        sd = j("demo", "sd")
        subprocess.run([demo_dump_binary, "--sd", sd, "--keys", "A"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.rename(os.path.join(sd, "switch", "carddump", "game.xci"), j("demo", "game.xci"))
        shutil.rmtree(sd)
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "demo.dat"),
                    j("demo", "demo.dat"))

    for d, dirs, files in os.walk(top):
        for name in files + dirs + ["."]:
            p = os.path.join(d, name)
            if name != "." and os.path.islink(p):
                os.utime(p, (FIXED_TIME, FIXED_TIME), follow_symlinks=False)
            else:
                os.utime(p, (FIXED_TIME, FIXED_TIME))


def _replace_partition(img, index, part):
    """`img` with partition `index` (0 update, 1 normal) replaced by `part` of the same length or shorter,
    padded with zeros, and the root's hash of it made right."""
    b = bytearray(img)
    root_at, root_size = struct.unpack_from("<QQ", b, 0x130)
    e = root_at + 0x10 + 0x40 * index
    off, size = struct.unpack_from("<QQ", b, e)
    assert len(part) <= size
    start = root_at + root_size + off
    b[start:start + size] = part + bytes(size - len(part))
    hdr = header_size(part)
    struct.pack_into("<I", b, e + 20, hdr)
    b[e + 32:e + 64] = hashlib.sha256(part[:hdr]).digest()
    rehash_root(b)
    return bytes(b)


def _zip(members):
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()
