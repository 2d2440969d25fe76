# Browses DNS-SD service types with python3-zeroconf (its own mDNS stack, no daemon) and prints what it resolves as
# JSON: [{"type", "name", "port", "addresses", "txt"}]. Run inside the client's namespace by test_zeroconf.py.
#   zeroconf_browse.py SECONDS TYPE...
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, Zeroconf

seconds, types = float(sys.argv[1]), [t + ".local." for t in sys.argv[2:]]
zc = Zeroconf(ip_version=IPVersion.V4Only)
found = set()


class Listener:
    def add_service(self, _zc, kind, name):
        found.add((kind, name))

    def update_service(self, _zc, kind, name):
        found.add((kind, name))

    def remove_service(self, _zc, kind, name):
        found.discard((kind, name))


browsers = [ServiceBrowser(zc, t, Listener()) for t in types]
end = time.monotonic() + seconds
while time.monotonic() < end and len({kind for kind, _ in found}) < len(types):
    time.sleep(0.1)
out = []
for kind, name in sorted(found):
    info = zc.get_service_info(kind, name, timeout=3000)
    if info:
        out.append({"type": kind, "name": name, "port": info.port, "addresses": info.parsed_addresses(),
                    "txt": {k.decode(): v.decode() for k, v in info.properties.items()}})
zc.close()
print(json.dumps(out))
