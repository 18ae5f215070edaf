#!/usr/bin/env python3
"""Makes firmware update files, good ones and deliberately broken ones.

File layout (offsets in bytes):
  0   4   magic "NQDF"
  4   4   type: "RTFS" (system image); "fw" and "sw" padded with two zero bytes
  8   4   checksum of the payload, big-endian
  12  4   payload length, big-endian
  16  16  unused (zero)
  32  1   version major
  33  1   version minor
  34  2   version patch, big-endian
  36  32  unused (zero)
  68  60  15 compatibility words, little-endian: bits 0-23 product id,
          bits 24-31 hardware byte (major * 16 + minor); unused words are 0
  128 ... payload
Optional trailer (--sign): "SIG1", 4-byte big-endian length L, L bytes of
signature (openssl dgst -sha256 -sign KEY over the header and the payload).

Checksum: reflected CRC-32 (0xEDB88320), initial value 0, no final
inversion; "abc" gives 0xCA6598D0.

Examples:
  mkupdate.py --type RTFS --version 20.1.17 --compat 295:1.0 \\
      --payload-size 4194304 -o u.bin
  mkupdate.py --compat 295:1.0 --payload image.bin --sign key.pem -o u.bin
  mkupdate.py --compat 295:1.0 --payload-size 1000 --flip-bit 77 -o bad.bin
  mkupdate.py --selftest
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HEADER_SIZE = 128
COMPAT_WORDS = 15
CHUNK = 1 << 20
HEADER = struct.Struct(">4s4sII16sBBH32s60s")
assert HEADER.size == HEADER_SIZE


def checksum(data, crc=0):
    """Running checksum: initial 0, no inversion (zlib's CRC without its
    inversions)."""
    return zlib.crc32(data, crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def parse_compat(text):
    """PRODUCT:HWMAJOR.HWMINOR -> the little-endian word's value."""
    try:
        product, hw = text.split(":")
        major, minor = hw.split(".")
        product, major, minor = int(product), int(major), int(minor)
    except ValueError:
        raise argparse.ArgumentTypeError("want PRODUCT:HWMAJOR.HWMINOR, got %r" % text)
    if not (0 <= product < 1 << 24 and 0 <= major < 16 and 0 <= minor < 16):
        raise argparse.ArgumentTypeError("out of range: %r" % text)
    return (major * 16 + minor) << 24 | product


def parse_version(text):
    try:
        major, minor, patch = (int(x) for x in text.split("."))
    except ValueError:
        raise argparse.ArgumentTypeError("want MAJOR.MINOR.PATCH, got %r" % text)
    if not (0 <= major < 256 and 0 <= minor < 256 and 0 <= patch < 65536):
        raise argparse.ArgumentTypeError("out of range: %r" % text)
    return major, minor, patch


def four(text):
    raw = text.encode("latin-1")
    if len(raw) > 4:
        raise argparse.ArgumentTypeError("at most 4 characters: %r" % text)
    return raw.ljust(4, b"\0")


def number(text):
    return int(text, 0)


PERIOD = bytes((i * 7 + 3) & 0xFF for i in range(251))
REPEATED = PERIOD * (CHUNK // len(PERIOD) + 2)


def pattern_chunks(size, kind):
    """The generated payload in chunks: (bytes or None for a hole, length)."""
    offset = 0
    while offset < size:
        n = min(CHUNK, size - offset)
        if kind == "zero":
            yield None, n
        else:
            # A pattern of a prime period, so no two chunks look alike.
            start = offset % len(PERIOD)
            yield REPEATED[start:start + n], n
        offset += n


def build_header(magic, ftype, crc, length, version, compat):
    words = list(compat) + [0] * (COMPAT_WORDS - len(compat))
    return HEADER.pack(magic, ftype, crc, length, b"\0" * 16, version[0], version[1], version[2],
                       b"\0" * 32, struct.pack("<15I", *words))


def write_file(out_path, args):
    """Writes header and payload; returns (header bytes, payload length)."""
    with open(out_path, "w+b") as out:
        out.seek(HEADER_SIZE)
        crc = 0
        length = 0
        if args.payload:
            with open(args.payload, "rb") as src:
                while True:
                    block = src.read(CHUNK)
                    if not block:
                        break
                    crc = checksum(block, crc)
                    out.write(block)
                    length += len(block)
        else:
            zeros = bytes(CHUNK)
            for block, n in pattern_chunks(args.payload_size, args.pattern):
                if block is None:
                    crc = checksum(zeros[:n], crc)
                    out.seek(n, os.SEEK_CUR)  # a hole: sparse on disk
                else:
                    crc = checksum(block, crc)
                    out.write(block)
                length += n
            out.truncate(HEADER_SIZE + length)
        header = build_header(args.magic, args.type,
                              crc if args.checksum is None else args.checksum,
                              length if args.length is None else args.length,
                              args.version, args.compat)
        out.seek(0)
        out.write(header)
        if args.flip_bit is not None:
            if not 0 <= args.flip_bit < 8 * length:
                sys.exit("mkupdate: --flip-bit beyond the payload")
            pos = HEADER_SIZE + args.flip_bit // 8
            out.seek(pos)
            byte = out.read(1)[0] ^ (1 << (args.flip_bit % 8))
            out.seek(pos)
            out.write(bytes([byte]))
    return header, length


def append_signature(out_path, length, key):
    """Signs header and payload with openssl and appends the trailer."""
    with open(out_path, "rb") as src:
        proc = subprocess.Popen(["openssl", "dgst", "-sha256", "-sign", key, "-binary"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        left = HEADER_SIZE + length
        while left > 0:
            block = src.read(min(CHUNK, left))
            if not block:
                break
            proc.stdin.write(block)
            left -= len(block)
        proc.stdin.close()
        sig = proc.stdout.read()
        if proc.wait() != 0 or not sig:
            sys.exit("mkupdate: openssl could not sign with %s" % key)
    with open(out_path, "ab") as out:
        out.write(b"SIG1" + struct.pack(">I", len(sig)) + sig)


def decode(path):
    """The header fields of a file, by the table."""
    with open(path, "rb") as f:
        raw = f.read(HEADER_SIZE)
    magic, ftype, crc, length, unused1, major, minor, patch, unused2, compat = HEADER.unpack(raw)
    return {"magic": magic, "type": ftype, "checksum": crc, "length": length,
            "unused": unused1 + unused2, "version": (major, minor, patch),
            "compat": list(struct.unpack("<15I", compat))}


def selftest():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    check(checksum(b"abc") == 0xCA6598D0, "checksum of abc is 0xCA6598D0")
    check(checksum(b"c", checksum(b"ab")) == 0xCA6598D0, "checksum runs over chunks")
    check(checksum(b"") == 0, "checksum of nothing is 0")
    # A bit-by-bit reference of the same checksum.
    ref = 0
    for byte in b"The quick brown fox":
        ref ^= byte
        for _ in range(8):
            ref = (ref >> 1) ^ (0xEDB88320 if ref & 1 else 0)
    check(checksum(b"The quick brown fox") == ref, "checksum matches the bitwise form")
    check(parse_compat("295:1.0") == 0x10000127, "295:1.0 is the word 0x10000127")

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "u.bin")
        args = make_parser().parse_args(
            ["--type", "RTFS", "--version", "20.1.17", "--compat", "295:1.0", "--compat", "287:2.3",
             "--payload-size", str(3 * CHUNK + 5), "-o", out])
        write_file(out, args)
        d = decode(out)
        check(d["magic"] == b"NQDF", "magic")
        check(d["type"] == b"RTFS", "type")
        check(d["length"] == 3 * CHUNK + 5, "length")
        check(d["version"] == (20, 1, 17), "version")
        check(d["compat"][:3] == [0x10000127, 0x2300011F, 0], "compatibility words")
        check(d["unused"] == bytes(48), "unused bytes are zero")
        with open(out, "rb") as f:
            raw = f.read()
        check(raw[68:72] == bytes([0x27, 0x01, 0x00, 0x10]), "word bytes 27 01 00 10")
        check(len(raw) == HEADER_SIZE + 3 * CHUNK + 5, "file size")
        check(d["checksum"] == checksum(raw[HEADER_SIZE:]), "header checksum over the payload")

        sparse = os.path.join(tmp, "z.bin")
        write_file(sparse, make_parser().parse_args(
            ["--compat", "295:1.0", "--payload-size", str(2 * CHUNK), "--pattern", "zero", "-o", sparse]))
        with open(sparse, "rb") as f:
            raw = f.read()
        check(raw[HEADER_SIZE:] == bytes(2 * CHUNK), "zero pattern")
        check(decode(sparse)["checksum"] == checksum(bytes(2 * CHUNK)), "zero pattern checksum")

        flipped = os.path.join(tmp, "f.bin")
        write_file(flipped, make_parser().parse_args(
            ["--compat", "295:1.0", "--payload-size", "100", "--flip-bit", "9", "-o", flipped]))
        with open(flipped, "rb") as f:
            raw_f = f.read()
        with open(out, "rb") as f:
            raw_o = f.read(HEADER_SIZE + 100)
        check(raw_f[HEADER_SIZE + 1] == raw_o[HEADER_SIZE + 1] ^ 2, "flip-bit flips one payload bit")
        check(decode(flipped)["checksum"] == checksum(raw_o[HEADER_SIZE:HEADER_SIZE + 100]),
              "flip-bit keeps the checksum of the unflipped payload")

        fw = os.path.join(tmp, "fw.bin")
        write_file(fw, make_parser().parse_args(["--type", "fw", "--payload-size", "1", "-o", fw]))
        check(decode(fw)["type"] == b"fw\0\0", "type fw padded with zeros")

    for f in failures:
        print("selftest failed:", f)
    print("selftest %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


def make_parser():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-o", "--output", help="the update file to write")
    p.add_argument("--magic", type=four, default=b"NQDF", help="magic (default NQDF)")
    p.add_argument("--type", type=four, default=b"RTFS", help="RTFS, fw, sw or any 4 characters")
    p.add_argument("--version", type=parse_version, default=(0, 0, 0), help="MAJOR.MINOR.PATCH")
    p.add_argument("--compat", type=parse_compat, action="append", default=[],
                   help="PRODUCT:HWMAJOR.HWMINOR (repeatable, at most 15)")
    src = p.add_mutually_exclusive_group()
    src.add_argument("--payload", help="payload file")
    src.add_argument("--payload-size", type=number, default=0, help="generated payload of N bytes")
    p.add_argument("--pattern", choices=["counter", "zero"], default="counter",
                   help="generated payload: counter bytes or zeros (written sparse)")
    p.add_argument("--length", type=number, help="length field instead of the payload's length")
    p.add_argument("--checksum", type=number, help="checksum field instead of the computed one")
    p.add_argument("--flip-bit", type=number, help="flip payload bit N after the checksum is taken")
    p.add_argument("--sign", metavar="KEY.pem", help="append a signature trailer made with this private key")
    p.add_argument("--selftest", action="store_true", help="check the checksum and the layout, then exit")
    return p


def main():
    args = make_parser().parse_args()
    if args.selftest:
        return selftest()
    if not args.output:
        sys.exit("mkupdate: -o FILE is needed")
    if len(args.compat) > COMPAT_WORDS:
        sys.exit("mkupdate: at most %d --compat entries" % COMPAT_WORDS)
    for name in ("length", "checksum"):
        value = getattr(args, name)
        if value is not None and not 0 <= value < 1 << 32:
            sys.exit("mkupdate: --%s must fit 32 bits" % name)
    header, length = write_file(args.output, args)
    if args.sign:
        append_signature(args.output, length, args.sign)
    return 0


if __name__ == "__main__":
    sys.exit(main())
