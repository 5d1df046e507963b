"""The viewer's side of the session security protocol, written independently of the
agent's C++ code: handshake transcript, key exchange, channel keys, sealed frames and
the credential proof. Used by the end-to-end viewer and to compute known-answer values.
"""

import base64
import hashlib
import hmac
import json
import os
import struct

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

EPOCH_FRAMES = 1 << 24
KIND_JSON = 1
KIND_BINARY = 2
CREDENTIAL_KINDS = ["session_password", "unattended", "one_time_code"]


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text: str, length: int) -> bytes:
    raw = base64.b64decode(text, validate=True)
    if len(raw) != length or b64(raw) != text:
        raise ValueError(f"bad base64 field of {length} bytes")
    return raw


def raw_public(key) -> bytes:
    """The raw public key of a private or public Ed25519/X25519 key."""
    if hasattr(key, "public_key"):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# ---- transcript ----

class Transcript:
    def __init__(self):
        self.value = hashlib.sha256(b"quelto-handshake-v1").digest()

    def absorb(self, label: str, data: bytes):
        lab = label.encode()
        self.value = hashlib.sha256(self.value + bytes([len(lab)]) + lab + struct.pack(">I", len(data)) + data).digest()


def capability_text(caps) -> bytes:
    return ",".join(sorted(set(caps), key=lambda s: s.encode())).encode()


def canonical_fingerprint(text: str) -> str:
    text = text.strip()
    if not text:
        return ""
    parts = text.split(None, 1)
    if len(parts) == 1:
        return text.upper()
    return parts[0].lower() + " " + parts[1].strip().upper()


def dtls_fingerprint_from_sdp(sdp: str) -> str:
    for line in sdp.split("\n"):
        line = line.rstrip("\r").strip()
        if line.startswith("a=fingerprint:"):
            value = line[len("a=fingerprint:"):].strip()
            if len(value.split(None, 1)) < 2:
                raise ValueError("atributo a=fingerprint malformado: " + value)
            return canonical_fingerprint(value)
    raise ValueError("el SDP no tiene a=fingerprint")


def absorb_context(t: Transcript, session_id: str, viewer_id: str, host_id: str,
                   viewer_dtls: str, host_dtls: str, caps):
    digits = lambda s: "".join(c for c in s if c not in "\t -.").encode()
    t.absorb("protocol-version", struct.pack(">H", 1))
    t.absorb("session-id", session_id.encode())
    t.absorb("viewer-device-id", digits(viewer_id))
    t.absorb("host-device-id", digits(host_id))
    t.absorb("viewer-dtls", canonical_fingerprint(viewer_dtls).encode())
    t.absorb("host-dtls", canonical_fingerprint(host_dtls).encode())
    t.absorb("capabilities", capability_text(caps))


# ---- HKDF (RFC 5869) ----

def hkdf_extract(salt: bytes, ikm: bytes) -> bytes:
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk: bytes, info: bytes, length: int) -> bytes:
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


# ---- key exchange, viewer role ----

class ViewerHandshake:
    """Runs the viewer's two messages of the key exchange."""

    def __init__(self, session_id, viewer_id, host_id, viewer_dtls, host_dtls, caps,
                 static_key: Ed25519PrivateKey = None, ephemeral: X25519PrivateKey = None, nonce: bytes = None):
        self.static = static_key or Ed25519PrivateKey.generate()
        self.ephemeral = ephemeral or X25519PrivateKey.generate()
        self.nonce = nonce if nonce is not None else os.urandom(16)
        self.t = Transcript()
        absorb_context(self.t, session_id, viewer_id, host_id, viewer_dtls, host_dtls, caps)

    def init_message(self) -> dict:
        self.t.absorb("viewer-static", raw_public(self.static))
        self.t.absorb("viewer-ephemeral", raw_public(self.ephemeral))
        self.t.absorb("viewer-nonce", self.nonce)
        return {"v": 1, "viewer_static_key": b64(raw_public(self.static)),
                "viewer_ephemeral_key": b64(raw_public(self.ephemeral)), "viewer_nonce": b64(self.nonce)}

    def confirm_message(self, reply: dict) -> dict:
        host_static = unb64(reply["host_static_key"], 32)
        host_eph = unb64(reply["host_ephemeral_key"], 32)
        host_nonce = unb64(reply["host_nonce"], 16)
        host_sig = unb64(reply["host_signature"], 64)
        self.t.absorb("host-static", host_static)
        self.t.absorb("host-ephemeral", host_eph)
        self.t.absorb("host-nonce", host_nonce)
        Ed25519PublicKey.from_public_bytes(host_static).verify(host_sig, b"quelto/handshake/v1/host-auth" + self.t.value)
        self.host_static = host_static
        self.t.absorb("host-signature", host_sig)
        viewer_sig = self.static.sign(b"quelto/handshake/v1/viewer-auth" + self.t.value)
        self.t.absorb("viewer-signature", viewer_sig)
        shared = self.ephemeral.exchange(X25519PublicKey.from_public_bytes(host_eph))
        prk = hkdf_extract(self.t.value, shared)
        self.root_key = hkdf_expand(prk, b"quelto/v1 root", 32)
        self.viewer_confirmation = hkdf_expand(prk, b"quelto/v1 confirm viewer", 32)
        self.host_confirmation = hkdf_expand(prk, b"quelto/v1 confirm host", 32)
        self.sas = int.from_bytes(hkdf_expand(prk, b"quelto/v1 sas", 8), "big") % 10**12
        return {"v": 1, "viewer_signature": b64(viewer_sig), "viewer_confirmation": b64(self.viewer_confirmation)}

    def check_done(self, done: dict):
        if not hmac.compare_digest(unb64(done["host_confirmation"], 32), self.host_confirmation):
            raise ValueError("host confirmation differs")


# ---- channel keys and sealed frames ----

CHANNEL_NAMES = {0: "control", 1: "input", 2: "bulk"}


def channel_key(root: bytes, direction: str, kind: int, epoch: int) -> bytes:
    info = b"quelto/v1 key " + direction.encode() + b" " + CHANNEL_NAMES[kind].encode() + b" epoch " + struct.pack(">I", epoch)
    return hkdf_expand(root, info, 32)


class Direction:
    def __init__(self, root: bytes, label: str, kind: int):
        self.root, self.label, self.kind = root, label, kind
        self.epoch, self.seq = 0, 0
        self.key = channel_key(root, label, kind, 0)

    def rekey(self, epoch):
        self.epoch, self.seq = epoch, 0
        self.key = channel_key(self.root, self.label, self.kind, epoch)

    def seal(self, kind_byte: int, payload: bytes) -> bytes:
        if self.seq >= EPOCH_FRAMES:
            self.rekey(self.epoch + 1)
        header = struct.pack(">BIQ", 1, self.epoch, self.seq)
        ct = ChaCha20Poly1305(self.key).encrypt(header[1:], bytes([kind_byte]) + payload, header)
        self.seq += 1
        return header + ct

    def open(self, frame: bytes):
        if len(frame) < 30 or frame[0] != 1:
            raise ValueError("bad frame")
        _, epoch, seq = struct.unpack(">BIQ", frame[:13])
        if epoch != self.epoch:
            if not (0 < epoch - self.epoch <= 64):
                raise ValueError("epoch out of order")
            self.rekey(epoch)
        if seq != self.seq:
            raise ValueError(f"sequence: expected {self.seq}, got {seq}")
        plain = ChaCha20Poly1305(self.key).decrypt(frame[1:13], frame[13:], frame[:13])
        self.seq += 1
        return plain[0], plain[1:]


class ViewerChannel:
    """One data channel as the viewer sees it: it sends viewer->host, receives host->viewer."""

    def __init__(self, root: bytes, kind: int):
        self.send = Direction(root, "viewer->host", kind)
        self.recv = Direction(root, "host->viewer", kind)

    def seal_json(self, message: dict) -> bytes:
        return self.send.seal(KIND_JSON, json.dumps(message, separators=(",", ":")).encode())

    def seal_binary(self, header: dict, data: bytes) -> bytes:
        h = json.dumps(header, separators=(",", ":")).encode()
        return self.send.seal(KIND_BINARY, struct.pack(">H", len(h)) + h + data)

    def open(self, frame: bytes):
        """Returns (kind byte, parsed JSON or (header, data) for binary)."""
        kind, payload = self.recv.open(frame)
        if kind == KIND_BINARY:
            (n,) = struct.unpack(">H", payload[:2])
            return kind, (json.loads(payload[2:2 + n]), payload[2 + n:])
        return kind, json.loads(payload)


# ---- credentials and proof ----

def normalize_one_time_code(text: str) -> str:
    kept = "".join(c.lower() for c in text if c.isascii() and c.isalnum())
    return kept.replace("i", "1").replace("l", "1").replace("o", "0")


def argon2id(secret: bytes, salt: bytes, m_cost: int, t_cost: int, p_cost: int) -> bytes:
    return hash_secret_raw(secret, salt, time_cost=t_cost, memory_cost=m_cost, parallelism=p_cost,
                           hash_len=32, type=Type.ID, version=19)


def auth_binding(root: bytes) -> bytes:
    return hkdf_expand(root, b"quelto/v1 auth-binding", 32)


def compute_proof(key: bytes, binding: bytes, nonce: bytes, kind_index: int) -> bytes:
    return hmac.new(key, b"quelto/v1 auth-proof" + binding + nonce + bytes([kind_index + 1]), hashlib.sha256).digest()


def credential_proof(challenge_d: dict, root: bytes, secret: str) -> bytes:
    """The proof for the credential the challenge names (one-time codes are normalised)."""
    kind = challenge_d["kind"]
    if kind == "one_time_code":
        secret = normalize_one_time_code(secret)
    p = challenge_d["params"]
    key = argon2id(secret.encode(), unb64(challenge_d["salt"], 16), p["m_cost"], p["t_cost"], p["p_cost"])
    return compute_proof(key, auth_binding(root), unb64(challenge_d["nonce"], 16), CREDENTIAL_KINDS.index(kind))


def trust_token_proof(challenge_d: dict, root: bytes, token: str) -> bytes:
    tc = challenge_d["token_challenge"]
    p = tc["params"]
    key = argon2id(token.encode(), unb64(tc["salt"], 16), p["m_cost"], p["t_cost"], p["p_cost"])
    return compute_proof(key, auth_binding(root), unb64(challenge_d["nonce"], 16), 0)
