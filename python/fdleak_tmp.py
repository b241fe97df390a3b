import os, sys
sys.path.insert(0, "tests")
from conftest import start_server
import quorvelin
s = start_server()
def fds(): return len(os.listdir("/proc/self/fd"))
base = fds()
for transport in ("tls", "quic"):
    for i in range(100):
        c = quorvelin.connect(address=s.address(transport if transport=="quic" else "tls"), ca=s.ca, transport=transport, namespace="ns")
        c.get("k") if hasattr(c, "get") else None
        c.close()
    print(transport, "fds after 100 connect/close:", fds() - base)
s.stop()
