"""Starts the platform simulator (fakes/platform/simulator.py) and drives its
/_sim/ control interface from tests.

    sim = PlatformSim(seed, tmp_path / "sim").start()
    sim.url                      # base URL, also the login URL
    sim.call("/compute/list")    # (status, body) of an authenticated call
    sim.journal()                # requests received, in order
    sim.fault("/compute/get", status=500, body="boom")
    sim.stop()
"""
import base64
import json
import os
import pathlib
import select
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

SIMULATOR = pathlib.Path(__file__).resolve().parents[2] / "fakes" / "platform" / "simulator.py"
CLOUDBROKER = "/restmachine/cloudbroker"
TOKEN_PATH = "/v1/oauth/access_token"


class PlatformSim:
    def __init__(self, seed, work_dir, cert=None, key=None, simulator=SIMULATOR):
        self.seed = seed
        self.work_dir = pathlib.Path(work_dir)
        self.cert, self.key = cert, key
        self.simulator = pathlib.Path(simulator)
        self.proc = None
        self.port = None
        self._stderr = None

    # ---- life ----------------------------------------------------------

    def start(self, timeout=15):
        self.work_dir.mkdir(parents=True, exist_ok=True)
        seed_file = self.work_dir / "seed.json"
        seed_file.write_text(json.dumps(self.seed))
        cmd = ["/usr/bin/python3", str(self.simulator), "--seed", str(seed_file),
               "--state-dir", str(self.work_dir / "state"), "--port", "0"]
        if self.cert:
            cmd += ["--cert", str(self.cert), "--key", str(self.key)]
        self._stderr = open(self.work_dir / "simulator.stderr", "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._stderr)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError("simulator printed no port line: %r" % line)
            ch = os.read(self.proc.stdout.fileno(), 1)
            if not ch:
                self.stop()
                raise RuntimeError("simulator ended early: %s" % (self.work_dir / "simulator.stderr").read_text())
            line += ch
        word, port = line.decode().split()
        assert word == "PORT", line
        self.port = int(port)
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        if self._stderr:
            self._stderr.close()
            self._stderr = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- addresses -----------------------------------------------------

    @property
    def scheme(self):
        return "https" if self.cert else "http"

    @property
    def url(self):
        """Base URL of the service; serves as the module's url and login_url."""
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def ssl_context(self):
        if not self.cert:
            return None
        return ssl.create_default_context(cafile=str(self.cert))

    # ---- raw HTTP ------------------------------------------------------

    def request(self, path, body=b"", headers=None, method="POST", timeout=30):
        """Returns (status, body text); never raises on an HTTP status."""
        req = urllib.request.Request(self.url + path, data=body if method != "GET" else None,
                                     headers=headers or {}, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self.ssl_context()) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def control(self, path, payload=None, method=None):
        body = json.dumps(payload).encode() if payload is not None else b""
        status, text = self.request("/_sim" + path, body, {"Content-Type": "application/json"},
                                    method or ("POST" if payload is not None else "GET"))
        if status != 200:
            raise RuntimeError("control %s failed: %d %s" % (path, status, text))
        return json.loads(text)

    # ---- platform API --------------------------------------------------

    def login(self, client_id=None, client_secret=None):
        """Token request with the seed's first client; returns (status, body)."""
        client = self.seed["clients"][0]
        form = urllib.parse.urlencode([
            ("grant_type", "client_credentials"),
            ("client_id", client_id if client_id is not None else client["clientId"]),
            ("client_secret", client_secret if client_secret is not None else client["clientSecret"]),
            ("response_type", "id_token")]).encode()
        return self.request(TOKEN_PATH, form)

    def token(self):
        status, body = self.login()
        assert status == 200, body
        return json.loads(body)["access_token"]

    def call(self, op, fields=(), token=None):
        """Authenticated cloud-broker call; returns (status, body text)."""
        token = token if token is not None else self.token()
        body = urllib.parse.urlencode(list(fields), quote_via=urllib.parse.quote).encode()
        return self.request(CLOUDBROKER + op, body, {"Authorization": "bearer " + token})

    # ---- control interface ---------------------------------------------

    def journal(self):
        return self.control("/journal")["requests"]

    def clear_journal(self):
        self.control("/journal/clear", {})

    def fault(self, path, status=None, body="", delay=0, count=1, drop=False, method=None,
              after=False):
        """Next `count` requests whose path ends in `path` answer `status` with `body`
        (after `delay` seconds); count None: every request. With `after` each is
        carried out first and keeps its effect; only its answer is replaced."""
        self.control("/fault", {"path": path, "status": status, "body": body, "delay": delay,
                                "count": count, "drop": drop, "method": method, "after": after})

    def task_fault(self, task="backup", error="injected task failure", status="ERROR", count=1,
                   result=None, polls=None, start_after=None):
        """The next `count` tasks of the kind ("backup", "restore", "any") end with `status`.
        With `start_after` and status None they do their real work, that many seconds late."""
        payload = {"task": task, "status": status, "error": error, "count": count, "polls": polls,
                   "startAfter": start_after}
        if result is not None:
            payload["result"] = result
        self.control("/fault", payload)

    def clear_faults(self):
        self.control("/fault/clear", {})

    def state(self):
        return self.control("/state")

    def settings(self, **values):
        return self.control("/settings", values)

    def add_vms(self, vms=(), count=0, template=None, name_prefix="vm-"):
        return self.control("/vm", {"vms": list(vms), "count": count, "template": template or {},
                                    "namePrefix": name_prefix})["ids"]

    def update_vm(self, vm_id, **fields):
        return self.control("/vm/update", dict(fields, id=vm_id))

    def write_disk(self, disk_id, data, offset=0):
        self.control("/disk/write", {"diskId": disk_id, "offset": offset,
                                     "data": base64.b64encode(data).decode()})

    def read_disk(self, disk_id):
        answer = self.control("/disk/read?diskId=%d" % disk_id)
        return base64.b64decode(answer["data"])

    def disk_image(self, disk_id):
        for d in self.state()["disks"]:
            if d["id"] == disk_id:
                return pathlib.Path(d["image"])
        raise KeyError(disk_id)
