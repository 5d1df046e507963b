#!/usr/bin/python3
"""The signaling stand-in itself: registration checks, relaying by `to`, pings."""

import asyncio
import base64
import json
import os
import sys
import unittest

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from signaling_standin import REGISTER_LABEL, SignalingStandin, envelope  # noqa: E402


async def register(url, key=None, role="viewer", device_id=None, forge=False):
    """Connects and registers; returns (websocket, register_ok or error envelope)."""
    key = key or Ed25519PrivateKey.generate()
    ws = await websockets.connect(url)
    hello = json.loads(await ws.recv())
    assert hello["t"] == "server_hello"
    nonce = base64.b64decode(hello["d"]["nonce"])
    signature = key.sign(REGISTER_LABEL + (b"x" if forge else b"") + nonce)
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    d = {"role": role, "protocol_version": 1, "public_key": base64.b64encode(public).decode(),
         "signature": base64.b64encode(signature).decode(), "name": "prueba", "platform": "linux",
         "app_version": "0", "capabilities": []}
    if device_id is not None:
        d["device_id"] = device_id
    await ws.send(json.dumps(envelope("register", d)))
    return ws, json.loads(await ws.recv())


class StandinTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.standin = SignalingStandin()
        await self.standin.start()

    async def asyncTearDown(self):
        await self.standin.stop()

    async def test_refuses_a_signature_that_does_not_check_out(self):
        ws, reply = await register(self.standin.url, forge=True)
        self.assertEqual((reply["t"], reply["d"]["code"]), ("error", "BAD_SIGNATURE"))
        await ws.close()

    async def test_relays_by_to_with_from_set_and_answers_pings(self):
        host_ws, host_ok = await register(self.standin.url, role="host")
        viewer_ws, viewer_ok = await register(self.standin.url)
        host_id, viewer_id = host_ok["d"]["device_id"], viewer_ok["d"]["device_id"]
        self.assertRegex(host_id, r"^\d{9}$")
        self.assertNotEqual(host_id, viewer_id)

        await viewer_ws.send(json.dumps(envelope("connect_request", {"session_id": "s1"}, to=host_id)))
        relayed = json.loads(await host_ws.recv())
        self.assertEqual((relayed["t"], relayed["from"], relayed["d"]), ("connect_request", viewer_id, {"session_id": "s1"}))
        sent = await self.standin.devices[viewer_id].next_message(t="connect_request")
        self.assertEqual(sent["to"], host_id)

        await host_ws.send(json.dumps(envelope("offer", {"sdp": "v=0"}, to="000000000")))
        error = json.loads(await host_ws.recv())
        self.assertEqual(error["d"]["code"], "PEER_NOT_FOUND")

        await host_ws.send(json.dumps(envelope("ping", {"seq": 4})))
        pong = json.loads(await host_ws.recv())
        self.assertEqual((pong["t"], pong["d"]), ("pong", {"seq": 4}))

        await self.standin.inject(host_id, "wol_request", {"mac": "00:11:22:33:44:55"})
        self.assertEqual(json.loads(await host_ws.recv())["t"], "wol_request")
        await host_ws.close()
        await viewer_ws.close()

    async def test_a_key_keeps_its_id(self):
        key = Ed25519PrivateKey.generate()
        ws, first = await register(self.standin.url, key=key, role="host")
        await ws.close()
        ws, again = await register(self.standin.url, key=key, role="host", device_id=first["d"]["device_id"])
        self.assertEqual(again["d"], {"device_id": first["d"]["device_id"], "assigned": False, "session_ttl_secs": 0})
        await ws.close()


if __name__ == "__main__":
    unittest.main()
