"""A small ZIP archive builder for the tests.

Every header field can be set by hand, so tests can craft the exact
archive a behaviour needs, including damaged ones:

    from zipbuild import Member, build
    data = build([Member("a.txt", b"hello\\n")], comment=b"hi")

A Member holds the plain data and, unless `compressed` is given, stores it
(method 0) or deflates it (method 8, raw deflate through zlib).  Fields left
as None are computed from the data.  `build` lays out local headers, data,
optional data descriptors, the central directory and the end record; every
field of the end record can be overridden, bytes can be put in front of the
archive (`prefix`, with or without adjusting the stored offsets) and after
it (`suffix`).
"""

import struct
import zlib


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def deflate_raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def dos_date(year, month, day):
    return ((year - 1980) << 9) | (month << 5) | day


def dos_time(hour, minute, second):
    return (hour << 11) | (minute << 5) | (second // 2)


def _b(x):
    return x.encode("latin-1") if isinstance(x, str) else x


class Member:
    def __init__(self, name, data=b"", *, method=None, compressed=None,
                 flags=0, mod_time=dos_time(12, 0, 0),
                 mod_date=dos_date(2020, 6, 15), crc=None, csize=None,
                 usize=None, version_made_by=(20, 0), version_needed=(20, 0),
                 internal_attr=0, external_attr=0, extra_local=b"",
                 extra_central=b"", comment=b"", local_name=None,
                 local_flags=None, local_method=None, local_crc=None,
                 local_csize=None, local_usize=None, descriptor=False,
                 descriptor_signature=True, disk_start=0, offset=None,
                 level=6, local_version=None):
        self.name = _b(name)
        self.data = _b(data)
        self.level = level
        if method is None:
            method = 0 if compressed is None else 8
        self.method = method
        if compressed is None:
            if method == 0:
                compressed = self.data
            elif method == 8:
                compressed = deflate_raw(self.data, level)
            else:
                raise ValueError("give the compressed bytes for method %d" % method)
        self.compressed = _b(compressed)
        self.flags = flags | (0x0008 if descriptor else 0)
        self.mod_time = mod_time
        self.mod_date = mod_date
        self.crc = crc32(self.data) if crc is None else crc
        self.csize = len(self.compressed) if csize is None else csize
        self.usize = len(self.data) if usize is None else usize
        self.version_made_by = version_made_by
        self.version_needed = version_needed
        self.local_version = version_needed if local_version is None else local_version
        self.internal_attr = internal_attr
        self.external_attr = external_attr
        self.extra_local = _b(extra_local)
        self.extra_central = _b(extra_central)
        self.comment = _b(comment)
        self.local_name = self.name if local_name is None else _b(local_name)
        self.local_flags = self.flags if local_flags is None else local_flags
        self.local_method = self.method if local_method is None else local_method
        self.descriptor = descriptor
        self.descriptor_signature = descriptor_signature
        # With a data descriptor the local header usually carries zeros.
        zero = descriptor
        self.local_crc = (0 if zero else self.crc) if local_crc is None else local_crc
        self.local_csize = (0 if zero else self.csize) if local_csize is None else local_csize
        self.local_usize = (0 if zero else self.usize) if local_usize is None else local_usize
        self.disk_start = disk_start
        self.offset = offset  # stored local-header offset; None = real one

    def local_header(self):
        return struct.pack(
            "<4sBBHHHHIIIHH", b"PK\x03\x04",
            self.local_version[0], self.local_version[1], self.local_flags,
            self.local_method, self.mod_time, self.mod_date, self.local_crc,
            self.local_csize, self.local_usize, len(self.local_name),
            len(self.extra_local)) + self.local_name + self.extra_local

    def data_descriptor(self):
        if not self.descriptor:
            return b""
        body = struct.pack("<III", self.crc, self.csize, self.usize)
        return (b"PK\x07\x08" + body) if self.descriptor_signature else body

    def central_header(self, offset):
        return struct.pack(
            "<4sBBBBHHHHIIIHHHHHII", b"PK\x01\x02",
            self.version_made_by[0], self.version_made_by[1],
            self.version_needed[0], self.version_needed[1], self.flags,
            self.method, self.mod_time, self.mod_date, self.crc, self.csize,
            self.usize, len(self.name), len(self.extra_central),
            len(self.comment), self.disk_start, self.internal_attr,
            self.external_attr, offset) + self.name + self.extra_central + self.comment


def end_record(*, this_disk=0, cdir_start_disk=0, entries_this_disk=0,
               total_entries=0, cdir_size=0, cdir_offset=0, comment=b"",
               comment_length=None):
    comment = _b(comment)
    n = len(comment) if comment_length is None else comment_length
    return struct.pack("<4sHHHHIIH", b"PK\x05\x06", this_disk, cdir_start_disk,
                       entries_this_disk, total_entries, cdir_size, cdir_offset,
                       n) + comment


def build(members, *, comment=b"", prefix=b"", adjust_offsets=False,
          suffix=b"", between=b"", **end_overrides):
    """The archive as bytes.

    prefix: bytes in front of the archive; with adjust_offsets the stored
    offsets count them (as a self-extractor would), else they do not.
    between: bytes between the last member and the central directory.
    end_overrides: any field of end_record (this_disk, cdir_size, ...).
    """
    base = len(prefix) if adjust_offsets else 0
    body = bytearray()
    offsets = []
    for m in members:
        offsets.append(len(body) + base)
        body += m.local_header() + m.compressed + m.data_descriptor()
    body += _b(between)
    cdir_offset = len(body) + base
    cdir = bytearray()
    for m, off in zip(members, offsets):
        cdir += m.central_header(off if m.offset is None else m.offset)
    fields = dict(entries_this_disk=len(members), total_entries=len(members),
                  cdir_size=len(cdir), cdir_offset=cdir_offset, comment=comment)
    fields.update(end_overrides)
    return bytes(_b(prefix)) + bytes(body) + bytes(cdir) + end_record(**fields) + _b(suffix)


def write(path, members, **kw):
    data = build(members, **kw)
    with open(path, "wb") as f:
        f.write(data)
    return data


# ---------------------------------------------------------------- the traditional cipher

def _crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


class Cipher:
    """The traditional ZIP cipher's three keys."""

    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, b):
        k = self.k
        k[0] = (k[0] >> 8) ^ CRC_TABLE[(k[0] ^ b) & 0xFF]
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = (k[2] >> 8) ^ CRC_TABLE[(k[2] ^ (k[1] >> 24)) & 0xFF]

    def stream(self):
        t = (self.k[2] & 0xFFFF) | 2
        return ((t * (t ^ 1)) & 0xFFFF) >> 8

    def encrypt(self, plain):
        out = bytearray()
        for p in plain:
            out.append(p ^ self.stream())
            self.update(p)
        return bytes(out)

    def decrypt(self, cipher):
        out = bytearray()
        for c in cipher:
            p = c ^ self.stream()
            self.update(p)
            out.append(p)
        return bytes(out)


def encrypt(password, data, check, head=bytes(range(1, 12))):
    """The 12-byte header (11 filler bytes and the check byte) and data,
    encrypted with password."""
    return Cipher(password).encrypt(head + bytes([check]) + data)
