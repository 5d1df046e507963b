#!/usr/bin/python3
"""Known answers for the session security protocol, computed with the end-to-end viewer's
side of the protocol (tests/e2e/viewer/session_crypto.py, over Python's hashlib/hmac and
python3-cryptography: an implementation independent of the agent's): a full key exchange
with fixed keys and nonces, the session and channel keys, the auth binding, sealed frames
and credential proofs. Only the host's signature is made here.

Run with Debian's interpreter: /usr/bin/python3 tests/tools/handshake_vectors.py
It rewrites tests/data/handshake/vectors.json.
"""
import copy
import json
import pathlib
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

TESTS = pathlib.Path(__file__).resolve().parents[1]
# The module alone, not the viewer package (whose start-up pulls in the WebRTC peer).
sys.path.insert(0, str(TESTS / "e2e" / "viewer"))
import session_crypto as viewer_side  # noqa: E402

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
CHANNEL_KINDS = {name: kind for kind, name in viewer_side.CHANNEL_NAMES.items()}


def channel_key(root, direction, channel, epoch):
    return viewer_side.channel_key(root, direction, CHANNEL_KINDS[channel], epoch)


def seal(root, direction, channel, epoch, sequence, kind, payload):
    sender = viewer_side.Direction(root, direction, CHANNEL_KINDS[channel])
    sender.rekey(epoch)
    sender.seq = sequence
    return sender.seal(kind, payload)


def host_reply(viewer, agent, agent_eph):
    """The host's reply to the viewer's init, signed over the transcript so far."""
    t = copy.copy(viewer.t)
    t.absorb("host-static", viewer_side.raw_public(agent))
    t.absorb("host-ephemeral", viewer_side.raw_public(agent_eph))
    t.absorb("host-nonce", INPUTS["agent_nonce"])
    signature = agent.sign(b"quelto/handshake/v1/host-auth" + t.value)
    b64, raw_public = viewer_side.b64, viewer_side.raw_public
    return {"v": 1, "host_static_key": b64(raw_public(agent)), "host_ephemeral_key": b64(raw_public(agent_eph)),
            "host_nonce": b64(INPUTS["agent_nonce"]), "host_signature": b64(signature)}


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def main():
    assert CONTEXT["protocol_version"] == 1  # the only version the viewer side speaks
    agent = Ed25519PrivateKey.from_private_bytes(INPUTS["agent_seed"])
    agent_eph = X25519PrivateKey.from_private_bytes(INPUTS["agent_ephemeral_secret"])
    viewer = viewer_side.ViewerHandshake(
        CONTEXT["session_id"], CONTEXT["viewer_device_id"], CONTEXT["host_device_id"], CONTEXT["viewer_dtls"],
        CONTEXT["host_dtls"], CONTEXT["capabilities"],
        static_key=Ed25519PrivateKey.from_private_bytes(INPUTS["viewer_seed"]),
        ephemeral=X25519PrivateKey.from_private_bytes(INPUTS["viewer_ephemeral_secret"]), nonce=INPUTS["viewer_nonce"])
    transcript_context = viewer.t.value

    init = viewer.init_message()
    reply = host_reply(viewer, agent, agent_eph)
    confirm = viewer.confirm_message(reply)
    done = {"v": 1, "host_confirmation": viewer_side.b64(viewer.host_confirmation)}
    root = viewer.root_key

    channel_keys = []
    for direction, channel, epoch in [("host->viewer", "control", 0), ("viewer->host", "control", 0),
                                      ("viewer->host", "input", 0), ("host->viewer", "bulk", 0),
                                      ("host->viewer", "bulk", 1), ("viewer->host", "control", 258)]:
        channel_keys.append({"direction": direction, "channel": channel, "epoch": epoch,
                             "key": channel_key(root, direction, channel, epoch).hex()})

    binding = viewer_side.auth_binding(root)
    proofs = [{"kind_byte": kind_byte,
               "proof": viewer_side.compute_proof(PROOF_KEY, binding, PROOF_NONCE, kind_byte - 1).hex()}
              for kind_byte in (1, 2, 3)]

    ping = b'{"t":"ping"}'
    binary_header = b'{"t":"tunnel.data"}'
    binary_payload = len(binary_header).to_bytes(2, "big") + binary_header + bytes([0, 1, 2, 0xFF])
    frames = [
        {"direction": "host->viewer", "channel": "control", "epoch": 0, "sequence": 0, "kind": 1,
         "payload": ping.hex(), "frame": seal(root, "host->viewer", "control", 0, 0, 1, ping).hex()},
        {"direction": "host->viewer", "channel": "bulk", "epoch": 1, "sequence": 5, "kind": 2,
         "payload": binary_payload.hex(), "frame": seal(root, "host->viewer", "bulk", 1, 5, 2, binary_payload).hex()},
    ]

    vectors = {
        "inputs": {name: value.hex() for name, value in INPUTS.items()},
        "context": CONTEXT,
        "transcript_after_context": transcript_context.hex(),
        "transcript_final": viewer.t.value.hex(),
        "init_json": compact(init),
        "reply_json": compact(reply),
        "confirm_json": compact(confirm),
        "done_json": compact(done),
        "root_key": root.hex(),
        "viewer_confirmation_key": viewer.viewer_confirmation.hex(),
        "host_confirmation_key": viewer.host_confirmation.hex(),
        "sas": viewer.sas,
        "channel_keys": channel_keys,
        "auth_binding": binding.hex(),
        "proof_key": PROOF_KEY.hex(),
        "proof_nonce": PROOF_NONCE.hex(),
        "proofs": proofs,
        "frames": frames,
    }
    out = TESTS / "data" / "handshake" / "vectors.json"
    out.write_text(json.dumps(vectors, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
