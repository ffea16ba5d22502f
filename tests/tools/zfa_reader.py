#!/usr/bin/env python3
"""Independent reader of file-archive volumes, for tests.

Usage:
  zfa_reader.py list    <last-volume.zir>          one line per entry: kind size crc ref path
  zfa_reader.py extract <last-volume.zir> <folder>  writes every live file under folder/<root>/...

Data of unchanged files lives in earlier archives (by their last volume number); they are opened from
the same folder. Path components are written as their UTF-8 text, with the private-use stand-ins for
'\\' and ':' turned back, so the output compares with the source tree.
"""
import os
import struct
import sys
import zlib

VOL_HDR = struct.Struct("<4sHHiQBBI")  # 26
BAK_HDR = struct.Struct("<4sIiQQQIIIIIIHB25s")  # 88
ENTRY = struct.Struct("<IiQQIIHQQQ")  # 58
assert VOL_HDR.size == 26 and BAK_HDR.size == 88 and ENTRY.size == 58

ATTR_DIR = 0x10
ATTR_COMPRESSED = 0x10000000
DELETED = 0xFFFFFFFF


class Archive:
    def __init__(self, path):
        self.folder = os.path.dirname(os.path.abspath(path))
        name = os.path.basename(path)
        if not name.lower().endswith(".zir"):
            raise ValueError("not a .zir file")
        stem = name[:-4]
        with open(path, "rb") as f:
            head = f.read(26)
            f.seek(-88, os.SEEK_END)
            tail = f.read(88)
        magic, major, minor, number, time, kind, compr, _ = VOL_HDR.unpack(head)
        if magic != b"EGOV" or (major, minor) != (1, 0):
            raise ValueError("bad volume header")
        digits = str(number)
        if not stem.endswith(digits) or not stem[: -len(digits)].strip():
            raise ValueError("volume number does not match the name")
        self.base = stem[: -len(digits)]
        self.last = number
        self.time = time
        self.kind = kind
        self.compression = compr
        (bmagic, crc, self.related, self.total, self.limit, self.dir_off, self.dir_size, self.dir_stored,
         self.dir_crc, self.root_count, self.root_size, _, self.comment_len, _, _) = BAK_HDR.unpack(tail)
        if bmagic != b"BAKH" or zlib.crc32(tail[8:]) != crc:
            raise ValueError("bad backup header")
        per = self.limit - 26
        self.first = number + 1 - (self.total + per - 1) // per
        if self.first < 0:
            raise ValueError("bad first volume")
        self.directory = self.read_data(self.dir_off, self.dir_size, self.dir_stored, self.dir_crc)

    def read_stream(self, offset, length):
        per = self.limit - 26
        out = bytearray()
        while length > 0:
            vol = self.first + offset // per
            pos = offset % per + 26
            n = min(length, self.limit - pos)
            with open(os.path.join(self.folder, "%s%d.zir" % (self.base, vol)), "rb") as f:
                h = VOL_HDR.unpack(f.read(26))
                if h[3] != vol or h[4] != self.time:
                    raise ValueError("volume %d belongs to another archive" % vol)
                f.seek(pos)
                chunk = f.read(n)
            if len(chunk) != n:
                raise ValueError("volume %d is short" % vol)
            out += chunk
            offset += n
            length -= n
        return bytes(out)

    def read_data(self, offset, size, stored, crc):
        if stored:
            data = zlib.decompress(self.read_stream(offset, stored))
        else:
            data = self.read_stream(offset, size)
        if len(data) != size or zlib.crc32(data) != crc:
            raise ValueError("CRC error at stream offset %d" % offset)
        return data

    def area(self, offset, size, count):
        d = self.directory
        if count == 0 or count * 58 >= size or offset + size > len(d):
            raise ValueError("bad folder area")
        for i in range(count):
            e = ENTRY.unpack_from(d, offset + i * 58)
            crc, ref, ctime, mtime, attrs, name_off, name_len, data_off, size_, stored = e
            start = offset + name_off
            if name_off < count * 58 or name_off + name_len + 2 > size or name_len % 2:
                raise ValueError("bad name")
            name = d[start:start + name_len].decode("utf-16-le", "surrogatepass")
            yield name, e

    def walk(self, offset=0, size=None, count=None, prefix=""):
        if size is None:
            size, count = self.root_size, self.root_count
        for name, e in self.area(offset, size, count):
            attrs = e[4]
            if attrs == DELETED:
                continue
            if prefix and (name in ("", ".", "..") or any(c in name for c in "\\/:\0")):
                raise ValueError("unsafe name %r" % name)
            path = prefix + name
            if attrs & ATTR_DIR:
                yield "D", path, e
                if e[9]:
                    if e[7] < offset + size:
                        raise ValueError("folder area loops")
                    yield from self.walk(e[7], e[8], e[9], path + "\\")
            else:
                yield "F", path, e


def file_data(arch, e, cache):
    crc, ref, _, _, attrs, _, _, off, size, stored = e
    if size == 0:
        return b""
    src = arch
    if ref >= 0:
        if ref not in cache:
            cache[ref] = Archive(os.path.join(arch.folder, "%s%d.zir" % (arch.base, ref)))
        src = cache[ref]
    return src.read_data(off, size, stored if attrs & ATTR_COMPRESSED else 0, crc)


def local_name(component):
    # Undo the stand-ins for characters that cannot appear in archive names.
    text = component.replace("\uf05c", "\\").replace("\uf03a", ":")
    raw = bytearray()
    for ch in text:
        o = ord(ch)
        if 0xDC80 <= o <= 0xDCFF:
            raw.append(o - 0xDC00)
        else:
            raw += ch.encode("utf-8", "surrogatepass")
    return bytes(raw)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("list", "extract"):
        print(__doc__)
        return 2
    arch = Archive(argv[2])
    cache = {}
    if argv[1] == "list":
        for kind, path, e in arch.walk():
            print("%s %d %08x %d %s" % (kind, e[8] if kind == "F" else 0, e[0], e[1], path))
        return 0
    out = argv[3].encode()
    for kind, path, e in arch.walk():
        parts = path.split("\\")
        target = os.path.join(out, *[local_name(p) for p in parts])
        if kind == "D":
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(file_data(arch, e, cache))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
