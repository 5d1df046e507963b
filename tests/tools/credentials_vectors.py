#!/usr/bin/python3
"""Argon2id known answers from an independent implementation (argon2-cffi over the
reference C code), for the credential verifier tests.

Run with Debian's interpreter: /usr/bin/python3 tests/tools/credentials_vectors.py
It rewrites tests/data/credentials/argon2id.json.
"""
import json
import pathlib

from argon2.low_level import Type, hash_secret_raw

CREDENTIAL = (65536, 3, 1)
TOKEN = (8, 1, 1)

CASES = [
    # (credential text, salt hex, costs)
    ("k7m-2xq-9vd", "000102030405060708090a0b0c0d0e0f", CREDENTIAL),  # a session password, hyphens included
    ("k7m2xq9vd", "000102030405060708090a0b0c0d0e0f", TOKEN),          # the same symbols without hyphens
    ("k7m-2xq-9vd", "000102030405060708090a0b0c0d0e0f", TOKEN),
    ("7k3m9q", "f0e1d2c3b4a5968778695a4b3c2d1e0f", CREDENTIAL),         # a normalised one-time code
    ("q2Vx3k0f0m6PZ1Hn4fGm0s8yJ5b1oWcE7dQe9rT2uYw=", "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", TOKEN),  # a trust token
    ("contraseña-ñandú-ágil", "1111111111111111ffffffffffffffff", TOKEN),  # UTF-8 bytes as they are
]


def main():
    vectors = []
    for text, salt_hex, (m, t, p) in CASES:
        digest = hash_secret_raw(text.encode("utf-8"), bytes.fromhex(salt_hex), time_cost=t, memory_cost=m,
                                 parallelism=p, hash_len=32, type=Type.ID, version=19)
        vectors.append({"credential": text, "salt": salt_hex, "m_cost": m, "t_cost": t, "p_cost": p,
                        "hash": digest.hex()})
    out = pathlib.Path(__file__).resolve().parents[1] / "data" / "credentials" / "argon2id.json"
    out.write_text(json.dumps(vectors, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
