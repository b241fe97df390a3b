"""The reference server the benchmarks beside hiredis and redis-py measure against.

Debian's redis-server over TLS 1.3 on a free loopback port, with a certificate for
localhost made for the run; benchmarks only, the library never talks to it.
"""

import os
import socket
import subprocess
import time


def free_port():
    """A TCP port on loopback that nothing listened on a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_redis(directory, cpus=None):
    """Starts redis-server in `directory`, pinned to `cpus` (a taskset list) if given.

    Returns the process, its TLS port and the certificate to trust.
    """
    cert, key = os.path.join(directory, "redis.pem"), os.path.join(directory, "redis.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    port = free_port()
    pinning = ["taskset", "-c", str(cpus)] if cpus is not None else []
    process = subprocess.Popen(
        pinning + ["redis-server", "--port", "0", "--tls-port", str(port),
                   "--bind", "127.0.0.1", "--tls-cert-file", cert, "--tls-key-file", key,
                   "--tls-ca-cert-file", cert, "--tls-auth-clients", "no",
                   "--tls-protocols", "TLSv1.3", "--save", "", "--appendonly", "no",
                   "--dir", directory, "--logfile", os.path.join(directory, "redis.log")],
        stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port, cert
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("redis-server did not start")
