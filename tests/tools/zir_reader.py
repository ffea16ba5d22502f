#!/usr/bin/env python3
"""Independent reader of disk image sets (".zir" volumes), for tests.

Written from the volume format's byte tables with struct and zlib only, so that a mistake shared by
our C++ writer and reader still shows. It lists a set's snapshots, disks and partitions, checks every
unit frame, and extracts a stored partition through its snapshot chain.

  zir_reader.py list FOLDER BASE
  zir_reader.py extract FOLDER BASE FIRST_VOL SIGNATURE OUTFILE
"""

import json
import os
import re
import struct
import sys
import zlib

SECTOR = 512
UNIT_SECTORS = 256
UNIT = SECTOR * UNIT_SECTORS
HEADER_SIZE = 610
TAILER_SIZE = 601
DISK_SIZE = 253
PART_SIZE = 507
INFO_SIZE = 92
MAX_FRAME = 0x24000


class FormatError(Exception):
    pass


def checksum_ok(rec, n):
    words = struct.unpack_from("<%dI" % (n // 4), rec, 0)
    return sum(words) & 0xFFFFFFFF == 0


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def version(major, minor):
    return major * 65536 + minor


def parse_header(b):
    if len(b) < HEADER_SIZE:
        raise FormatError("short header")
    if not checksum_ok(b[:HEADER_SIZE], HEADER_SIZE):
        raise FormatError("header checksum")
    if b[8:17] != b"ZIR.IMAGE":
        raise FormatError("header tag")
    h = {
        "major": u32(b, 17), "minor": u32(b, 21), "reserved": u32(b, 25), "signature": u32(b, 29),
        "time": u32(b, 33), "compression": u32(b, 74), "unit_size": u32(b, 78),
        "comment_offset": u64(b, 82), "comment_length": u32(b, 90), "total_vol": u32(b, 94),
        "num_disks": u32(b, 98), "disk_table": u64(b, 102), "vol": u32(b, 110), "kind": u32(b, 114),
        "first_vol": u32(b, 118), "first_vol2": u32(b, 122), "inner_seq": u32(b, 126),
    }
    if not 1 <= h["num_disks"] <= 24:
        raise FormatError("disk count")
    if h["total_vol"] >= 513:
        raise FormatError("volume count")
    if h["reserved"] != 0:
        raise FormatError("reserved word")
    if h["first_vol2"] == h["vol"] and h["total_vol"] == 0:
        raise FormatError("unfinished first volume")
    return h


def parse_tailer(b):
    t = b[-TAILER_SIZE:]
    if len(t) < TAILER_SIZE or not checksum_ok(t, TAILER_SIZE):
        raise FormatError("tailer checksum")
    if t[588:597] != b"ZIR.IMAGE":
        raise FormatError("tailer tag")
    return {
        "info_count": u32(t, 512), "info_offset": u64(t, 516), "reserved": u32(t, 524),
        "total_vol": u32(t, 528), "num_disks": u32(t, 532), "disk_table": u64(t, 536),
        "comment_offset": u64(t, 544), "comment_length": u32(t, 552), "last": u32(t, 556),
        "data_begin": u64(t, 560), "loc_offset": u64(t, 568),
    }


def signed_time(packed):
    return packed - (1 << 32) if packed & 0x80000000 else packed


class Volume:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.bytes = f.read()
        self.path = path
        self.header = parse_header(self.bytes)
        self.tailer = parse_tailer(self.bytes)


class ImageSet:
    def __init__(self, folder, base):
        self.folder = folder
        self.base = base
        self.volumes = {}
        pat = re.compile(re.escape(base) + r"(\d+)\.zir$", re.IGNORECASE)
        for name in sorted(os.listdir(folder)):
            m = pat.match(name)
            if not m or m.group(1) != str(int(m.group(1))):
                continue
            try:
                v = Volume(os.path.join(folder, name))
            except FormatError:
                continue
            if v.header["vol"] == int(m.group(1)):
                self.volumes[v.header["vol"]] = v
        self.snapshots = []
        for n, v in sorted(self.volumes.items()):
            h = v.header
            if h["first_vol2"] == n:
                self.snapshots.append(self._snapshot(v))

    def volume(self, n):
        if n not in self.volumes:
            raise FormatError("missing volume %d" % n)
        return self.volumes[n]

    def _snapshot(self, v):
        h = v.header
        b = v.bytes
        comment = ""
        if h["comment_length"]:
            raw = b[h["comment_offset"]:h["comment_offset"] + min(h["comment_length"], 1026)]
            comment = raw.decode("utf-16-le").split("\0")[0][:512]
        disks = []
        for i in range(h["num_disks"]):
            o = h["disk_table"] + i * DISK_SIZE
            rec = b[o:o + DISK_SIZE]
            if len(rec) != DISK_SIZE or not checksum_ok(rec, DISK_SIZE) or rec[0:8] != b"ZIR.DISK":
                raise FormatError("disk record")
            d = {
                "name": rec[36:69].split(b"\0")[0][:32].decode("latin-1"),
                "whole": u32(rec, 73), "ext_length": u64(rec, 77), "ext_start": u64(rec, 85),
                "boot_count": u32(rec, 101), "num_parts": u32(rec, 113), "parts_offset": u64(rec, 117),
                "disk_signature": u32(rec, 129), "partitions": [],
            }
            for k in range(d["num_parts"]):
                po = d["parts_offset"] + k * PART_SIZE
                pr = b[po:po + PART_SIZE]
                if len(pr) != PART_SIZE or not checksum_ok(pr, PART_SIZE) or pr[0:8] != b"ZIR.PART":
                    raise FormatError("partition record")
                d["partitions"].append({
                    "start": u64(pr, 17), "type": pr[25], "length": u64(pr, 26), "flags": pr[63],
                    "runs_vol": u32(pr, 227), "runs_offset": u64(pr, 231), "runs_length": u32(pr, 239),
                    "first_unit_vol": u32(pr, 243), "last_unit_vol": u32(pr, 247),
                    "info_index": u32(pr, 251), "chain_start": u32(pr, 255), "signature": u32(pr, 259),
                    "parent_seq": u32(pr, 263), "parent_time": u32(pr, 267), "parent_first_vol": u32(pr, 271),
                })
            disks.append(d)
        return {
            "first_vol": h["vol"], "total_vol": h["total_vol"], "kind": h["kind"],
            "time": signed_time(h["time"]), "inner_seq": h["inner_seq"], "signature": h["signature"],
            "major": h["major"], "minor": h["minor"], "comment": comment, "disks": disks,
        }

    # ---- one partition of one snapshot ----

    def runs_of(self, part):
        data = b""
        vol, offset, left = part["runs_vol"], part["runs_offset"], part["runs_length"]
        while left > 0:
            v = self.volume(vol)
            at = offset or v.tailer["data_begin"]
            take = min(left, v.tailer["loc_offset"] - at)
            if take % 8:
                raise FormatError("run table share")
            data += v.bytes[at:at + take]
            left -= take
            vol, offset = vol + 1, 0
        runs = [struct.unpack_from("<II", data, i) for i in range(0, len(data), 8)]
        return runs

    def frames_of(self, part, snap):
        frames = []
        for k, vol in enumerate(range(part["first_unit_vol"], part["last_unit_vol"] + 1)):
            v = self.volume(vol)
            t = v.tailer
            index = part["info_index"] if k == 0 else 0
            if index >= t["info_count"]:
                raise FormatError("unit information index")
            io = t["info_offset"] + index * INFO_SIZE
            _, loc_byte_offset, data_end, loc_bytes = struct.unpack_from("<QQQI", v.bytes, io)
            lo = t["loc_offset"] + loc_byte_offset
            offs = list(struct.unpack_from("<%dQ" % (loc_bytes // 8), v.bytes, lo))
            for i, o in enumerate(offs):
                end = offs[i + 1] if i + 1 < len(offs) else data_end
                frames.append(self.unit(v.bytes[o:end], snap))
        return frames

    @staticmethod
    def unit(frame, snap):
        if len(frame) > MAX_FRAME:
            raise FormatError("frame too long")
        ver = version(snap["major"], snap["minor"])
        if ver < version(3, 1):
            raw = zlib.decompress(frame)
        else:
            over = 16 if ver >= version(3, 4) else 12
            z = frame[4:len(frame) - over + 4]
            if frame[0:4] != b"HOLE" or frame[4 + len(z):8 + len(z)] != b"IOLF":
                raise FormatError("frame magic")
            crc1 = u32(frame, 8 + len(z))
            if over == 16:
                crc2 = u32(frame, 12 + len(z))
                if crc2 and crc2 != zlib.crc32(z):
                    raise FormatError("stream crc")
            raw = zlib.decompress(z)
            if ver >= version(3, 3) and zlib.crc32(raw) != crc1:
                raise FormatError("unit crc")
        if len(raw) != UNIT:
            raise FormatError("short unit")
        return raw

    def find_part(self, snap, signature):
        for d in snap["disks"]:
            for p in d["partitions"]:
                if p["signature"] == signature:
                    return p
        return None

    def chain(self, snap, signature):
        """(snapshot, partition) pairs, newest first."""
        out = []
        part = self.find_part(snap, signature)
        if part is None:
            raise FormatError("no partition with that signature")
        out.append((snap, part))
        if snap["kind"] == 1:
            return out
        while not part["chain_start"]:
            parents = [s for s in self.snapshots
                       if s["time"] == signed_time(part["parent_time"]) and s["inner_seq"] == part["parent_seq"]]
            exact = [s for s in parents if s["first_vol"] == part["parent_first_vol"]]
            parents = exact or parents
            if not parents or len(out) > len(self.snapshots):
                raise FormatError("parent missing or chain loops")
            snap = parents[0]
            part = self.find_part(snap, signature)
            if part is None:
                raise FormatError("parent partition missing")
            out.append((snap, part))
        return out

    def extract(self, first_vol, signature):
        snap = [s for s in self.snapshots if s["first_vol"] == first_vol][0]
        links = self.chain(snap, signature)
        length = links[0][1]["length"]
        image = bytearray(length * SECTOR)
        # Oldest first, so that newer snapshots overwrite; removal runs clear older sectors.
        for s, p in reversed(links):
            runs = self.runs_of(p)
            stream = b"".join(self.frames_of(p, s))
            pos = 0
            for first, count in runs:
                n = count & 0x7FFFFFFF
                if count & 0x80000000:
                    image[first * SECTOR:(first + n) * SECTOR] = bytes(n * SECTOR)
                else:
                    image[first * SECTOR:(first + n) * SECTOR] = stream[pos * SECTOR:(pos + n) * SECTOR]
                pos += count
        return bytes(image)


def main(argv):
    if len(argv) >= 3 and argv[0] == "list":
        s = ImageSet(argv[1], argv[2])
        print(json.dumps({"snapshots": s.snapshots}, indent=1))
        return 0
    if len(argv) >= 6 and argv[0] == "extract":
        s = ImageSet(argv[1], argv[2])
        data = s.extract(int(argv[3]), int(argv[4]))
        with open(argv[5], "wb") as f:
            f.write(data)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except FormatError as e:
        print("format error: %s" % e, file=sys.stderr)
        sys.exit(1)
