#!/usr/bin/python3
"""A small signaling server on 127.0.0.1 for end-to-end tests and local runs.

It speaks the agent's signaling protocol from the server side: each connection gets a
`server_hello` with a fresh nonce, must answer with a `register` whose Ed25519 signature
over "quelto/register/v1" + nonce checks out against the public key it names, and is then
given a nine-digit device ID in `register_ok`. After that it answers `ping` with `pong`
and relays every envelope that names a registered device in `to`, with `from` set to the
sender's device ID. Tests can also inject server messages into any registered device's
connection and read everything that the devices sent.

Use as a library from an asyncio test:

    standin = SignalingStandin()
    await standin.start()            # picks a free port: standin.url
    device = await standin.wait_for_device(timeout=10)
    await standin.inject(device.device_id, "error", {"code": "X", "message": "y"})
    await standin.stop()

or as a program (`--port`, default 8080), which runs until it is interrupted.
"""

import argparse
import asyncio
import base64
import json
import logging
import os
import secrets
import signal
import string
import sys
import time

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

REGISTER_LABEL = b"quelto/register/v1"
PROTOCOL_VERSION = 1
_ID_ALPHABET = string.ascii_lowercase + string.digits

log = logging.getLogger("signaling_standin")


def message_id():
    return "m_" + "".join(secrets.choice(_ID_ALPHABET) for _ in range(10))


def now_ms():
    return int(time.time() * 1000)


def envelope(t, d, **extra):
    """A server envelope: keys in the protocol's order, absent optional keys left out."""
    env = {"v": PROTOCOL_VERSION, "t": t, "id": message_id(), "ts": now_ms()}
    for key in ("re", "to", "from"):
        if extra.get(key) is not None:
            env[key] = extra[key]
    env["d"] = d
    return env


class RegistrationError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Device:
    """One registered connection."""

    def __init__(self, device_id, public_key, register, websocket, assigned):
        self.device_id = device_id
        self.public_key = public_key
        self.register = register  # the `d` of its register message
        self.websocket = websocket
        self.assigned = assigned
        self.received = asyncio.Queue()  # envelopes it sent, pings excepted
        self.closed = asyncio.Event()

    async def next_message(self, timeout=10, t=None):
        """The next envelope this device sent (of type `t` when given)."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            remaining = deadline - asyncio.get_running_loop().time()
            env = await asyncio.wait_for(self.received.get(), max(remaining, 0.001))
            if t is None or env.get("t") == t:
                return env


class SignalingStandin:
    def __init__(self, host="127.0.0.1", port=0, keepalive_secs=30, ice_servers=None, reject_registrations=None):
        self.host = host
        self.port = port
        self.keepalive_secs = keepalive_secs
        self.ice_servers = ice_servers if ice_servers is not None else [{"urls": ["stun:127.0.0.1:3478"]}]
        # (code, message) to refuse every registration with, for tests of the refusal path.
        self.reject_registrations = reject_registrations
        self.devices = {}  # device ID -> live Device
        self.ids_by_key = {}  # public key (Base64) -> device ID, kept across connections
        self.registrations = []  # every Device that registered, in order
        self._registered = asyncio.Condition()
        self._server = None

    @property
    def url(self):
        return f"ws://{self.host}:{self.port}/ws"

    async def start(self):
        self._server = await websockets.serve(
            self._serve_connection, self.host, self.port, compression=None, ping_interval=None, max_size=2**20
        )
        self.port = self._server.sockets[0].getsockname()[1]
        log.info("escuchando en %s", self.url)

    async def stop(self):
        """Closes every connection (with a close frame) and stops listening."""
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        self.devices.clear()

    async def wait_for_device(self, timeout=10, after=0, role=None):
        """The first registration with index >= `after` (and of `role`, when given)."""

        def found():
            for device in self.registrations[after:]:
                if role is None or device.register.get("role") == role:
                    return device
            return None

        async with self._registered:
            await asyncio.wait_for(self._registered.wait_for(found), timeout)
            return found()

    async def inject(self, device_id, t, d, **extra):
        """Sends a server message of type `t` to a registered device; returns the envelope."""
        env = envelope(t, d, **extra)
        await self.devices[device_id].websocket.send(json.dumps(env, separators=(",", ":")))
        return env

    async def send_raw(self, device_id, text):
        await self.devices[device_id].websocket.send(text)

    # ---- the protocol ----

    async def _serve_connection(self, websocket, path=None):
        device = None
        try:
            device = await self._register(websocket)
            await self._relay(device)
        except RegistrationError as refusal:
            log.info("registro rechazado: %s", refusal.message)
            await websocket.send(json.dumps(envelope("error", {"code": refusal.code, "message": refusal.message})))
        except websockets.ConnectionClosed:
            pass
        finally:
            if device is not None:
                device.closed.set()
                if self.devices.get(device.device_id) is device:
                    del self.devices[device.device_id]

    async def _register(self, websocket):
        nonce = secrets.token_bytes(32)
        hello = {
            "server_version": "standin-1",
            "protocol_versions": [PROTOCOL_VERSION],
            "nonce": base64.b64encode(nonce).decode(),
            "keepalive_secs": self.keepalive_secs,
            "ice_servers": self.ice_servers,
            "server_time": now_ms(),
        }
        await websocket.send(json.dumps(envelope("server_hello", hello)))
        message = json.loads(await websocket.recv())
        if message.get("t") != "register" or not isinstance(message.get("d"), dict):
            raise RegistrationError("BAD_REQUEST", "se esperaba register")
        register = message["d"]
        public_key_text = register.get("public_key", "")
        try:
            key_bytes = base64.b64decode(public_key_text, validate=True)
            signature = base64.b64decode(register.get("signature", ""), validate=True)
            Ed25519PublicKey.from_public_bytes(key_bytes).verify(signature, REGISTER_LABEL + nonce)
        except (ValueError, InvalidSignature) as error:
            raise RegistrationError("BAD_SIGNATURE", f"la firma del registro no valida: {error!r}")
        if self.reject_registrations is not None:
            raise RegistrationError(*self.reject_registrations)

        device_id, assigned = self._device_id_for(public_key_text, register.get("device_id"))
        previous = self.devices.get(device_id)
        if previous is not None:
            await previous.websocket.close()
        device = Device(device_id, public_key_text, register, websocket, assigned)
        self.devices[device_id] = device
        await websocket.send(
            json.dumps(envelope("register_ok", {"device_id": device_id, "assigned": assigned, "session_ttl_secs": 0}))
        )
        log.info("registrado %s (%s, asignado=%s)", device_id, register.get("role"), assigned)
        async with self._registered:
            self.registrations.append(device)
            self._registered.notify_all()
        return device

    def _device_id_for(self, public_key, offered):
        """The key's known ID; else the offered one when no other key holds it; else a new one."""
        known = self.ids_by_key.get(public_key)
        if known is not None:
            return known, known != offered
        taken = set(self.ids_by_key.values())
        if isinstance(offered, str) and len(offered) == 9 and offered.isdigit() and offered not in taken:
            self.ids_by_key[public_key] = offered
            return offered, False
        while True:
            candidate = "".join(secrets.choice(string.digits) for _ in range(9))
            if candidate[0] != "0" and candidate not in taken:
                self.ids_by_key[public_key] = candidate
                return candidate, True

    async def _relay(self, device):
        async for text in device.websocket:
            if not isinstance(text, str):
                continue
            try:
                env = json.loads(text)
            except ValueError:
                continue
            if env.get("t") == "ping":
                seq = env.get("d", {}).get("seq") if isinstance(env.get("d"), dict) else None
                await device.websocket.send(json.dumps(envelope("pong", {"seq": seq}, re=env.get("id"))))
                continue
            await device.received.put(env)
            to = env.get("to")
            if to is None:
                continue
            target = self.devices.get(to)
            if target is None:
                await device.websocket.send(
                    json.dumps(
                        envelope(
                            "error",
                            {"code": "PEER_NOT_FOUND", "message": f"no hay un equipo {to}", "ref_id": env.get("id")},
                        )
                    )
                )
                continue
            env["from"] = device.device_id
            try:
                await target.websocket.send(json.dumps(env, separators=(",", ":")))
            except websockets.ConnectionClosed:
                pass


async def _main(port):
    standin = SignalingStandin(port=port)
    await standin.start()
    print(f"signaling de prueba en {standin.url}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await standin.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Signaling de prueba en 127.0.0.1")
    parser.add_argument("--port", type=int, default=int(os.environ.get("QUELTO_STANDIN_PORT", "8080")))
    parser.add_argument("--verbose", action="store_true")
    arguments = parser.parse_args()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="standin: %(message)s")
    if arguments.verbose:
        log.setLevel(logging.INFO)
    asyncio.run(_main(arguments.port))
