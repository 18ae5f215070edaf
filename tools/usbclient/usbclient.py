"""Client library for the USB device server's client protocol.

Speaks the protocol over plain TCP or TLS, computes the key proofs, and keeps
the server's unsolicited notices apart from the replies to requests. A reader
thread reads frames all the time, because the server drops a client that
stops taking its completions.

Everything the server sends is checked strictly: a reply opcode the protocol
does not have, an absurd payload length or a notice with an unknown code
raises ProtocolError, so frames that ever interleave are caught.
"""

import ctypes
import ctypes.util
import hashlib
import queue
import select
import socket
import ssl
import struct
import threading
import time

PLAIN_PORT = 9200
TLS_PORT = 9443

# Request opcodes by name.
OP_HELLO = 1
OP_OLD_LIST = 2
OP_CLAIM_INTERFACE = 4
OP_RELEASE_INTERFACE = 5
OP_RELEASE = 6
OP_SUBMIT_URB = 8
OP_UNLINK_URB = 9
OP_ABORT_ENDPOINT = 11
OP_CLEAR_HALT = 12
OP_RESET_DEVICE = 13
OP_KEEPALIVE = 16
OP_SET_CONFIGURATION = 21
OP_TAG_LIST = 22
OP_CONNECTED_MASK = 23
OP_SERVER_NAME = 24
OP_CONNECT = 25
OP_OWNER = 26
OP_SERVER_INFO = 27
OP_DEVICE_LIST = 29
OP_CONNECT_KEY = 30
OP_SERVER_INFO_NAME = 31

# Opcodes the server reads nothing for and never answers.
IGNORED_OPCODES = (3, 7, 18, 20)
# Opcodes on which the server closes the connection without a reply.
ENDING_OPCODES = (0, 10, 14, 15, 17, 19, 28)

REPLY_BIT = 0x1000
REPLY_URB_FINAL = 0x1008
REPLY_URB_PIECE = 0x101C
# Every opcode the server may answer, plus the intermediate URB piece.
REPLY_OPCODES = frozenset(
    REPLY_BIT + op
    for op in (1, 2, 4, 5, 6, 8, 9, 11, 12, 13, 16, 21, 22, 23, 24, 25, 26,
               27, 29, 30, 31)) | {REPLY_URB_PIECE}

NOTICE_TAKEN = 17
NOTICE_DISCONNECT = 19
NOTICE_LENGTHS = {NOTICE_TAKEN: 2, NOTICE_DISCONNECT: 8}
# Kinds of notice 19.
DISCONNECT_WEB = 1
DISCONNECT_POWER = 2
DISCONNECT_KEY_EXPIRED = 4
DISCONNECT_KEY_EXPIRES = 132

STATUS_DONE = 0
STATUS_GONE = 2
STATUS_FAILED = 3
STATUS_REFUSED = 5

TYPE_ISO = 0
TYPE_INTERRUPT = 1
TYPE_CONTROL = 2
TYPE_BULK = 3

# Largest payload accepted from the server. Transfers are answered in pieces
# far below this; anything larger means the stream is out of step.
MAX_PAYLOAD = 16 * 1024 * 1024

REQUEST_HEADER = struct.Struct(">4sII I")
REPLY_HEADER_LEN = 24
NOTICE_HEADER_LEN = 16
URB_HEADER = struct.Struct(">BBBBII")
ISO_DESCRIPTOR = struct.Struct("<IIII")
ISO_MARKER = 0x12345678
DEV_ENTRY_LEN = 22
HELLO_PAYLOAD = bytes.fromhex("006C000AFFF3")
SERVER_INFO_MAGIC = bytes.fromhex("006C000A")


class ProtocolError(Exception):
    """The server sent something the protocol does not allow."""


class ConnectionClosed(Exception):
    """The server closed the connection."""


class ReplyTimeout(Exception):
    """No matching frame arrived in time."""


# ---------------------------------------------------------------- key proofs

ALPHABET = ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
            "0123456789+/")
DES_ENTRY_LEN = 12
SHA_ENTRY_LEN = 22
MAX_SHA_KEY = 67

_libcrypto = None


def _des_fcrypt():
    global _libcrypto
    if _libcrypto is None:
        name = ctypes.util.find_library("crypto") or "libcrypto.so.3"
        try:
            lib = ctypes.CDLL("libcrypto.so.3")
        except OSError:
            lib = ctypes.CDLL(name)
        fn = lib.DES_fcrypt
        fn.restype = ctypes.c_char_p
        fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
        _libcrypto = fn
    return _libcrypto


def des_salt(salt):
    """The two crypt salt characters derived from a 32-bit salt value."""
    v = salt & 0xFFFFFFFF
    return (ALPHABET[(v ^ (v >> 24)) & 63] +
            ALPHABET[((v >> 16) ^ (v >> 8)) & 63])


def des_crypt(key, salt_chars):
    """Traditional DES Unix crypt of key with a two-character salt (13 chars).

    OpenSSL's DES_fcrypt takes every salt character; the C library's crypt()
    refuses "+", which some salt values produce."""
    out = ctypes.create_string_buffer(14)
    res = _des_fcrypt()(key.encode(), salt_chars.encode(), out)
    if res is None:
        raise ValueError("DES_fcrypt failed")
    return res.decode("ascii")


def des_proof(key, salt):
    """The 11 proof characters a client sends in the DES form."""
    return des_crypt(key, des_salt(salt))[2:]


def sha_prefix(salt):
    """The four characters put before the key in the SHA-1 form."""
    v = salt & 0xFFFFFFFF
    return "".join(ALPHABET[(v >> s) & 63] for s in (24, 16, 8, 0))


def sha_proof(key, salt):
    """The 20-byte SHA-1 proof; only the first 67 key characters count."""
    text = sha_prefix(salt).encode() + key.encode()[:MAX_SHA_KEY]
    return hashlib.sha1(text).digest()


def proof_list(form, proofs, count=None):
    """A key proof list: form "des" or "sha1", proofs a list of (port, key,
    salt) or (port, raw proof bytes). count overrides the entry count byte,
    for malformed-list tests."""
    entries = []
    for p in proofs:
        port, key = p[0], p[1]
        if form == "des":
            proof = des_proof(key, p[2]).encode() if len(p) > 2 else key
            if len(proof) != 11:
                raise ValueError("a DES proof has 11 characters")
            entries.append(struct.pack(">B", port) + proof)
        elif form == "sha1":
            proof = sha_proof(key, p[2]) if len(p) > 2 else key
            if len(proof) != 20:
                raise ValueError("a SHA-1 proof has 20 bytes")
            entries.append(struct.pack(">H", port) + proof)
        else:
            raise ValueError("form is des or sha1")
    magic = b"VYR" if form == "des" else b"VYr"
    n = len(entries) if count is None else count
    return magic + bytes([n & 0xFF]) + b"".join(entries)


# ------------------------------------------------------------------ records

def request_header(opcode, tag, length=0, echo=0, iso_count=0):
    """The 16-byte request header. tag is an int or 4 raw bytes."""
    if isinstance(tag, int):
        tag = struct.pack(">I", tag & 0xFFFFFFFF)
    if len(tag) != 4:
        raise ValueError("tag has 4 bytes")
    word0 = struct.pack(">I", (iso_count & 0xFFFFFF) << 8 | (echo & 0xFF))
    return word0 + struct.pack(">I", opcode & 0xFFFFFFFF) + tag + \
        struct.pack(">I", length & 0xFFFFFFFF)


def urb_header(slot, port, endpoint, xfer_type, in_length, out_length):
    return URB_HEADER.pack(slot, port, endpoint, xfer_type, in_length,
                           out_length)


def iso_request_descriptors(lengths, statuses=None):
    statuses = statuses or [0] * len(lengths)
    return b"".join(ISO_DESCRIPTOR.pack(s, 0, n, 0)
                    for s, n in zip(statuses, lengths))


def setup_packet(bm_request_type, b_request, w_value, w_index, w_length):
    """The control setup packet as the server wants it: 16-bit fields
    big-endian (the server turns them into USB order itself)."""
    return struct.pack(">BBHHH", bm_request_type, b_request, w_value, w_index,
                       w_length)


def parse_iso_completion(payload, count):
    """Split an isochronous IN completion into packets: a list of dicts with
    status, offset, actual length and the packet's data."""
    need = count * ISO_DESCRIPTOR.size
    if len(payload) < need:
        raise ProtocolError("iso completion: %d bytes for %d descriptors"
                            % (len(payload), count))
    data = payload[need:]
    packets = []
    for k in range(count):
        status, offset, actual, marker = ISO_DESCRIPTOR.unpack_from(
            payload, k * ISO_DESCRIPTOR.size)
        if marker != ISO_MARKER:
            raise ProtocolError("iso completion: descriptor %d marker %#x"
                                % (k, marker))
        if offset + actual > len(data):
            raise ProtocolError("iso completion: packet %d past the data" % k)
        packets.append({"status": status, "offset": offset, "actual": actual,
                        "data": data[offset:offset + actual]})
    return packets


def parse_device_entry(entry):
    """One 22-byte device list entry; the descriptor comes back in USB order
    as well as in fields."""
    if len(entry) != DEV_ENTRY_LEN:
        raise ProtocolError("device entry of %d bytes" % len(entry))
    slot, port, speed, access = entry[0], entry[1], entry[2], entry[3]
    d = bytearray(entry[4:])
    bcd_usb, = struct.unpack_from(">H", d, 2)
    vendor, product, bcd_device = struct.unpack_from(">HHH", d, 8)
    usb_order = bytearray(d)
    struct.pack_into("<H", usb_order, 2, bcd_usb)
    struct.pack_into("<HHH", usb_order, 8, vendor, product, bcd_device)
    return {"slot": slot, "port": port, "speed": speed, "access": access,
            "bcdUSB": bcd_usb, "idVendor": vendor, "idProduct": product,
            "bcdDevice": bcd_device, "bDeviceClass": d[4],
            "bNumConfigurations": d[17], "descriptor": bytes(usb_order)}


def parse_device_list(payload):
    if len(payload) < 3:
        raise ProtocolError("device list of %d bytes" % len(payload))
    n = payload[0]
    size, = struct.unpack_from(">H", payload, 1)
    if size != DEV_ENTRY_LEN * n or len(payload) != 3 + size:
        raise ProtocolError("device list: %d entries, size %d, %d bytes"
                            % (n, size, len(payload)))
    return [parse_device_entry(payload[3 + i * DEV_ENTRY_LEN:
                                       3 + (i + 1) * DEV_ENTRY_LEN])
            for i in range(n)]


def parse_owner(payload):
    """Owner information: code bits, and when present the owner's address
    and user name."""
    if len(payload) < 4:
        raise ProtocolError("owner information of %d bytes" % len(payload))
    code, = struct.unpack_from(">I", payload, 0)
    info = {"code": code, "connected": bool(code & 1),
            "tls_only": bool(code & 2), "ids_refused": bool(code & 4),
            "address": None, "user": None}
    rest = payload[4:]
    if rest:
        if len(rest) < 5:
            raise ProtocolError("owner record of %d bytes" % len(rest))
        kind, alen = rest[0], rest[1]
        if (kind, alen) not in ((3, 4), (4, 16)) or rest[2:5] != b"\0\0\0":
            raise ProtocolError("owner record kind %d length %d"
                                % (kind, alen))
        if len(rest) < 5 + alen:
            raise ProtocolError("owner record address short")
        family = socket.AF_INET if kind == 3 else socket.AF_INET6
        info["address"] = socket.inet_ntop(family, rest[5:5 + alen])
        info["user"] = rest[5 + alen:].decode("utf-8", "replace")
    return info


def parse_tag_list(payload):
    """Tag list: {port: tag} and {port: description}."""
    tags, descriptions = {}, {}
    i = 0
    while True:
        if i >= len(payload):
            raise ProtocolError("tag list without its final 0 byte")
        key = payload[i]
        if key == 0:
            if i + 1 != len(payload):
                raise ProtocolError("tag list: bytes after the final 0")
            return {"tags": tags, "descriptions": descriptions}
        end = payload.find(b"\0", i + 1)
        if end < 0:
            raise ProtocolError("tag list: text without NUL")
        text = payload[i + 1:end].decode("utf-8", "replace")
        if 1 <= key <= 20:
            tags[key] = text
        elif 0xC1 <= key <= 0xC0 + 20:
            descriptions[key - 0xC0] = text
        else:
            raise ProtocolError("tag list: key %#x" % key)
        i = end + 1


def parse_mask(payload):
    if len(payload) != 4:
        raise ProtocolError("connected mask of %d bytes" % len(payload))
    mask, = struct.unpack(">I", payload)
    return mask


def parse_server_info(payload):
    if len(payload) not in (8, 16) or payload[:4] != SERVER_INFO_MAGIC:
        raise ProtocolError("server information %s" % payload.hex())
    ports, slots = struct.unpack_from(">HH", payload, 4)
    info = {"ports": ports, "slots": slots}
    if len(payload) == 16:
        info["name"] = payload[8:16].split(b"\0", 1)[0].decode(
            "utf-8", "replace")
    return info


def parse_notice_payload(code, payload):
    if code == NOTICE_TAKEN:
        return {"slot": payload[0], "port": payload[1]}
    slot, port, kind, mark, seconds = struct.unpack(">BBBBI", payload)
    if mark != 0x13:
        raise ProtocolError("notice 19 with byte 3 = %#x" % mark)
    return {"slot": slot, "port": port, "kind": kind, "seconds": seconds}


# ------------------------------------------------------------------- frames

class Reply:
    """One reply frame."""

    def __init__(self, header, payload):
        self.raw_header = header
        self.word0 = header[0:4]
        self.iso_count = int.from_bytes(header[0:3], "big")
        self.echo = header[3]
        self.opcode, = struct.unpack_from(">I", header, 4)
        self.tag = header[8:12]
        self.length, self.status, error = struct.unpack_from(">III", header,
                                                             12)
        self.error = error - (1 << 32) if error & 0x80000000 else error
        self.payload = payload

    @property
    def ok(self):
        return self.status == STATUS_DONE and self.error == 0

    def __repr__(self):
        return ("Reply(op=%#x tag=%s status=%d error=%d len=%d)"
                % (self.opcode, self.tag.hex(), self.status, self.error,
                   self.length))


class Notice:
    """One notice frame (sent by the server without a request)."""

    def __init__(self, header, payload):
        self.raw_header = header
        self.code, = struct.unpack_from(">I", header, 4)
        self.payload = payload
        self.fields = parse_notice_payload(self.code, payload)

    def __repr__(self):
        return "Notice(%d %r)" % (self.code, self.fields)


class UrbResult:
    """A finished transfer: its final reply, the intermediate pieces before
    it, and the IN data joined over all of them."""

    def __init__(self, pieces, final, xfer_type, endpoint):
        self.pieces = pieces
        self.final = final
        self.status = final.status
        self.error = final.error
        self.data = b"".join(p.payload for p in pieces) + final.payload
        self.packets = None
        if (xfer_type == TYPE_ISO and endpoint & 0x80 and
                final.status == STATUS_DONE):
            self.packets = parse_iso_completion(final.payload,
                                                final.iso_count)
            self.data = b"".join(p["data"] for p in self.packets)

    @property
    def ok(self):
        return self.status == STATUS_DONE and self.error == 0


def _recv_exact(sock, n, what, frame_start=False):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            if buf or not frame_start:
                raise ProtocolError("%s: connection closed after %d of %d "
                                    "bytes" % (what, len(buf), n))
            raise ConnectionClosed(what)
        buf += chunk
    return bytes(buf)


def read_frame(sock, max_payload=MAX_PAYLOAD):
    """Read one frame: a Reply or a Notice. Raises ProtocolError on any frame
    the protocol does not have and ConnectionClosed at a clean end."""
    first = _recv_exact(sock, 8, "frame header", frame_start=True)
    code, = struct.unpack_from(">I", first, 4)
    if code >= REPLY_BIT:
        if code not in REPLY_OPCODES:
            raise ProtocolError("reply with unknown opcode %#x (header %s)"
                                % (code, first.hex()))
        header = first + _recv_exact(sock, REPLY_HEADER_LEN - 8,
                                     "reply %#x header" % code)
        length, = struct.unpack_from(">I", header, 12)
        if length > max_payload:
            raise ProtocolError("reply %#x with payload length %d"
                                % (code, length))
        payload = _recv_exact(sock, length, "reply %#x payload" % code)
        return Reply(header, payload)
    if code not in NOTICE_LENGTHS:
        raise ProtocolError("notice with unknown code %d (header %s)"
                            % (code, first.hex()))
    header = first + _recv_exact(sock, NOTICE_HEADER_LEN - 8,
                                 "notice %d header" % code)
    one, _, zero, length = struct.unpack(">IIII", header)
    if one != 1 or zero != 0 or length != NOTICE_LENGTHS[code]:
        raise ProtocolError("notice %d header %s" % (code, header.hex()))
    payload = _recv_exact(sock, length, "notice %d payload" % code)
    return Notice(header, payload)


# ------------------------------------------------------------------- client

def wrap_tls(sock, host, cafile=None, insecure=False):
    """Run the TLS handshake on a connected socket. The server must prove
    itself against cafile (or the system's CAs); insecure accepts any
    certificate and is meant for tests with their own self-signed one."""
    ctx = ssl.create_default_context(cafile=cafile)
    if insecure:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock, server_hostname=host)


class _PlainStream:
    """A plain socket: reading and writing from two threads is safe."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self, n):
        return self.sock.recv(n)

    def sendall(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class _TlsStream:
    """A TLS socket shared by the reader thread and the writers.

    One TLS session must not be read and written by two threads at once
    (OpenSSL loses data or fails), so every TLS call runs under one lock on a
    non-blocking socket and the waiting happens outside the lock."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        sock.setblocking(False)

    def _wait(self, want):
        r = [self.sock] if want == "r" else []
        w = [self.sock] if want == "w" else []
        select.select(r, w, [], 0.5)

    def recv(self, n):
        while True:
            with self.lock:
                try:
                    return self.sock.recv(n)
                except ssl.SSLWantReadError:
                    want = "r"
                except ssl.SSLWantWriteError:
                    want = "w"
            self._wait(want)

    def sendall(self, data):
        view = memoryview(data)
        while len(view):
            with self.lock:
                try:
                    view = view[self.sock.send(view):]
                    continue
                except ssl.SSLWantReadError:
                    want = "r"
                except ssl.SSLWantWriteError:
                    want = "w"
            self._wait(want)

    def close(self):
        with self.lock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except (OSError, ValueError):
                pass
            self.sock.close()


class UsbClient:
    """One connection to the server. Use connect() or from_socket()."""

    def __init__(self, sock, max_payload=MAX_PAYLOAD):
        self.sock = sock
        self._io = (_TlsStream(sock) if isinstance(sock, ssl.SSLSocket)
                    else _PlainStream(sock))
        self.max_payload = max_payload
        self.salt = 0
        self._next_tag = 0x100
        self._lock = threading.Condition()
        self._send_lock = threading.Lock()
        self._replies = {}      # (opcode, tag) -> [Reply]
        self._pieces = {}       # tag -> [Reply 0x101C]
        self._urbs = {}         # tag -> (type, endpoint)
        self.notices = queue.Queue()
        self.error = None       # exception that ended the reader
        self.closed = False
        self._reader = threading.Thread(target=self._read_loop,
                                        name="usbclient-reader", daemon=True)
        self._reader.start()

    # -- set-up

    @classmethod
    def connect(cls, host, port=None, tls=False, cafile=None,
                insecure=False, timeout=10.0, **kw):
        """Open a plain TCP or a TLS connection. A TLS connection verifies
        the server against cafile (or the system's CAs) unless insecure is
        given, which only tests with their own certificate should do."""
        if port is None:
            port = TLS_PORT if tls else PLAIN_PORT
        sock = socket.create_connection((host, port), timeout=timeout)
        if tls:
            try:
                sock = wrap_tls(sock, host, cafile, insecure)
            except (OSError, ssl.SSLError):
                sock.close()
                raise
        sock.settimeout(None)
        return cls(sock, **kw)

    @classmethod
    def from_socket(cls, sock, **kw):
        return cls(sock, **kw)

    def close(self):
        with self._lock:
            self.closed = True
            self._lock.notify_all()
        self._io.close()
        self._reader.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- reader

    def _read_loop(self):
        try:
            while True:
                frame = read_frame(self._io, self.max_payload)
                with self._lock:
                    if isinstance(frame, Notice):
                        self.notices.put(frame)
                    elif frame.opcode == REPLY_URB_PIECE:
                        self._pieces.setdefault(frame.tag, []).append(frame)
                    else:
                        self._replies.setdefault(
                            (frame.opcode, frame.tag), []).append(frame)
                    self._lock.notify_all()
        except (ProtocolError, ConnectionClosed) as e:
            err = e
        except Exception as e:  # noqa: BLE001 - any end of the reader
            err = ConnectionClosed("%s: %s" % (type(e).__name__, e))
        with self._lock:
            if not self.closed or isinstance(err, ProtocolError):
                self.error = err
            self.closed = True
            self._lock.notify_all()

    def _raise_if_dead(self):
        if self.error is not None:
            if isinstance(self.error, ProtocolError):
                raise ProtocolError(str(self.error))
            raise ConnectionClosed(str(self.error))
        if self.closed:
            raise ConnectionClosed("closed")

    def wait_reply(self, opcode, tag, timeout=15.0):
        """The reply with this reply opcode and tag (taken off the queue)."""
        tag = _tag_bytes(tag)
        key = (opcode, tag)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                got = self._replies.get(key)
                if got:
                    r = got.pop(0)
                    if not got:
                        del self._replies[key]
                    return r
                self._raise_if_dead()
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ReplyTimeout("no reply %#x tag %s" % (opcode,
                                                                tag.hex()))
                self._lock.wait(left)

    def next_notice(self, timeout=15.0):
        try:
            return self.notices.get(timeout=timeout)
        except queue.Empty:
            raise ReplyTimeout("no notice") from None

    def wait_closed(self, timeout=15.0):
        """True once the server has closed the connection."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
        return True

    def pending_replies(self):
        with self._lock:
            return sum(len(v) for v in self._replies.values())

    # -- sending

    def new_tag(self):
        with self._lock:
            self._next_tag = (self._next_tag + 1) & 0xFFFFFFFF
            return self._next_tag

    def send_raw(self, data, chunks=None, pause=0.0):
        """Write any bytes; chunks gives the sizes of the pieces written one
        by one with pause seconds between them."""
        with self._send_lock:
            if not chunks:
                self._io.sendall(data)
                return
            pos = 0
            for size in chunks:
                if pos >= len(data):
                    break
                self._io.sendall(data[pos:pos + size])
                pos += size
                if pause:
                    time.sleep(pause)
            if pos < len(data):
                self._io.sendall(data[pos:])

    def send_request(self, opcode, payload=b"", tag=None, echo=0,
                     iso_count=0, length=None):
        """Send a header and its payload; returns the tag used."""
        if tag is None:
            tag = self.new_tag()
        if length is None:
            length = len(payload)
        self.send_raw(request_header(opcode, tag, length, echo, iso_count) +
                      payload)
        return tag

    def call(self, opcode, payload=b"", tag=None, echo=0, timeout=15.0,
             length=None):
        tag = self.send_request(opcode, payload, tag, echo, length=length)
        return self.wait_reply(REPLY_BIT + opcode, tag, timeout)

    # -- requests, one per opcode

    def hello(self, salt=0, echo=0):
        r = self.call(OP_HELLO, tag=salt, echo=echo)
        self.salt = salt
        return r

    def old_list(self):
        return self.call(OP_OLD_LIST)

    def ignored(self, opcode, payload=b""):
        """Send one of the opcodes the server reads nothing for."""
        if opcode not in IGNORED_OPCODES:
            raise ValueError("opcode %d is answered" % opcode)
        return self.send_request(opcode, payload)

    def ending(self, opcode):
        """Send an opcode on which the server closes the connection."""
        if opcode not in ENDING_OPCODES and not 31 < opcode <= 0xFFFFFFFF:
            raise ValueError("opcode %d does not end the connection" % opcode)
        return self.send_request(opcode)

    def claim_interface(self, slot, port, interface):
        return self.call(OP_CLAIM_INTERFACE, bytes([slot, port, interface]))

    def release_interface(self, slot, port, interface):
        return self.call(OP_RELEASE_INTERFACE, bytes([slot, port, interface]))

    def release(self, slot, port):
        return self.call(OP_RELEASE, bytes([slot, port]))

    def unlink(self, urb_tag):
        return self.call(OP_UNLINK_URB, _tag_bytes(urb_tag))

    def abort_endpoint(self, slot, port, endpoint):
        return self.call(OP_ABORT_ENDPOINT, bytes([slot, port, endpoint]))

    def clear_halt(self, slot, port, endpoint):
        return self.call(OP_CLEAR_HALT, bytes([slot, port, endpoint]))

    def reset_device(self, slot, port):
        return self.call(OP_RESET_DEVICE, bytes([slot, port]))

    def keepalive(self, value=b"ping"):
        return self.call(OP_KEEPALIVE, _tag_bytes(value))

    def set_configuration(self, slot, port, value, pairs=()):
        payload = bytes([slot, port, value, len(pairs)])
        payload += b"".join(bytes([i, a]) for i, a in pairs)
        return self.call(OP_SET_CONFIGURATION, payload)

    def tag_list(self):
        r = self.call(OP_TAG_LIST)
        return r, (parse_tag_list(r.payload) if r.payload else None)

    def connected_mask(self):
        r = self.call(OP_CONNECTED_MASK)
        return r, parse_mask(r.payload)

    def server_name(self):
        r = self.call(OP_SERVER_NAME)
        return r, r.payload.decode("utf-8", "replace")

    def connect_device(self, slot, port, user=""):
        return self.call(OP_CONNECT, bytes([slot, port]) + _user(user))

    def owner(self, slot, port):
        r = self.call(OP_OWNER, bytes([slot, port]))
        return r, (parse_owner(r.payload) if r.payload else None)

    def server_info(self, salt=0, echo=0):
        r = self.call(OP_SERVER_INFO, tag=salt, echo=echo)
        self.salt = salt
        return r, parse_server_info(r.payload)

    def server_info_name(self, salt=0, echo=0):
        r = self.call(OP_SERVER_INFO_NAME, tag=salt, echo=echo)
        self.salt = salt
        return r, parse_server_info(r.payload)

    def device_list(self, keys=None, form="des", raw_proofs=None,
                    length=None):
        """The device list. keys maps port to key text; proofs are computed
        with the salt value of the last hello or server information."""
        if raw_proofs is not None:
            payload = raw_proofs
        elif keys:
            payload = proof_list(form, [(p, k, self.salt)
                                        for p, k in sorted(keys.items())])
        else:
            payload = b""
        if length is not None and length != len(payload):
            tag = self.send_request(OP_DEVICE_LIST, payload, length=length)
            r = self.wait_reply(REPLY_BIT + OP_DEVICE_LIST, tag)
        else:
            r = self.call(OP_DEVICE_LIST, payload)
        return r, parse_device_list(r.payload)

    def connect_with_key(self, slot, port, key, user=""):
        payload = bytes([slot, port]) + _user(user) + sha_proof(key,
                                                                self.salt)
        return self.call(OP_CONNECT_KEY, payload)

    # -- transfers

    def submit_urb(self, slot, port, endpoint, xfer_type, in_length=0,
                   out_data=b"", iso_lengths=None, iso_statuses=None,
                   tag=None, echo=0):
        """Send opcode 8; returns the tag to wait for with wait_urb."""
        if tag is None:
            tag = self.new_tag()
        iso = b""
        count = 0
        if xfer_type == TYPE_ISO:
            iso_lengths = iso_lengths or []
            count = len(iso_lengths)
            iso = iso_request_descriptors(iso_lengths, iso_statuses)
        payload = urb_header(slot, port, endpoint, xfer_type, in_length,
                             len(out_data)) + iso + out_data
        with self._lock:
            self._urbs[_tag_bytes(tag)] = (xfer_type, endpoint)
        self.send_request(OP_SUBMIT_URB, payload, tag, echo, iso_count=count)
        return tag

    def wait_urb(self, tag, timeout=30.0):
        tag = _tag_bytes(tag)
        final = self.wait_reply(REPLY_URB_FINAL, tag, timeout)
        with self._lock:
            pieces = self._pieces.pop(tag, [])
            xfer_type, endpoint = self._urbs.pop(tag, (TYPE_BULK, 0))
        return UrbResult(pieces, final, xfer_type, endpoint)

    def urb_pieces(self, tag):
        """Intermediate pieces received so far for a transfer."""
        with self._lock:
            return list(self._pieces.get(_tag_bytes(tag), []))

    def bulk_in(self, slot, port, endpoint, length, timeout=30.0):
        return self.wait_urb(self.submit_urb(slot, port, endpoint | 0x80,
                                             TYPE_BULK, in_length=length),
                             timeout)

    def bulk_out(self, slot, port, endpoint, data, timeout=30.0):
        return self.wait_urb(self.submit_urb(slot, port, endpoint & 0x7F,
                                             TYPE_BULK, out_data=data),
                             timeout)

    def interrupt_in(self, slot, port, endpoint, length, timeout=30.0):
        return self.wait_urb(self.submit_urb(slot, port, endpoint | 0x80,
                                             TYPE_INTERRUPT,
                                             in_length=length), timeout)

    def interrupt_out(self, slot, port, endpoint, data, timeout=30.0):
        return self.wait_urb(self.submit_urb(slot, port, endpoint & 0x7F,
                                             TYPE_INTERRUPT, out_data=data),
                             timeout)

    def iso_in(self, slot, port, endpoint, lengths, timeout=30.0):
        """Isochronous IN; the result's packets are rebuilt from the
        descriptors' offsets."""
        return self.wait_urb(self.submit_urb(slot, port, endpoint | 0x80,
                                             TYPE_ISO, in_length=sum(lengths),
                                             iso_lengths=lengths), timeout)

    def control(self, slot, port, bm_request_type, b_request, w_value,
                w_index, w_length, data=b"", in_length=None, timeout=30.0):
        """A control transfer. IN requests get w_length bytes of room unless
        in_length says otherwise."""
        if in_length is None:
            in_length = w_length if bm_request_type & 0x80 else 0
        out = setup_packet(bm_request_type, b_request, w_value, w_index,
                           w_length) + data
        return self.wait_urb(self.submit_urb(slot, port, 0, TYPE_CONTROL,
                                             in_length=in_length,
                                             out_data=out), timeout)

    def get_descriptor(self, slot, port, dtype, index=0, length=255,
                       language=0):
        return self.control(slot, port, 0x80, 6, (dtype << 8) | index,
                            language, length)


# ----------------------------------------------------- bulk-only mass storage

CBW_SIGNATURE = 0x43425355
CSW_SIGNATURE = 0x53425355


class MassStorage:
    """Bulk-only transport over a connected device: CBW, data, CSW."""

    def __init__(self, client, slot, port, ep_out, ep_in, lun=0):
        self.c = client
        self.slot, self.port = slot, port
        self.ep_out, self.ep_in = ep_out & 0x7F, ep_in | 0x80
        self.lun = lun
        self._tag = 1

    def command(self, cdb, data_out=b"", in_length=0, timeout=30.0):
        """Run one SCSI command; returns (data, CSW status, residue)."""
        self._tag += 1
        length = in_length or len(data_out)
        flags = 0x80 if in_length else 0
        cbw = struct.pack("<IIIBBB", CBW_SIGNATURE, self._tag, length, flags,
                          self.lun, len(cdb)) + cdb.ljust(16, b"\0")
        r = self.c.bulk_out(self.slot, self.port, self.ep_out, cbw, timeout)
        if not r.ok:
            raise ProtocolError("CBW: status %d error %d" % (r.status,
                                                             r.error))
        data = b""
        if in_length:
            r = self.c.bulk_in(self.slot, self.port, self.ep_in, in_length,
                               timeout)
            if not r.ok:
                raise ProtocolError("data in: status %d error %d"
                                    % (r.status, r.error))
            data = r.data
        elif data_out:
            r = self.c.bulk_out(self.slot, self.port, self.ep_out, data_out,
                                timeout)
            if not r.ok:
                raise ProtocolError("data out: status %d error %d"
                                    % (r.status, r.error))
        r = self.c.bulk_in(self.slot, self.port, self.ep_in, 13, timeout)
        if not r.ok or len(r.data) != 13:
            raise ProtocolError("CSW: status %d error %d, %d bytes"
                                % (r.status, r.error, len(r.data)))
        sig, tag, residue, status = struct.unpack("<IIIB", r.data)
        if sig != CSW_SIGNATURE or tag != self._tag:
            raise ProtocolError("CSW %s does not answer CBW tag %d"
                                % (r.data.hex(), self._tag))
        return data, status, residue

    def read_capacity(self):
        data, status, _ = self.command(bytes([0x25]) + bytes(9), in_length=8)
        if status != 0:
            raise ProtocolError("READ CAPACITY status %d" % status)
        last, block = struct.unpack(">II", data)
        return last + 1, block

    def read10(self, lba, blocks, block_size=512):
        cdb = struct.pack(">BBIBHB", 0x28, 0, lba, 0, blocks, 0)
        data, status, _ = self.command(cdb, in_length=blocks * block_size)
        if status != 0:
            raise ProtocolError("READ(10) status %d" % status)
        return data

    def write10(self, lba, data, block_size=512):
        if len(data) % block_size:
            raise ValueError("whole blocks only")
        cdb = struct.pack(">BBIBHB", 0x2A, 0, lba, 0, len(data) // block_size,
                          0)
        _, status, _ = self.command(cdb, data_out=data)
        if status != 0:
            raise ProtocolError("WRITE(10) status %d" % status)


def _tag_bytes(tag):
    if isinstance(tag, int):
        return struct.pack(">I", tag & 0xFFFFFFFF)
    if isinstance(tag, str):
        tag = tag.encode()
    if len(tag) != 4:
        raise ValueError("a tag has 4 bytes")
    return bytes(tag)


def _user(name):
    raw = name.encode("utf-8")[:31]
    return raw.ljust(32, b"\0")
