"""Fixtures for the API tests.

scripts/test starts the server, MariaDB and Redis and passes everything through the environment:
VEMO_URL, VEMO_PORT, DB_*, REDIS_*, VEMO_ADMIN_ACCOUNT, VEMO_ADMIN_PASSWORD, VEMO_LOCAL, VEMO_REPO,
IPLOC_PRIMARY_PORT, IPLOC_SECONDARY_PORT, VEMO_SERVER_BIN, VEMO_SERVER_LOG, plus the server's own
settings (so spawn_server can start more instances with the same ones).
"""

import ctypes
import http.cookiejar
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import NamedTuple

import pymysql
import pymysql.cursors
import pytest
import redis
import requests


def env(name, default=None):
    value = os.environ.get(name, "")
    if value == "":
        if default is None:
            pytest.fail(f"{name} is not set: run the API tests through scripts/test", pytrace=False)
        return default
    return value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- HTTP client -------------------------------------------------------------------------------


class _NoCookies(http.cookiejar.DefaultCookiePolicy):
    # Cookies are sent only when a test passes them, so one test's login never leaks into the next.
    def set_ok(self, cookie, request):
        return False


class Api:
    """Thin client: answers are requests.Response objects, redirects are never followed."""

    def __init__(self, base_url):
        self.base_url = base_url.rstrip("/")
        self.session = requests.Session()
        self.session.cookies.set_policy(_NoCookies())

    def url(self, path):
        return self.base_url + path

    def request(self, method, path, json=None, token=None, headers=None, data=None, cookies=None, raw=None,
                params=None, files=None, timeout=30):
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["token"] = token
        body = data
        if raw is not None:
            body = raw
            hdrs.setdefault("Content-Type", "application/json")
        return self.session.request(method, self.url(path), json=json, data=body, headers=hdrs, cookies=cookies,
                                    params=params, files=files, allow_redirects=False, timeout=timeout)

    def post(self, path, json=None, token=None, headers=None, data=None, cookies=None, raw=None, **kw):
        return self.request("POST", path, json=json, token=token, headers=headers, data=data, cookies=cookies,
                            raw=raw, **kw)

    def get(self, path, json=None, token=None, headers=None, data=None, cookies=None, raw=None, **kw):
        return self.request("GET", path, json=json, token=token, headers=headers, data=data, cookies=cookies,
                            raw=raw, **kw)


@pytest.fixture(scope="session")
def base_url():
    return env("VEMO_URL").rstrip("/")


@pytest.fixture(scope="session")
def api(base_url):
    client = Api(base_url)
    yield client
    client.session.close()


# --- MariaDB and Redis -----------------------------------------------------------------------------


def db_connect():
    return pymysql.connect(host=env("DB_HOST", "127.0.0.1"), port=int(env("DB_PORT", "3306")),
                           user=env("DB_USERNAME", "root"), password=os.environ.get("DB_PASSWORD", ""),
                           database=env("DB_NAME", "ovra"), charset="utf8mb4", autocommit=True,
                           cursorclass=pymysql.cursors.DictCursor)


@pytest.fixture
def db():
    conn = db_connect()
    yield conn
    conn.close()


def redis_db_number():
    value = os.environ.get("REDIS_DB", "")
    return int(value) if value.strip().lstrip("-").isdigit() else 5


@pytest.fixture
def rds():
    client = redis.Redis(host=env("REDIS_HOST", "127.0.0.1"), port=int(env("REDIS_PORT", "6379")),
                         db=redis_db_number(), decode_responses=True, socket_timeout=10)
    yield client
    client.close()


# --- administrator session ------------------------------------------------------------------------


@pytest.fixture(scope="session")
def admin_credentials():
    return env("VEMO_ADMIN_ACCOUNT"), env("VEMO_ADMIN_PASSWORD")


@pytest.fixture
def admin_token(api, admin_credentials):
    account, password = admin_credentials
    r = api.post("/vemo/admin/user/login", json={"account": account, "password": password})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["code"] == 0, body
    return body["data"]["token"]


# --- geolocation stubs -----------------------------------------------------------------------------


class IplocStub:
    """One stand-in geolocation service.

    answers maps an address to (status_code, body, delay_seconds); body is a str, bytes or a JSON value.
    Addresses without an entry get `default`. requests lists what arrived: dicts with method, path,
    headers, body (str) and address.
    """

    def __init__(self, name, default_body, address_of):
        self.name = name
        self.default = (200, default_body, 0)
        self.answers = {}
        self.requests = []
        self._address_of = address_of
        self._lock = threading.Lock()
        self.server = None

    def set(self, address, body, status=200, delay=0):
        with self._lock:
            self.answers[address] = (status, body, delay)

    def reset(self):
        with self._lock:
            self.answers.clear()
            self.requests.clear()

    def received(self, address=None):
        with self._lock:
            return [r for r in self.requests if address is None or r["address"] == address]

    def count(self, address=None):
        return len(self.received(address))

    def _answer(self, method, path, headers, body):
        address = self._address_of(path, body)
        with self._lock:
            self.requests.append({"method": method, "path": path, "headers": headers, "body": body,
                                  "address": address})
            return self.answers.get(address, self.default)

    def start(self, port):
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                status, payload, delay = stub._answer(self.command, self.path, dict(self.headers.items()), body)
                if delay:
                    time.sleep(delay)  # stands for a slow service, not for waiting on the clock
                if isinstance(payload, bytes):
                    data = payload
                elif isinstance(payload, str):
                    data = payload.encode()
                else:
                    data = json.dumps(payload, ensure_ascii=False).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json; charset=utf-8")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the client gave up (time-out)

            do_GET = _serve
            do_POST = _serve

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, name=f"iploc-{self.name}", daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()


def _primary_address(path, body):
    # GET /json/<escaped address>?lang=...
    p = urllib.parse.urlsplit(path).path
    return urllib.parse.unquote(p[len("/json/"):]) if p.startswith("/json/") else None


def _secondary_address(path, body):
    # POST /outGetIpInfo with accessKey=...&ip=...
    values = urllib.parse.parse_qs(body, keep_blank_values=True).get("ip")
    return values[0] if values else None


class IplocStubs:
    def __init__(self):
        self.primary = IplocStub("primary", {"status": "fail"}, _primary_address)
        self.secondary = IplocStub("secondary", {"code": 1}, _secondary_address)

    def reset(self):
        self.primary.reset()
        self.secondary.reset()


@pytest.fixture(scope="session", autouse=True)
def iploc_stubs():
    stubs = IplocStubs()
    stubs.primary.start(int(os.environ.get("IPLOC_PRIMARY_PORT") or free_port()))
    stubs.secondary.start(int(os.environ.get("IPLOC_SECONDARY_PORT") or free_port()))
    yield stubs
    stubs.primary.stop()
    stubs.secondary.stop()


@pytest.fixture(autouse=True)
def _reset_iploc_stubs(iploc_stubs):
    iploc_stubs.reset()
    yield


# --- more server instances -----------------------------------------------------------------------


def _die_with_parent():
    # A spawned server must not outlive an interrupted or timed-out test run (Linux prctl PR_SET_PDEATHSIG).
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)
    except OSError:
        pass


class Spawned(NamedTuple):
    base_url: str
    process: subprocess.Popen
    log_path: Path


def server_answers(base_url):
    try:
        return requests.post(base_url + "/vemo/admin/user/session", timeout=2).status_code == 200
    except requests.RequestException:
        return False


@pytest.fixture
def spawn_server(tmp_path):
    """spawn_server(env_overrides, wait=True) -> Spawned(base_url, process, log_path).

    Starts VEMO_SERVER_BIN on a free port with the test environment plus the overrides (a value of None
    removes the variable). With wait=True it returns once the server answers, and fails the test if the
    process exits first. Every instance is killed at teardown.
    """
    started = []

    def spawn(env_overrides=None, wait=True, timeout=30, attempts=5):
        port = free_port()
        child_env = dict(os.environ)
        child_env["PORT"] = str(port)
        for key, value in (env_overrides or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = str(value)
        log_path = tmp_path / f"server-{len(started)}-{port}.log"
        log_file = open(log_path, "wb")
        proc = subprocess.Popen([env("VEMO_SERVER_BIN")], env=child_env, stdout=log_file,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        log_file.close()
        base = f"http://127.0.0.1:{child_env['PORT']}"
        started.append(proc)
        if wait:
            deadline = time.monotonic() + timeout
            while not server_answers(base):
                if proc.poll() is not None:
                    log = log_path.read_text(errors="replace")
                    # The free port was taken by another process before the server bound it.
                    if "Address already in use" in log and attempts > 1:
                        return spawn(env_overrides, wait, timeout, attempts - 1)
                    pytest.fail(f"spawned server exited with {proc.returncode}:\n{log[-3000:]}")
                if time.monotonic() > deadline:
                    pytest.fail(f"spawned server did not answer within {timeout} s")
                time.sleep(0.05)
        return Spawned(base, proc, log_path)

    yield spawn
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


# --- the private MariaDB and Redis ---------------------------------------------------------------


class Services:
    """Stops and starts the test MariaDB or Redis; whatever a test stopped is started again afterwards."""

    def __init__(self):
        self.script = Path(env("VEMO_REPO")) / "scripts" / "services"
        self.stopped = set()

    def _run(self, action, name, **extra_env):
        run_env = dict(os.environ, VEMO_LOCAL=env("VEMO_LOCAL"), **extra_env)
        return subprocess.run([str(self.script), action, name], env=run_env, capture_output=True, text=True,
                              timeout=180)

    def load_schema(self, db_name):
        """Creates database db_name (if missing) on the test MariaDB and loads schema/*.sql into it."""
        r = self._run("start", "mariadb", DB_NAME=db_name)
        assert r.returncode == 0, r.stderr

    def stop(self, name):
        r = self._run("stop", name)
        assert r.returncode == 0, r.stderr
        self.stopped.add(name)

    def start(self, name):
        r = self._run("start", name)
        assert r.returncode == 0, r.stderr
        self.stopped.discard(name)

    def running(self, name):
        return self._run("status", name).returncode == 0

    def restore(self):
        for name in sorted(self.stopped):
            self.start(name)


@pytest.fixture
def services():
    helper = Services()
    yield helper
    helper.restore()


# --- a session that is not an administrator's -------------------------------------------------------


@pytest.fixture
def member_session(rds):
    """A valid member session token, for paths that accept any session (and to show back-office paths
    refuse it)."""
    token = os.urandom(16).hex()
    key = "global:login:token:" + token
    rds.setex(key, 600, json.dumps({"account": "13900002222", "id": "13900002222", "token": token, "type": 1}))
    yield token
    rds.delete(key)


# --- loan product settings and day-loan bands --------------------------------------------------------

LOAN_COLS = "L_ID, MIN_AMOUNT, MAX_AMOUNT, RATE, FEE_RATES, REPAYMENT_DAY, ALLOW_MONTH, DEF_MONTH, DEF_AMOUNT"
BAND_COLS = "ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY"


@pytest.fixture
def loan_settings_kept(db):
    """Tests may rewrite the product row '1' and the day-loan bands; the deployment's rows come back after."""
    with db.cursor() as cur:
        cur.execute(f"SELECT {LOAN_COLS} FROM CONFIG_LOAN WHERE L_ID='1'")
        loan = cur.fetchone()
        cur.execute(f"SELECT {BAND_COLS} FROM CONFIG_DAY_LOAN")
        bands = cur.fetchall()
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_LOAN WHERE L_ID='1'")
        if loan:
            cur.execute(f"INSERT INTO CONFIG_LOAN ({LOAN_COLS}) VALUES ({','.join(['%s'] * 9)})", list(loan.values()))
        cur.execute("DELETE FROM CONFIG_DAY_LOAN")
        for b in bands:
            cur.execute(f"INSERT INTO CONFIG_DAY_LOAN ({BAND_COLS}) VALUES (%s,%s,%s,%s,%s)", list(b.values()))


# --- members made straight in the database, each with a session -----------------------------------

import secrets  # noqa: E402  (kept with the block that uses it)


class WebMembers:
    """Members inserted directly (no bcrypt at registration), each with a member session in Redis.

    add() returns (phone, token). Every row of those members (orders, plans and contracts included) and
    every session key is removed at teardown.
    """

    def __init__(self, db, rds):
        self.db, self.rds = db, rds
        self.phones, self.tokens = [], []

    def add(self, complete=True, detail=True, **columns):
        phone = "176" + "".join(str(secrets.randbelow(10)) for _ in range(8))
        flags = 1 if complete else 0
        row = {"ID": phone, "LEVEL": 1, "STATUS": 0, "DELETED": 0, "ID_INFO": flags, "BASIC_INFO": flags,
               "BANK_INFO": flags, **columns}
        with self.db.cursor() as c:
            c.execute(f"INSERT INTO MEMBER_INFO ({', '.join(row)}) VALUES ({', '.join(['%s'] * len(row))})",
                      list(row.values()))
            if detail:
                c.execute("INSERT INTO MEMBER_INFO_DETAIL (ID) VALUES (%s)", (phone,))
        self.phones.append(phone)
        return phone, self.session(phone)

    def order(self, phone, **columns):
        """Inserts an order of the member (status 1, live, created 2024-01-31 10:00:00) and returns its ID."""
        row = {"ORDER_ID": "9" + "".join(str(secrets.randbelow(10)) for _ in range(13)), "PHONE": phone,
               "STATUS": "1", "DELETED": 0, "CREATE_DATE": "2024-01-31 10:00:00", **columns}
        with self.db.cursor() as c:
            c.execute(f"INSERT INTO ORDER_INFO ({', '.join(row)}) VALUES ({', '.join(['%s'] * len(row))})",
                      list(row.values()))
        return row["ORDER_ID"]

    def session(self, member_id):
        token = secrets.token_hex(16)
        record = {"account": member_id, "id": member_id, "token": token, "type": 1}
        self.rds.setex("global:login:token:" + token, 3600, json.dumps(record))
        self.tokens.append(token)
        return token

    def cleanup(self):
        if self.phones:
            marks = ", ".join(["%s"] * len(self.phones))
            with self.db.cursor() as c:
                c.execute(f"DELETE FROM ORDER_CONTRACT WHERE ORDER_ID IN (SELECT ORDER_ID FROM ORDER_INFO "
                          f"WHERE PHONE IN ({marks}))", self.phones)
                # In two steps: a statement that changes instalments cannot read ORDER_INFO, whose
                # instalment count their triggers keep.
                c.execute(f"SELECT ORDER_ID FROM ORDER_INFO WHERE PHONE IN ({marks})", self.phones)
                order_ids = [r["ORDER_ID"] for r in c.fetchall()]
                if order_ids:
                    c.execute(f"DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID IN ({', '.join(['%s'] * len(order_ids))})",
                              order_ids)
                for table, column in (("ORDER_INFO", "PHONE"), ("MEMBER_INFO_DETAIL", "ID"), ("MEMBER_INFO", "ID")):
                    c.execute(f"DELETE FROM {table} WHERE {column} IN ({marks})", self.phones)
        for token in self.tokens:
            self.rds.delete("global:login:token:" + token)


@pytest.fixture
def web_members(db, rds):
    members = WebMembers(db, rds)
    yield members
    members.cleanup()
