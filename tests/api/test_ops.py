"""Operations: the health and metrics listener, the deny file on several instances, Redis through Sentinel."""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
import redis
import requests

from conftest import _die_with_parent, free_port

IPB = "/vemo/admin/ipblack/"
SUCCESS = {"code": 0, "msg": "SUCCESS"}
VERSION_KEY = "ip_blacklist_sync:version"
DENY_FILE = "ip_blacklist.conf"


def wait_for(predicate, what, seconds=15.0):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


def ops_get(port, path, timeout=10):
    return requests.get(f"http://127.0.0.1:{port}{path}", timeout=timeout)


def admin_login(base_url, account, password):
    r = requests.post(base_url + "/vemo/admin/user/login", json={"account": account, "password": password},
                      timeout=30)
    assert r.json()["code"] == 0, r.text
    return r.json()["data"]["token"]


# --- the operations listener ---------------------------------------------------------------------------


def test_ops_listener_is_off_unless_a_port_is_set(spawn_server):
    # Without OPS_PORT no second port is opened; the public port never serves the operations paths.
    server = spawn_server({"OPS_PORT": None})
    assert "operations listener" not in server.log_path.read_text()
    for path in ["/healthz", "/metrics"]:
        r = requests.get(server.base_url + path, timeout=10)
        assert r.text != "ok" and "vemo_" not in r.text, r.text


@pytest.mark.parametrize("name, value", [("OPS_PORT", "http"), ("OPS_PORT", "70000"), ("OPS_ADDRESS", "localhost")])
def test_bad_ops_setting_stops_the_start(spawn_server, name, value):
    # A mistyped operations address or port stops the start instead of running without health checks.
    settings = {"OPS_PORT": str(free_port()), name: value}
    s = spawn_server(settings, wait=False)
    assert s.process.wait(timeout=30) == 1
    assert f'invalid setting: {name} "{value}"' in s.log_path.read_text()


@pytest.mark.parametrize("down, named, other", [("redis", "redis failed: ", "database"),
                                               ("mariadb", "database failed: ", "redis")])
def test_healthz_answers_ok_and_names_what_is_down(spawn_server, services, down, named, other):
    # A load balancer sees 200 "ok" while MariaDB and Redis answer, and 503 naming the one that is down.
    port = free_port()
    server = spawn_server({"OPS_PORT": str(port)})
    assert f"operations listener on 127.0.0.1:{port}" in server.log_path.read_text()
    r = ops_get(port, "/healthz")
    assert (r.status_code, r.text) == (200, "ok")
    assert ops_get(port, "/healthz/x").status_code == 404
    assert requests.post(f"http://127.0.0.1:{port}/healthz", timeout=10).status_code == 405

    services.stop(down)
    started = time.monotonic()
    r = ops_get(port, "/healthz")
    assert r.status_code == 503
    assert r.text.startswith(named) and other not in r.text, r.text
    assert time.monotonic() - started < 5  # each check is bounded by one second
    services.start(down)
    wait_for(lambda: ops_get(port, "/healthz").status_code == 200, f"healthz to recover with {down}", 30)


def parse_metrics(text):
    """{(name, frozenset(labels)): value}; fails on any line that is not a comment or a sample."""
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
    label = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
    out = {}
    types = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            types[name] = kind
            continue
        if line.startswith("#"):
            continue
        m = sample.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(label.findall(m.group(3) or ""))
        key = (m.group(1), labels)
        assert key not in out, f"duplicate series {line!r}"
        out[key] = float(m.group(4))
    return out, types


def series(samples, name, **labels):
    want = frozenset(labels.items())
    return {k[1]: v for k, v in samples.items() if k[0] == name and want <= k[1]}


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def test_metrics_count_requests_by_route_logins_errors_and_blocks(spawn_server, admin_credentials, db, rds):
    # After known traffic every series is there with the counts that traffic gives.
    port = free_port()
    server = spawn_server({"OPS_PORT": str(port)})
    base = server.base_url
    account, password = admin_credentials
    token = admin_login(base, account, password)
    assert requests.post(base + "/vemo/admin/user/login", json={"account": "no-such-ops-admin", "password": "pw-1"},
                         timeout=30).json()["code"] == 7000
    assert requests.post(base + "/vemo/web/member/login", json={"phone": "19900000000", "password": "x12345"},
                         timeout=30).json()["code"] == 7000
    for i in range(3):
        r = requests.post(base + f"/vemo/no/such/path/{i}", headers={"token": token}, timeout=10)
        assert r.status_code == 404
    assert requests.get(base + "/vemo/admin/user/session", headers={"token": token}, timeout=10).json()["code"] == 0
    blocked = "10.199.3.7"
    rds.set("ip_blacklist:ip:" + blocked, '"1"')
    try:
        r = requests.post(base + "/vemo/web/member/info", json={}, headers={"X-Forwarded-For": blocked}, timeout=10)
        assert r.status_code == 404 and r.content == b""
    finally:
        rds.delete("ip_blacklist:ip:" + blocked)

    r = ops_get(port, "/metrics")
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples, types = parse_metrics(r.text)
    assert types["vemo_http_requests_total"] == "counter"
    assert types["vemo_http_request_duration_seconds"] == "histogram"
    login = "/vemo/admin/user/login"
    assert value(samples, "vemo_http_requests_total", route=login, code="200") == 2
    assert value(samples, "vemo_http_requests_total", route="unknown", code="404") == 3
    assert value(samples, "vemo_http_requests_total", route="/vemo/web/member/info", code="404") == 1
    # The raw path of an unregistered request never becomes a label.
    assert "/vemo/no/such" not in r.text
    routes = {dict(labels)["route"] for labels in series(samples, "vemo_http_requests_total")}
    assert routes <= {"unknown", login, "/vemo/web/member/login", "/vemo/admin/user/session", "/vemo/web/member/info"}

    buckets = series(samples, "vemo_http_request_duration_seconds_bucket", route=login)
    bounds = sorted(((float("inf") if dict(k)["le"] == "+Inf" else float(dict(k)["le"])), v) for k, v in buckets.items())
    assert len(bounds) == 15 and bounds[-1] == (float("inf"), 2)
    assert [v for _, v in bounds] == sorted(v for _, v in bounds), "buckets are cumulative"
    assert value(samples, "vemo_http_request_duration_seconds_count", route=login) == 2
    # Two bcrypt checks take some time, and far less than a minute.
    assert 0 < value(samples, "vemo_http_request_duration_seconds_sum", route=login) < 60

    assert value(samples, "vemo_logins_total", kind="admin", outcome="success") == 1
    assert value(samples, "vemo_logins_total", kind="admin", outcome="failure") == 1
    assert value(samples, "vemo_logins_total", kind="member", outcome="failure") == 1
    assert value(samples, "vemo_logins_total", kind="member", outcome="success") == 0
    assert value(samples, "vemo_ipblack_blocked_total") == 1
    pool = series(samples, "vemo_db_pool_connections")
    assert {dict(k)["state"] for k in pool} == {"idle", "in_use", "waiting"}
    assert value(samples, "vemo_db_pool_connections", state="idle") >= 1
    assert value(samples, "vemo_db_pool_connections", state="waiting") == 0
    assert value(samples, "vemo_db_errors_total") >= 0
    redis_errors = value(samples, "vemo_redis_errors_total")
    assert redis_errors is not None


def test_metrics_count_redis_and_database_errors(spawn_server, services, db):
    # A failing Redis shows in the Redis error count; a statement the database refuses in the database count.
    port = free_port()
    server = spawn_server({"OPS_PORT": str(port)})
    before, _ = parse_metrics(ops_get(port, "/metrics").text)
    services.stop("redis")
    r = requests.get(server.base_url + "/vemo/admin/user/session", headers={"token": "x" * 32}, timeout=30)
    assert r.status_code == 200
    services.start("redis")
    after, _ = parse_metrics(ops_get(port, "/metrics").text)
    assert value(after, "vemo_redis_errors_total") > value(before, "vemo_redis_errors_total")
    # A member ID longer than its column: the insert fails and the registration is refused.
    phone = "1" * 300
    r = requests.post(server.base_url + "/vemo/web/member/register", json={"phone": phone, "password": "abcdef1"},
                      headers={"X-Forwarded-For": "10.198.0.1"}, timeout=30)
    assert r.json()["code"] == 7000
    final, _ = parse_metrics(ops_get(port, "/metrics").text)
    assert value(final, "vemo_db_errors_total") > value(after, "vemo_db_errors_total")
    with db.cursor() as cur:
        cur.execute("DELETE FROM IP_REGISTER_RECORD WHERE IP_ADDRESS='10.198.0.1'")


# --- the deny file on every instance -------------------------------------------------------------------


class Host:
    """One instance as if on a host of its own: its upload folder and an nginx program recording its calls."""

    def __init__(self, spawn_server, root, name, admin_token=None):
        self.dir = root / name
        self.files = self.dir / "files"
        self.files.mkdir(parents=True)
        self.calls = self.dir / "nginx-calls.log"
        self.nginx = self.dir / "nginx"
        self.nginx.write_text(f"#!/bin/sh\necho \"$*\" >>'{self.calls}'\nexit 0\n")
        self.nginx.chmod(0o755)
        self.server = spawn_server({"FILE_FOLDER": f"{self.files}/", "NGINX_PATH": str(self.nginx)})

    @property
    def deny(self):
        return self.files / DENY_FILE

    def deny_text(self):
        return self.deny.read_text() if self.deny.exists() else None

    def reloads(self):
        return self.calls.read_text().splitlines().count("-s reload") if self.calls.exists() else 0


@pytest.fixture
def no_rules(db):
    with db.cursor() as cur:
        cur.execute("DELETE FROM IP_BLACKLIST")
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM IP_BLACKLIST")


def ipb(host, token, name, body):
    r = requests.post(host.server.base_url + IPB + name, json=body, headers={"token": token}, timeout=30)
    assert r.json() == SUCCESS, r.text


@pytest.mark.skipif(os.geteuid() != 0, reason="the service reloads nginx directly only as root")
def test_a_rule_changed_on_one_instance_reaches_the_deny_file_of_every_other(spawn_server, tmp_path, admin_token,
                                                                             db, rds, no_rules):
    a = Host(spawn_server, tmp_path, "a")
    b = Host(spawn_server, tmp_path, "b")
    # Each writes its own file from the (empty) table at start; no rules, so nothing for nginx to reload.
    for host in (a, b):
        wait_for(host.deny.exists, "the deny file written at start")
        assert not re.search("^deny ", host.deny_text(), re.M) and host.reloads() == 0

    ipb(a, admin_token, "add", {"ip": "10.77.0.1"})
    assert "deny 10.77.0.1;" in a.deny_text() and a.reloads() == 1
    wait_for(lambda: "deny 10.77.0.1;" in b.deny_text() and b.reloads() == 1, "B's file and reload", 5)

    rid = db.cursor()
    rid.execute("SELECT ID FROM IP_BLACKLIST WHERE IP='10.77.0.1'")
    rule_id = rid.fetchone()["ID"]
    ipb(b, admin_token, "setStatus", {"id": rule_id, "status": 0})
    assert "10.77.0.1" not in b.deny_text() and b.reloads() == 2
    wait_for(lambda: "10.77.0.1" not in a.deny_text() and a.reloads() == 2, "A's file without the rule", 5)

    # An instance started later writes the rules as they are now, and reloads its nginx for them.
    ipb(a, admin_token, "add", {"ip": "10.77.0.2"})
    wait_for(lambda: "deny 10.77.0.2;" in b.deny_text(), "B's file with the second rule", 5)
    c = Host(spawn_server, tmp_path, "c")
    wait_for(lambda: c.deny_text() and "deny 10.77.0.2;" in c.deny_text() and c.reloads() == 1, "C's first file", 5)
    assert "10.77.0.1" not in c.deny_text()
    # One reload per change of each file, none for the messages an instance sent itself.
    wait_for(lambda: (a.reloads(), b.reloads()) == (3, 3), "one reload per change on A and B", 5)
    with open(a.calls) as f:
        assert f.read().splitlines() == ["-s reload"] * 3


@pytest.mark.skipif(os.geteuid() != 0, reason="the service reloads nginx directly only as root")
def test_a_missed_message_is_caught_up_from_the_version(spawn_server, tmp_path, db, rds, no_rules):
    # A change whose message never arrived (only the version moved) still reaches the file within 5 s.
    b = Host(spawn_server, tmp_path, "b")
    wait_for(b.deny.exists, "the deny file written at start")
    with db.cursor() as cur:
        cur.execute("INSERT INTO IP_BLACKLIST (IP, OPERATOR, STATUS, CREATE_TIME) VALUES ('10.78.0.1','t',1,NOW())")
    rds.incr(VERSION_KEY)
    wait_for(lambda: "deny 10.78.0.1;" in b.deny_text() and b.reloads() == 1, "the file after the version moved", 5)


@pytest.mark.skipif(os.geteuid() != 0, reason="the service reloads nginx directly only as root")
def test_an_instance_rewrites_its_file_when_redis_comes_back(spawn_server, tmp_path, db, services, no_rules):
    # Changes made while an instance had no subscription are in its file once it subscribes again.
    b = Host(spawn_server, tmp_path, "b")
    wait_for(b.deny.exists, "the deny file written at start")
    services.stop("redis")
    with db.cursor() as cur:
        cur.execute("INSERT INTO IP_BLACKLIST (IP, OPERATOR, STATUS, CREATE_TIME) VALUES ('10.79.0.1','t',1,NOW())")
    services.start("redis")
    wait_for(lambda: "deny 10.79.0.1;" in b.deny_text() and b.reloads() == 1, "the file after Redis came back", 10)


# --- Redis through Sentinel ----------------------------------------------------------------------------


class RedisGroup:
    """A master, a replica and one sentinel, each a process of its own under `work`."""

    NAME = "vemo-test"

    def __init__(self, work):
        self.work = work
        self.procs = {}
        self.ports = {"master": free_port(), "replica": free_port(), "sentinel": free_port()}

    def _start(self, role, args):
        log = open(self.work / f"{role}.log", "wb")
        self.procs[role] = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            preexec_fn=_die_with_parent)
        log.close()
        client = redis.Redis(port=self.ports[role], socket_timeout=2)
        wait_for(lambda: self._pings(client), f"the {role} to answer")

    @staticmethod
    def _pings(client):
        try:
            return client.ping()
        except redis.RedisError:
            return False

    def start(self):
        server = shutil.which("redis-server") or "/usr/bin/redis-server"
        for role in ("master", "replica"):
            d = self.work / role
            d.mkdir()
            args = [server, "--port", str(self.ports[role]), "--bind", "127.0.0.1", "--dir", str(d),
                    "--save", "", "--appendonly", "no"]
            if role == "replica":
                args += ["--replicaof", "127.0.0.1", str(self.ports["master"])]
            self._start(role, args)
        conf = self.work / "sentinel.conf"
        conf.write_text(f"port {self.ports['sentinel']}\nbind 127.0.0.1\ndir {self.work}\n"
                        f"sentinel monitor {self.NAME} 127.0.0.1 {self.ports['master']} 1\n"
                        f"sentinel down-after-milliseconds {self.NAME} 1000\n"
                        f"sentinel failover-timeout {self.NAME} 5000\n")
        sentinel = shutil.which("redis-sentinel")
        if not sentinel:
            pytest.fail("redis-sentinel is not installed (scripts/install-deps installs it)")
        self._start("sentinel", [sentinel, str(conf)])
        replica = redis.Redis(port=self.ports["replica"], socket_timeout=2)
        wait_for(lambda: replica.info("replication").get("master_link_status") == "up", "the replica to sync")
        # The sentinel learns of the replica from the master's INFO, asked every ten seconds.
        sentinel = redis.Redis(port=self.ports["sentinel"], socket_timeout=2)
        wait_for(lambda: sentinel.execute_command("SENTINEL", "replicas", self.NAME), "the sentinel to see the replica",
                 30)

    def master_port(self):
        s = redis.Redis(port=self.ports["sentinel"], socket_timeout=2, decode_responses=True)
        host, port = s.execute_command("SENTINEL", "get-master-addr-by-name", self.NAME)
        return int(port)

    def kill(self, role):
        p = self.procs[role]
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=10)

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)


@pytest.fixture
def redis_group(tmp_path):
    group = RedisGroup(tmp_path)
    try:
        group.start()
        yield group
    finally:
        group.stop()


def test_sentinel_failover_needs_no_restart(spawn_server, redis_group, admin_credentials):
    # Logins and session checks go to the master the sentinel names, and to the new one after a failover.
    g = redis_group
    server = spawn_server({"REDIS_SENTINELS": f"127.0.0.1:{g.ports['sentinel']}", "REDIS_MASTER_NAME": g.NAME,
                           "REDIS_SOCKET": None, "REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(free_port()),
                           "REDIS_DB": "3"})
    base = server.base_url
    account, password = admin_credentials
    token = admin_login(base, account, password)

    def session_ok(t):
        try:
            r = requests.get(base + "/vemo/admin/user/session", headers={"token": t}, timeout=15)
        except requests.RequestException:
            return False
        return r.json().get("code") == 0

    assert session_ok(token)
    master = redis.Redis(port=g.ports["master"], db=3, socket_timeout=2, decode_responses=True)
    assert master.exists("global:login:token:" + token) == 1
    # The replica holds the session before the master goes.
    assert master.wait(1, 5000) == 1

    g.kill("master")
    wait_for(lambda: g.master_port() == g.ports["replica"], "the sentinel to promote the replica", 60)
    wait_for(lambda: session_ok(token), "session checks on the new master", 15)
    second = admin_login(base, account, password)
    assert session_ok(second)
    promoted = redis.Redis(port=g.ports["replica"], db=3, socket_timeout=2, decode_responses=True)
    assert promoted.exists("global:login:token:" + second) == 1
    assert "redis master vemo-test is 127.0.0.1:%d" % g.ports["replica"] in server.log_path.read_text()


@pytest.mark.parametrize("settings", [{"REDIS_SENTINELS": "127.0.0.1:26379"}, {"REDIS_MASTER_NAME": "vemo"}])
def test_half_a_sentinel_setting_stops_the_start(spawn_server, settings):
    # Sentinels without a master name (or the reverse) is a mistake, not a reason to use REDIS_HOST.
    s = spawn_server({"REDIS_SENTINELS": None, "REDIS_MASTER_NAME": None, **settings}, wait=False)
    assert s.process.wait(timeout=30) == 1
    assert "invalid setting: REDIS_" in s.log_path.read_text()


# --- the deploy kit ------------------------------------------------------------------------------------


def test_multi_instance_nginx_site_passes_nginx_t(tmp_path):
    # The site with an upstream of several instances is valid as shipped (paths and ports adapted).
    binary = shutil.which("nginx") or next((p for p in ["/usr/sbin/nginx", "/usr/bin/nginx"] if os.path.exists(p)),
                                           None)
    if not binary:
        pytest.skip("nginx is not installed")
    repo = Path(os.environ["VEMO_REPO"])
    site = (repo / "deploy" / "nginx-vemo-upstream.conf").read_text()
    assert site.count("max_fails=") >= 2
    files = tmp_path / "files"
    files.mkdir()
    for old, new in {"/srv/vemo/files/": f"{files}/", "/srv/vemo/site": str(tmp_path / "site"),
                     "/etc/nginx/vemo_proxy_params": str(repo / "deploy" / "vemo_proxy_params"),
                     "listen 80;": f"listen 127.0.0.1:{free_port()};", "listen [::]:80;": ""}.items():
        assert old in site, old
        site = site.replace(old, new)
    (tmp_path / "site.conf").write_text(site)
    temp = "\n".join(f"  {kind}_temp_path {tmp_path}/tmp-{kind};"
                     for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
    (tmp_path / "nginx.conf").write_text(f"pid {tmp_path}/nginx.pid;\nerror_log {tmp_path}/error.log;\n"
                                         f"events {{ worker_connections 64; }}\n"
                                         f"http {{\n  access_log off;\n{temp}\n  include {tmp_path}/site.conf;\n}}\n")
    r = subprocess.run([binary, "-t", "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"), "-e",
                        str(tmp_path / "error.log")], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
