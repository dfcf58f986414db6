"""Members of the AES format (method 99, extra field 0x9901) for the tests,
written from the format's definition: PBKDF2-HMAC-SHA1 (hashlib), AES in
counter mode with a little-endian counter from 1 (the block cipher below,
from FIPS-197), HMAC-SHA1 over the encrypted data, first 10 bytes.

    from aesbuild import aes_member
    m = aes_member("a.txt", data, b"pw", strength=2, version=1, method=8)

The block cipher is checked against FIPS-197's example vectors by the tests
that use it.
"""

import hashlib
import hmac
import struct

import zipbuild


def _sbox():
    # The multiplicative inverse in GF(2^8), then the affine map.
    box = [0] * 256
    p = q = 1
    while True:
        p = p ^ ((p << 1) & 0xFF) ^ (0x1B if p & 0x80 else 0)
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xFF
        if q & 0x80:
            q ^= 0x09
        x = q ^ ((q << 1 | q >> 7) & 0xFF) ^ ((q << 2 | q >> 6) & 0xFF) \
            ^ ((q << 3 | q >> 5) & 0xFF) ^ ((q << 4 | q >> 4) & 0xFF)
        box[p] = x ^ 0x63
        if p == 1:
            break
    box[0] = 0x63
    return box


SBOX = _sbox()


def _xtime(a):
    return ((a << 1) ^ (0x1B if a & 0x80 else 0)) & 0xFF


def expand_key(key):
    nk = len(key) // 4
    rounds = nk + 6
    w = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4 * (rounds + 1)):
        t = list(w[i - 1])
        if i % nk == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = _xtime(rcon)
        elif nk > 6 and i % nk == 4:
            t = [SBOX[b] for b in t]
        w.append([a ^ b for a, b in zip(w[i - nk], t)])
    return [sum(w[4 * r:4 * r + 4], []) for r in range(rounds + 1)]


def encrypt_block(round_keys, block):
    s = [b ^ k for b, k in zip(block, round_keys[0])]
    last = len(round_keys) - 1
    for r in range(1, last + 1):
        s = [SBOX[b] for b in s]
        # The state is column-major: byte 4c + r is row r of column c.
        s = [s[(4 * (c + r) + r) % 16] for c in range(4) for r in range(4)]
        if r != last:
            m = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                t = a[0] ^ a[1] ^ a[2] ^ a[3]
                m += [a[i] ^ t ^ _xtime(a[i] ^ a[(i + 1) % 4]) for i in range(4)]
            s = m
        s = [b ^ k for b, k in zip(s, round_keys[r])]
    return bytes(s)


SALT_LEN = {1: 8, 2: 12, 3: 16}


def encrypt(password, plain, strength, salt=None):
    """salt + verifier + encrypted data + code."""
    k = 8 * (strength + 1)
    salt = bytes(range(1, SALT_LEN[strength] + 1)) if salt is None else salt
    derived = hashlib.pbkdf2_hmac("sha1", password, salt, 1000, 2 * k + 2)
    keys = expand_key(derived[:k])
    out = bytearray()
    for i in range(0, len(plain), 16):
        stream = encrypt_block(keys, (i // 16 + 1).to_bytes(16, "little"))
        out += bytes(a ^ b for a, b in zip(plain[i:i + 16], stream))
    code = hmac.new(derived[k:2 * k], bytes(out), hashlib.sha1).digest()[:10]
    return salt + derived[2 * k:] + bytes(out) + code


def field(version=2, strength=3, method=0, vendor=b"AE", size=7):
    body = struct.pack("<H2sBH", version, vendor, strength, method)
    return struct.pack("<HH", 0x9901, size) + body[:size]


def aes_member(name, data, password, *, strength=3, version=2, method=0, extra=None, crc=None,
               **kw):
    """A member of the AES format; AE-1 stores the CRC (or crc), AE-2 stores 0."""
    data = zipbuild._b(data)
    packed = data if method == 0 else zipbuild.deflate_raw(data)
    f = field(version, strength, method) if extra is None else extra
    return zipbuild.Member(name, data, method=99, flags=1,
                           compressed=encrypt(password, packed, strength),
                           crc=crc if crc is not None else zipbuild.crc32(data) if version == 1 else 0,
                           version_needed=(51, 0), extra_local=f, extra_central=f, **kw)
