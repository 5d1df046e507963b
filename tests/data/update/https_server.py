#!/usr/bin/python3
"""HTTPS server on 127.0.0.1 for the update tests.

Usage: https_server.py FOLDER

Makes a test CA and a server certificate for 127.0.0.1, writes the CA to FOLDER/ca.pem,
serves the files of FOLDER/www, appends the path of every request to FOLDER/requests.log,
and prints its port on the first line of standard output. Special paths:
  /silent        accepts the request and never answers
  /zeros/N       N zero bytes
  anything else  the file of that name in FOLDER/www, or 404 with an HTML page
"""

import datetime
import ipaddress
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

FOLDER = sys.argv[1]


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def certificate(subject, key, issuer, issuer_key, is_ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(name(subject))
        .issuer_name(name(issuer))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True)
    )
    if not is_ca:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False
        )
    return builder.sign(issuer_key, hashes.SHA256())


def write_credentials():
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate("Quelto Update Test CA", ca_key, "Quelto Update Test CA", ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = certificate("127.0.0.1", key, "Quelto Update Test CA", ca_key, False)
    with open(os.path.join(FOLDER, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    chain = os.path.join(FOLDER, "server.pem")
    with open(chain, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return chain


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path == "/silent":
            time.sleep(3600)
            return
        if self.path.startswith("/zeros/"):
            self.send_zeros(int(self.path[len("/zeros/"):]))
            return
        file = os.path.join(FOLDER, "www", os.path.basename(self.path))
        if not os.path.isfile(file):
            self.send_body(404, b"<html><body><h1>404 Not Found</h1></body></html>")
            return
        with open(file, "rb") as f:
            self.send_body(200, f.read())

    def send_body(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_zeros(self, count):
        self.send_response(200)
        self.send_header("Content-Length", str(count))
        self.end_headers()
        block = bytes(1 << 20)
        try:
            while count > 0:
                n = min(count, len(block))
                self.wfile.write(block[:n])
                count -= n
        except OSError:
            pass  # the client stopped reading


def main():
    os.makedirs(os.path.join(FOLDER, "www"), exist_ok=True)
    chain = write_credentials()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
