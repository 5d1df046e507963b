#!/usr/bin/python3
"""Known answers for the session security protocol, computed from the protocol's
description with Python's hashlib/hmac and python3-cryptography (an implementation
independent of the agent's): a full key exchange with fixed keys and nonces, the session
and channel keys, the auth binding, sealed frames and credential proofs.

Run with Debian's interpreter: /usr/bin/python3 tests/tools/handshake_vectors.py
It rewrites tests/data/handshake/vectors.json.
"""
import base64
import hashlib
import hmac
import json
import pathlib
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

INPUTS = {
    "agent_seed": bytes(range(0xA0, 0xC0)),
    "viewer_seed": bytes(range(0x40, 0x60)),
    "agent_ephemeral_secret": bytes(range(0x01, 0x21)),
    "agent_nonce": bytes(range(0x21, 0x31)),
    "viewer_ephemeral_secret": bytes(range(0x70, 0x90)),
    "viewer_nonce": bytes(range(0x90, 0xA0)),
}
CONTEXT = {
    "protocol_version": 1,
    "session_id": "s_4f2a9c0b",
    "viewer_device_id": "123456789",
    "host_device_id": "987654321",
    # Blanks around and inside, upper-case hash name, lower-case value: canonicalised.
    "viewer_dtls": "  SHA-256   ab:cd:ef:01 ",
    "host_dtls": "sha-256 12:34:56:7a",
    # Unsorted with a repeat: sorted and de-duplicated.
    "capabilities": ["term.v1", "core.v1", "clip.v1", "core.v1"],
}
PROOF_KEY = bytes(range(0xC0, 0xE0))
PROOF_NONCE = bytes(range(0xE0, 0xF0))


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def absorb(transcript, label, value):
    label = label.encode()
    return hashlib.sha256(transcript + bytes([len(label)]) + label + struct.pack(">I", len(value)) + value).digest()


def canonical_fingerprint(text):
    text = text.strip()
    name, _, value = text.partition(" ")
    return name.lower() + " " + value.strip().upper()


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def channel_key(root, direction, channel, epoch):
    info = b"quelto/v1 key " + direction.encode() + b" " + channel.encode() + b" epoch " + struct.pack(">I", epoch)
    return hkdf_expand(root, info, 32)


def seal(key, epoch, sequence, kind, payload):
    header = bytes([1]) + struct.pack(">IQ", epoch, sequence)
    return header + ChaCha20Poly1305(key).encrypt(header[1:], bytes([kind]) + payload, header)


def b64(data):
    return base64.b64encode(data).decode()


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def main():
    agent = Ed25519PrivateKey.from_private_bytes(INPUTS["agent_seed"])
    viewer = Ed25519PrivateKey.from_private_bytes(INPUTS["viewer_seed"])
    agent_eph = X25519PrivateKey.from_private_bytes(INPUTS["agent_ephemeral_secret"])
    viewer_eph = X25519PrivateKey.from_private_bytes(INPUTS["viewer_ephemeral_secret"])

    t = hashlib.sha256(b"quelto-handshake-v1").digest()
    t = absorb(t, "protocol-version", struct.pack(">H", CONTEXT["protocol_version"]))
    t = absorb(t, "session-id", CONTEXT["session_id"].encode())
    t = absorb(t, "viewer-device-id", CONTEXT["viewer_device_id"].encode())
    t = absorb(t, "host-device-id", CONTEXT["host_device_id"].encode())
    t = absorb(t, "viewer-dtls", canonical_fingerprint(CONTEXT["viewer_dtls"]).encode())
    t = absorb(t, "host-dtls", canonical_fingerprint(CONTEXT["host_dtls"]).encode())
    t = absorb(t, "capabilities", ",".join(sorted(set(CONTEXT["capabilities"]))).encode())
    transcript_context = t

    init = {"v": 1, "viewer_static_key": b64(raw_public(viewer)), "viewer_ephemeral_key": b64(raw_public(viewer_eph)),
            "viewer_nonce": b64(INPUTS["viewer_nonce"])}
    t = absorb(t, "viewer-static", raw_public(viewer))
    t = absorb(t, "viewer-ephemeral", raw_public(viewer_eph))
    t = absorb(t, "viewer-nonce", INPUTS["viewer_nonce"])
    t = absorb(t, "host-static", raw_public(agent))
    t = absorb(t, "host-ephemeral", raw_public(agent_eph))
    t = absorb(t, "host-nonce", INPUTS["agent_nonce"])
    host_signature = agent.sign(b"quelto/handshake/v1/host-auth" + t)
    t = absorb(t, "host-signature", host_signature)
    viewer_signature = viewer.sign(b"quelto/handshake/v1/viewer-auth" + t)
    t = absorb(t, "viewer-signature", viewer_signature)

    shared = agent_eph.exchange(X25519PublicKey.from_public_bytes(raw_public(viewer_eph)))
    prk = hkdf_extract(t, shared)
    root = hkdf_expand(prk, b"quelto/v1 root", 32)
    confirm_viewer = hkdf_expand(prk, b"quelto/v1 confirm viewer", 32)
    confirm_host = hkdf_expand(prk, b"quelto/v1 confirm host", 32)
    sas = int.from_bytes(hkdf_expand(prk, b"quelto/v1 sas", 8), "big") % 10**12

    reply = {"v": 1, "host_static_key": b64(raw_public(agent)), "host_ephemeral_key": b64(raw_public(agent_eph)),
             "host_nonce": b64(INPUTS["agent_nonce"]), "host_signature": b64(host_signature)}
    confirm = {"v": 1, "viewer_signature": b64(viewer_signature), "viewer_confirmation": b64(confirm_viewer)}
    done = {"v": 1, "host_confirmation": b64(confirm_host)}

    channel_keys = []
    for direction, channel, epoch in [("host->viewer", "control", 0), ("viewer->host", "control", 0),
                                      ("viewer->host", "input", 0), ("host->viewer", "bulk", 0),
                                      ("host->viewer", "bulk", 1), ("viewer->host", "control", 258)]:
        channel_keys.append({"direction": direction, "channel": channel, "epoch": epoch,
                             "key": channel_key(root, direction, channel, epoch).hex()})

    binding = hkdf_expand(root, b"quelto/v1 auth-binding", 32)
    proofs = []
    for kind_byte in (1, 2, 3):
        message = b"quelto/v1 auth-proof" + binding + PROOF_NONCE + bytes([kind_byte])
        proofs.append({"kind_byte": kind_byte, "proof": hmac.new(PROOF_KEY, message, hashlib.sha256).hexdigest()})

    ping = b'{"t":"ping"}'
    binary_header = b'{"t":"tunnel.data"}'
    binary_payload = struct.pack(">H", len(binary_header)) + binary_header + bytes([0, 1, 2, 0xFF])
    frames = [
        {"direction": "host->viewer", "channel": "control", "epoch": 0, "sequence": 0, "kind": 1,
         "payload": ping.hex(), "frame": seal(channel_key(root, "host->viewer", "control", 0), 0, 0, 1, ping).hex()},
        {"direction": "host->viewer", "channel": "bulk", "epoch": 1, "sequence": 5, "kind": 2,
         "payload": binary_payload.hex(),
         "frame": seal(channel_key(root, "host->viewer", "bulk", 1), 1, 5, 2, binary_payload).hex()},
    ]

    vectors = {
        "inputs": {name: value.hex() for name, value in INPUTS.items()},
        "context": CONTEXT,
        "transcript_after_context": transcript_context.hex(),
        "transcript_final": t.hex(),
        "init_json": compact(init),
        "reply_json": compact(reply),
        "confirm_json": compact(confirm),
        "done_json": compact(done),
        "root_key": root.hex(),
        "viewer_confirmation_key": confirm_viewer.hex(),
        "host_confirmation_key": confirm_host.hex(),
        "sas": sas,
        "channel_keys": channel_keys,
        "auth_binding": binding.hex(),
        "proof_key": PROOF_KEY.hex(),
        "proof_nonce": PROOF_NONCE.hex(),
        "proofs": proofs,
        "frames": frames,
    }
    out = pathlib.Path(__file__).resolve().parents[1] / "data" / "handshake" / "vectors.json"
    out.write_text(json.dumps(vectors, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
