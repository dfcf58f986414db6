"""Archives with 64-bit sizes, offsets and counts, built sparse.

A member's data may be `Zeros(n, head, tail)`: n bytes that are zeros but
for `head` at the start and `tail` at the end.  Such data is never held in
memory: the archive is laid out as pieces at file offsets, and `write`
seeks over the zeros, so that a member of 5 GiB costs a hole in the file
and no disk.  The CRC of the zeros comes from the CRC's algebra, not from
the bytes.

    from zip64build import Member64, Zeros, Archive
    layout = Archive([Member64("big", Zeros(5 << 30, b"head", b"tail")),
                      Member64("after.txt", b"after\\n")]).write(path)

The ZIP64 extra field (0x0001) of a central header holds the values that
are too large for their 32-bit field, or those named in `zip64`; a local
header carries both sizes in its own 0x0001 field when either is too large,
or when `local_zip64` asks for it.  A member with `descriptor` has its CRC
and sizes after its data, 8 bytes each when its local header has a 0x0001
field.  The ZIP64 end record and its locator are written when a count,
size or offset of the central directory needs them, or when `zip64_end`
asks; the 32-bit end record then holds 0xFFFF / 0xFFFFFFFF where a value
does not fit (or everywhere, with `saturate_end`).  Every field of the
ZIP64 end record and of the locator can be overridden, to damage them.
"""

import struct
import zlib

from zipbuild import crc32, deflate_raw, dos_date, dos_time

SAT16 = 0xFFFF
SAT32 = 0xFFFFFFFF
GiB = 1 << 30



# ---------------------------------------------------------------- CRC of zeros

def _gf2_times(matrix, vector):
    total = 0
    i = 0
    while vector:
        if vector & 1:
            total ^= matrix[i]
        vector >>= 1
        i += 1
    return total


def _gf2_square(matrix):
    return [_gf2_times(matrix, column) for column in matrix]


def _zero_byte_operators():
    """The CRC register's change over 1, 2, 4, 8, ... zero bytes: each a
    linear map on its 32 bits, given as the images of the single bits."""
    one_bit = [0xEDB88320] + [1 << i for i in range(31)]
    op = _gf2_square(_gf2_square(_gf2_square(one_bit)))   # 8 bits
    ops = []
    for _ in range(64):
        ops.append(op)
        op = _gf2_square(op)
    return ops


_ZERO_OPS = _zero_byte_operators()


def crc32_zeros(n, crc=0):
    """zlib.crc32(bytes(n), crc), in time logarithmic in n."""
    register = crc ^ SAT32
    i = 0
    while n:
        if n & 1:
            register = _gf2_times(_ZERO_OPS[i], register)
        n >>= 1
        i += 1
    return register ^ SAT32


# ---------------------------------------------------------------- members

class Zeros:
    """n bytes of data, all zero but for head and tail."""

    def __init__(self, n, head=b"", tail=b""):
        assert len(head) + len(tail) <= n
        self.n, self.head, self.tail = n, head, tail

    def __len__(self):
        return self.n

    def crc(self):
        c = zlib.crc32(self.head)
        c = crc32_zeros(self.n - len(self.head) - len(self.tail), c)
        return zlib.crc32(self.tail, c) & SAT32


class Member64:
    def __init__(self, name, data=b"", *, method=None, zip64=None, local_zip64=None,
                 descriptor=False, flags=0, version_made_by=(45, 3), version_needed=None,
                 external_attr=0o100644 << 16, internal_attr=0,
                 mod_date=dos_date(2020, 6, 15), mod_time=dos_time(12, 0, 0),
                 extra_central=b"", extra_local=b"", comment=b""):
        self.name = name.encode() if isinstance(name, str) else name
        self.data = data
        if isinstance(data, Zeros):
            assert method in (None, 0), "Zeros are stored"
            self.method = 0
            self.compressed = data
            self.crc = data.crc()
        else:
            self.method = (0 if len(data) < 16 else 8) if method is None else method
            self.compressed = data if self.method == 0 else deflate_raw(data)
            self.crc = crc32(data)
        self.usize = len(data)
        self.csize = len(self.compressed)
        self.zip64 = zip64            # None: the fields that need it
        self.local_zip64 = local_zip64
        self.descriptor = descriptor
        self.flags = flags | (0x0008 if descriptor else 0)
        self.version_made_by = version_made_by
        self.version_needed = version_needed
        self.external_attr = external_attr
        self.internal_attr = internal_attr
        self.mod_date, self.mod_time = mod_date, mod_time
        self.extra_central = extra_central
        self.extra_local = extra_local
        self.comment = comment

    def central_fields(self, offset):
        """The 0x0001 fields of the central header, in their fixed order."""
        if self.zip64 is not None:
            return [f for f in ("usize", "csize", "offset", "disk") if f in self.zip64]
        values = dict(usize=self.usize, csize=self.csize, offset=offset)
        return [f for f in ("usize", "csize", "offset") if values[f] >= SAT32]

    def has_local_zip64(self):
        if self.local_zip64 is not None:
            return self.local_zip64
        return self.usize >= SAT32 or self.csize >= SAT32

    def needed(self, offset):
        if self.version_needed is not None:
            return self.version_needed
        uses = self.has_local_zip64() or self.central_fields(offset)
        return (45, 0) if uses else (20, 0)

    def local_header(self, offset):
        extra = b""
        crc, csize, usize = self.crc, self.csize, self.usize
        if self.descriptor:
            crc, csize, usize = 0, 0, 0
        if self.has_local_zip64():
            extra = struct.pack("<HHQQ", 1, 16, usize, csize)
            csize = usize = SAT32
        extra += self.extra_local
        v = self.needed(offset)
        return struct.pack("<4sBBHHHHIIIHH", b"PK\x03\x04", v[0], v[1], self.flags,
                           self.method, self.mod_time, self.mod_date, crc, csize, usize,
                           len(self.name), len(extra)) + self.name + extra

    def data_descriptor(self):
        if not self.descriptor:
            return b""
        wide = "<4sIQQ" if self.has_local_zip64() else "<4sIII"
        return struct.pack(wide, b"PK\x07\x08", self.crc, self.csize, self.usize)

    def central_header(self, offset):
        fields = self.central_fields(offset)
        values = dict(usize=self.usize, csize=self.csize, offset=offset, disk=0)
        body = b"".join(struct.pack("<I" if f == "disk" else "<Q", values[f]) for f in fields)
        extra = (struct.pack("<HH", 1, len(body)) + body if fields else b"") + self.extra_central
        shown = {f: (SAT32 if f in fields else values[f]) for f in ("usize", "csize", "offset")}
        disk = SAT16 if "disk" in fields else 0
        v = self.needed(offset)
        return struct.pack(
            "<4sBBBBHHHHIIIHHHHHII", b"PK\x01\x02",
            self.version_made_by[0], self.version_made_by[1], v[0], v[1], self.flags,
            self.method, self.mod_time, self.mod_date, self.crc, shown["csize"],
            shown["usize"], len(self.name), len(extra), len(self.comment), disk,
            self.internal_attr, self.external_attr, shown["offset"]
        ) + self.name + extra + self.comment


# ---------------------------------------------------------------- archives

class Layout:
    """Where the parts of an archive lie.  The members' and the central
    directory's offsets are the stored ones (without a prefix that they do
    not count); those of the ZIP64 end record, its locator and the end
    record are positions in the file."""

    def __init__(self):
        self.pieces = []       # (file position, bytes), in order
        self.size = 0
        self.offsets = []      # each member's local header
        self.data_offsets = []
        self.cdir_offset = self.cdir_size = None
        self.record_offset = self.locator_offset = None
        self.end_offset = None

    def put(self, data):
        if data:
            self.pieces.append((self.size, bytes(data)))
        self.size += len(data)

    def skip(self, n):
        self.size += n

    def bytes(self):
        """The whole archive in memory (for small ones)."""
        out = bytearray(self.size)
        for at, data in self.pieces:
            out[at:at + len(data)] = data
        return bytes(out)


class Archive:
    """members, then the central directory and end records.

    prefix: bytes in front, not counted by the stored offsets unless
    adjust_offsets (a self-extractor that was rewritten).
    zip64_end: None writes the ZIP64 end record and locator when needed,
    True always, False never.
    saturate_end: the 32-bit end record holds 0xFFFF / 0xFFFFFFFF in every
    count, size and offset field; else only where a value does not fit.
    record, locator: overrides of the ZIP64 end record's fields (signature,
    size, made_by, needed, this_disk, cdir_disk, entries_this_disk,
    total_entries, cdir_size, cdir_offset, extensible) and the locator's
    (signature, record_disk, record_offset, total_disks).
    end: overrides of the 32-bit end record's fields, as zipbuild.end_record
    names them.
    """

    def __init__(self, members, *, prefix=b"", adjust_offsets=False, zip64_end=None,
                 saturate_end=False, record=None, locator=None, end=None, comment=b""):
        self.members = members
        self.prefix = prefix
        self.adjust_offsets = adjust_offsets
        self.zip64_end = zip64_end
        self.saturate_end = saturate_end
        self.record = record or {}
        self.locator = locator or {}
        self.end = end or {}
        self.comment = comment

    def layout(self):
        out = Layout()
        out.put(self.prefix)
        base = 0 if self.adjust_offsets else len(self.prefix)
        for m in self.members:
            offset = out.size - base
            out.offsets.append(offset)
            out.put(m.local_header(offset))
            out.data_offsets.append(out.size - base)
            if isinstance(m.compressed, Zeros):
                z = m.compressed
                out.put(z.head)
                out.skip(z.n - len(z.head) - len(z.tail))
                out.put(z.tail)
            else:
                out.put(m.compressed)
            out.put(m.data_descriptor())
        cdir_offset = out.size - base
        cdir = b"".join(m.central_header(off) for m, off in zip(self.members, out.offsets))
        out.put(cdir)
        n = len(self.members)
        out.cdir_offset, out.cdir_size = cdir_offset, len(cdir)
        needs = n >= SAT16 or len(cdir) >= SAT32 or cdir_offset >= SAT32
        if self.zip64_end or (self.zip64_end is None and needs):
            record_offset = out.size - base
            r = dict(signature=b"PK\x06\x06", size=None, made_by=45, needed=45,
                     this_disk=0, cdir_disk=0, entries_this_disk=n, total_entries=n,
                     cdir_size=len(cdir), cdir_offset=cdir_offset, extensible=b"")
            r.update(self.record)
            size = 44 + len(r["extensible"]) if r["size"] is None else r["size"]
            out.record_offset = out.size
            out.put(struct.pack("<4sQHHIIQQQQ", r["signature"], size, r["made_by"], r["needed"],
                                r["this_disk"], r["cdir_disk"], r["entries_this_disk"],
                                r["total_entries"], r["cdir_size"], r["cdir_offset"])
                    + r["extensible"])
            loc = dict(signature=b"PK\x06\x07", record_disk=0, record_offset=record_offset,
                       total_disks=1)
            loc.update(self.locator)
            out.locator_offset = out.size
            out.put(struct.pack("<4sIQI", loc["signature"], loc["record_disk"],
                                loc["record_offset"], loc["total_disks"]))
            sat = self.saturate_end
            fields = dict(entries_this_disk=SAT16 if sat or n >= SAT16 else n,
                          cdir_size=SAT32 if sat or len(cdir) >= SAT32 else len(cdir),
                          cdir_offset=SAT32 if sat or cdir_offset >= SAT32 else cdir_offset)
            fields["total_entries"] = fields["entries_this_disk"]
        else:
            fields = dict(entries_this_disk=n, total_entries=n, cdir_size=len(cdir),
                          cdir_offset=cdir_offset)
        fields.update(self.end)
        out.end_offset = out.size
        comment = self.comment
        n = len(comment) if "comment_length" not in fields else fields.pop("comment_length")
        out.put(struct.pack("<4sHHHHIIH", b"PK\x05\x06", fields.pop("this_disk", 0),
                            fields.pop("cdir_start_disk", 0), fields["entries_this_disk"],
                            fields["total_entries"], fields["cdir_size"],
                            fields["cdir_offset"], n) + comment)
        return out

    def bytes(self):
        return self.layout().bytes()

    def write(self, path):
        """Writes the archive with holes for the zeros; returns its Layout."""
        out = self.layout()
        with open(path, "wb") as f:
            for at, data in out.pieces:
                f.seek(at)
                f.write(data)
            f.truncate(out.size)
        return out
