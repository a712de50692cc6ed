"""Faults around the frame: a hung database, slow and idle clients, graceful shutdown, the listen address
and instances that start together.

Most tests spawn their own instance with short time-outs; the shared test server is left alone except
while the test MariaDB is frozen.
"""

import contextlib
import http.client
import json
import os
import random
import re
import signal
import socket
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import db_connect, env, server_answers

SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
APP_PATH = "/vemo/config/spread/appPath"  # public, one database read
REGISTER = "/vemo/web/member/register"  # public, several database steps, some of them silent on failure
SESSION_PROBE = b"POST /vemo/admin/user/session HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"
# Answered by a worker, after a database read.
APP_PROBE = b"POST " + APP_PATH.encode() + b" HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"


def port_of(base_url):
    return int(base_url.rsplit(":", 1)[1])


def connect(base_url, host="127.0.0.1"):
    s = socket.create_connection((host, port_of(base_url)), timeout=10)
    return s


def read_answers(sock, count):
    """Reads `count` whole answers that may arrive in one piece: [(status, body bytes)]."""
    data, answers = b"", []
    while len(answers) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1").split("\r\n")
            length = next(int(line.split(":", 1)[1]) for line in head if line.lower().startswith("content-length:"))
            if len(data) >= end + 4 + length:
                answers.append((int(head[0].split()[1]), data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        chunk = sock.recv(1 << 20)
        assert chunk, f"the connection ended after {len(answers)} of {count} answers"
        data += chunk
    assert data == b"", "more bytes than the answers asked for"
    return answers


def read_answer(sock):
    """Reads one whole HTTP answer: (status, headers, body bytes)."""
    resp = http.client.HTTPResponse(sock)
    resp.begin()
    return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()


def closed_by_server(sock, limit=10):
    """Seconds until the server closed the connection (EOF or reset); fails after `limit` seconds."""
    sock.settimeout(limit)
    start = time.monotonic()
    try:
        while sock.recv(4096):
            pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        pytest.fail(f"the server kept the connection open for {limit} s")
    return time.monotonic() - start


def wait_exit(proc, limit=40):
    try:
        return proc.wait(timeout=limit)
    except Exception:
        pytest.fail(f"the server did not exit within {limit} s")


# --- a database that stops answering ----------------------------------------------------------------


@pytest.fixture
def mariadb_frozen():
    """Context manager that SIGSTOPs the test MariaDB and always SIGCONTs it, also when a check fails."""
    pid = int((Path(env("VEMO_LOCAL")) / "mariadb" / "mysqld.pid").read_text().strip())

    @contextlib.contextmanager
    def frozen():
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    yield frozen
    os.kill(pid, signal.SIGCONT)


def timed_post(base_url, path, **kw):
    start = time.monotonic()
    r = requests.post(base_url + path, timeout=60, **kw)
    return time.monotonic() - start, r


def reads_answer_8000_in_time(base_url):
    """With the database frozen and one idle connection in the pool: a read is cut on the idle connection,
    then on a new one."""
    for _ in range(2):
        took, r = timed_post(base_url, APP_PATH)
        assert r.status_code == 200 and r.json() == SYS_ERR
        assert took < 10, took


def test_hung_database_answers_8000_in_time_and_the_pool_recovers(spawn_server, mariadb_frozen):
    # A silent database must not hold a request for minutes; the lone worker must be free for the next
    # request, and a cut connection must never be handed out again once the database is back.
    s = spawn_server({"HTTP_WORKERS": "1"})
    assert requests.post(s.base_url + APP_PATH, timeout=10).json()["code"] == 0  # one idle connection
    with mariadb_frozen():
        reads_answer_8000_in_time(s.base_url)
        # Registration runs several statements, some of which fail silently: one budget bounds them all.
        took, r = timed_post(s.base_url, REGISTER, json={"phone": "13800009999", "password": "secret123"},
                             headers={"X-Forwarded-For": "10.251.0.1"})
        assert r.json()["code"] != 0
        assert took < 10, took
    r = requests.post(s.base_url + APP_PATH, timeout=10)
    assert r.json()["code"] == 0, r.text
    with db_connect() as conn, conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) AS n FROM MEMBER_INFO WHERE ID = '13800009999'")
        assert cur.fetchone()["n"] == 0


# --- slow and idle clients -------------------------------------------------------------------------

HEADER_MS, IDLE_MS = 1000, 2500


@pytest.fixture
def short_timeouts(spawn_server):
    return spawn_server({"HTTP_HEADER_TIMEOUT_MS": HEADER_MS, "HTTP_IDLE_TIMEOUT_MS": IDLE_MS})


def send_nothing(sock):
    pass


def send_partial_header(sock):
    sock.sendall(b"POST /vemo/admin/user/session HTTP/1.1\r\nHost: t\r\n")


def trickle_header(sock):
    # Steady progress does not extend the header time-out: it bounds the whole header.
    try:
        for b in SESSION_PROBE[:-2]:
            sock.sendall(bytes([b]))
            time.sleep(0.05)
    except OSError:
        pass


def stall_body(sock):
    sock.sendall(b"POST /vemo/admin/user/session HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"a\":")


@pytest.mark.parametrize("behave", [send_nothing, send_partial_header, trickle_header, stall_body],
                         ids=["silent", "partial-header", "trickled-header", "stalled-body"])
def test_slow_client_is_cut_after_the_header_time_out(short_timeouts, behave):
    # A client that never completes its request must not hold a descriptor for long.
    sock = connect(short_timeouts.base_url)
    start = time.monotonic()
    behave(sock)
    closed_by_server(sock)
    took = time.monotonic() - start
    assert HEADER_MS / 1000 * 0.8 < took < HEADER_MS / 1000 + 3, took


@pytest.mark.parametrize("probe", [SESSION_PROBE, APP_PROBE], ids=["answered-on-io-thread", "answered-by-worker"])
def test_idle_keep_alive_connection_closes_after_the_idle_time_out(short_timeouts, probe):
    # Between requests the longer idle time-out applies, not the header one; then the connection goes,
    # whichever thread wrote the last answer.
    sock = connect(short_timeouts.base_url)
    sock.sendall(probe)
    assert read_answer(sock)[0] == 200
    time.sleep(HEADER_MS / 1000 * 1.5)  # past the header time-out, within the idle one
    sock.sendall(probe)
    assert read_answer(sock)[0] == 200
    start = time.monotonic()
    closed_by_server(sock)
    took = time.monotonic() - start
    assert IDLE_MS / 1000 * 0.8 < took < IDLE_MS / 1000 + 3, took


def test_slow_but_steady_body_is_read_whole(short_timeouts):
    # A body that keeps coming, each pause shorter than the time-out, is served however long it takes.
    sock = connect(short_timeouts.base_url)
    body = b'{"account":"","password":""}'
    sock.sendall(b"POST /vemo/admin/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    for i in range(0, len(body), 7):
        time.sleep(HEADER_MS / 1000 * 0.4)
        sock.sendall(body[i:i + 7])
    status, _, answer = read_answer(sock)
    assert status == 200 and b'"code":400' in answer


def test_a_slow_handler_holds_up_no_other_connection(spawn_server, iploc_stubs):
    # A handler stuck on a slow outside service occupies one worker: requests that need a worker of
    # their own (a database read here) must reach the other one, on new connections as on old ones.
    s = spawn_server({"HTTP_WORKERS": "2"})
    stuck = stuck_registration(s, iploc_stubs, "10.251.0.3", "13800009997", delay=3)
    start = time.monotonic()
    for _ in range(6):
        took, r = timed_post(s.base_url, APP_PATH)
        assert r.json()["code"] == 0, r.text
    assert time.monotonic() - start < 1.5
    assert stuck.is_alive(), "the slow registration ended before the other requests were checked"
    stuck.join(10)


# --- answers written by the workers ----------------------------------------------------------------


def registration_request(phone, address):
    body = json.dumps({"phone": phone, "password": "secret123"}).encode()
    return (b"POST " + REGISTER.encode() + b" HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            b"X-Forwarded-For: " + address.encode() + b"\r\nContent-Length: " + str(len(body)).encode()
            + b"\r\n\r\n" + body)


def handler_waits_on_stub(iploc_stubs, address):
    deadline = time.monotonic() + 10
    while iploc_stubs.primary.count(address) == 0:
        assert time.monotonic() < deadline, "the registration never reached the geolocation stub"
        time.sleep(0.02)


def no_member(db, phone):
    with db.cursor() as cur:
        cur.execute("DELETE FROM MEMBER_INFO WHERE ID=%s", (phone,))


def member_exists(db, phone):
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) AS n FROM MEMBER_INFO WHERE ID=%s", (phone,))
        return cur.fetchone()["n"] == 1


def registration_in_handler(base_url, iploc_stubs, db, address, phone):
    """A new connection whose registration of `phone` waits in its handler, for 1 s on the geolocation
    stub."""
    no_member(db, phone)
    iploc_stubs.primary.set(address, {"status": "fail"}, delay=1)
    sock = connect(base_url)
    sock.sendall(registration_request(phone, address))
    handler_waits_on_stub(iploc_stubs, address)
    return sock


def test_request_sent_while_the_previous_one_is_handled_is_answered_after_it(base_url, iploc_stubs, db):
    # The next request can arrive while a worker still handles the one before; both are answered, in
    # order, and the connection stays usable.
    phone = "13800009995"
    sock = registration_in_handler(base_url, iploc_stubs, db, "10.251.0.5", phone)
    sock.sendall(APP_PROBE)
    (status1, first), (status2, second) = read_answers(sock, 2)
    assert status1 == 200 and json.loads(first)["data"]["id"] == phone
    assert status2 == 200 and json.loads(second)["code"] == 0
    assert member_exists(db, phone)
    sock.sendall(APP_PROBE)
    assert read_answers(sock, 1)[0][0] == 200


def test_client_that_stops_sending_during_the_handler_still_gets_its_answer(base_url, iploc_stubs, db):
    # A client may close its sending side right after its request; the answer still reaches it whole.
    phone = "13800009994"
    sock = registration_in_handler(base_url, iploc_stubs, db, "10.251.0.6", phone)
    sock.shutdown(socket.SHUT_WR)
    (status, body), = read_answers(sock, 1)
    assert status == 200 and json.loads(body)["data"]["id"] == phone
    assert closed_by_server(sock) < 5
    assert member_exists(db, phone)


@pytest.fixture
def large_about_text(db):
    """The about text made 6 MB long, larger than a socket's send buffer; the row is put back after."""
    with db.cursor() as cur:
        cur.execute("SELECT ABOUT_CONTENT FROM CONFIG_ABOUT WHERE ABOUT_ID='1'")
        before = cur.fetchone()
        text = "关于" + "x" * (6 << 20)
        cur.execute("UPDATE CONFIG_ABOUT SET ABOUT_CONTENT=%s WHERE ABOUT_ID='1'", (text,))
    yield text
    with db.cursor() as cur:
        cur.execute("UPDATE CONFIG_ABOUT SET ABOUT_CONTENT=%s WHERE ABOUT_ID='1'", (before["ABOUT_CONTENT"],))


def test_answer_larger_than_the_send_buffer_arrives_whole_to_a_slow_reader(base_url, member_session,
                                                                        large_about_text):
    # An answer that does not fit the socket at once is finished as the client reads, then the
    # connection serves the next request.
    sock = connect(base_url)
    about = (b"POST /vemo/config/about HTTP/1.1\r\nHost: t\r\ntoken: " + member_session.encode()
             + b"\r\nContent-Length: 0\r\n\r\n")
    sock.sendall(about)
    time.sleep(0.5)  # the worker has written what fits and handed the rest over
    (status, body), = read_answers(sock, 1)
    assert status == 200 and json.loads(body)["data"]["aboutContent"] == large_about_text
    sock.sendall(APP_PROBE)
    assert read_answers(sock, 1)[0][0] == 200


def test_mixed_requests_from_many_connections_each_get_their_own_answer(base_url, admin_token,
                                                                       admin_credentials, member_session):
    # Answers come from the I/O threads and from the workers, some written by each, while other clients
    # pipeline requests or leave in the middle of one: every answer must reach the connection that asked,
    # in order, and the service must stay up.
    admin_account = admin_credentials[0]
    kinds = {
        "session": (b"GET /vemo/admin/user/session HTTP/1.1\r\nHost: t\r\ntoken: " + admin_token.encode()
                    + b"\r\n\r\n", lambda a: a["data"]["account"] == admin_account),
        "app": (APP_PROBE, lambda a: a["code"] == 0 and "appPath" in json.dumps(a["data"])),
        "quick": (SESSION_PROBE, lambda a: a == SYS_ERR),
        "about": (b"POST /vemo/config/about HTTP/1.1\r\nHost: t\r\ntoken: " + member_session.encode()
                  + b"\r\nContent-Length: 0\r\n\r\n", lambda a: a["code"] == 0 and a["data"]["aboutId"] == "1"),
    }
    problems = []

    def client(seed):
        rng = random.Random(seed)
        sock = connect(base_url)
        try:
            for _ in range(150):
                batch = rng.choices(list(kinds), k=rng.choice([1, 1, 1, 2, 3]))
                sock.sendall(b"".join(kinds[k][0] for k in batch))
                if rng.random() < 0.05:  # leave while the request is in flight
                    sock.close()
                    sock = connect(base_url)
                    continue
                for kind, (status, body) in zip(batch, read_answers(sock, len(batch))):
                    answer = json.loads(body)
                    if status != 200 or not kinds[kind][1](answer):
                        problems.append((kind, status, answer))
        except Exception as e:  # noqa: BLE001 - any failure of a client is a finding
            problems.append(("client", seed, repr(e)))
        finally:
            sock.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a client got stuck"
    assert problems == []
    assert requests.post(base_url + APP_PATH, timeout=10).json()["code"] == 0


# --- graceful shutdown ---------------------------------------------------------------------------


def test_sigterm_answers_requests_in_flight_and_exits_0(spawn_server, admin_credentials, rds):
    # A restart must not drop requests: everything already sent is answered, idle connections close.
    account, password = admin_credentials
    s = spawn_server({"HTTP_WORKERS": "1"})
    login = ('{"account":"%s","password":"%s"}' % (account, password)).encode()
    login_req = (b"POST /vemo/admin/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                 b"Content-Length: " + str(len(login)).encode() + b"\r\n\r\n")
    # Every connection is accepted and served once, so none waits in the listen backlog.
    conns = [connect(s.base_url) for _ in range(7)]
    for c in conns:
        c.sendall(APP_PROBE)  # answered by the worker: the idle one waits on the I/O thread after that
        assert read_answer(c)[0] == 200
    idle = conns.pop()
    slow_body = conns.pop()
    for c in conns:  # one worker and a bcrypt hash each: they queue for a while
        c.sendall(login_req + login)
    slow_body.sendall(login_req + login[:10])
    s.process.send_signal(signal.SIGTERM)
    slow_body.sendall(login[10:])  # the rest of a request that was being read

    assert closed_by_server(idle) < 5
    tokens = []
    for c in conns + [slow_body]:
        status, headers, body = read_answer(c)
        assert status == 200 and headers.get("connection") == "close"
        answer = json.loads(body)
        assert answer["code"] == 0, answer
        tokens.append(answer["data"]["token"])
        c.close()
    assert wait_exit(s.process) == 0
    assert all(rds.exists("global:login:token:" + t) for t in tokens)
    rds.delete(*["global:login:token:" + t for t in tokens])
    log = s.log_path.read_text(errors="replace")
    assert len(re.findall(r"received SIGTERM: no longer accepting", log)) == 1, log


def post_quietly(url, body, headers):
    with contextlib.suppress(requests.RequestException):
        requests.post(url, json=body, headers=headers, timeout=10)


def stuck_registration(server, iploc_stubs, address, phone, delay):
    """Starts a registration from `address` whose geolocation look-up takes `delay` seconds; returns its
    thread once the handler is waiting on the stub."""
    iploc_stubs.primary.set(address, {"status": "fail"}, delay=delay)
    stuck = threading.Thread(target=post_quietly, daemon=True,
                             args=(server.base_url + REGISTER, {"phone": phone, "password": "secret123"},
                                   {"X-Forwarded-For": address}))
    stuck.start()
    handler_waits_on_stub(iploc_stubs, address)
    return stuck


def test_shutdown_time_out_bounds_the_stop(spawn_server, iploc_stubs):
    # A request stuck on a slow outside service cannot stretch the stop past its bound.
    s = spawn_server({"HTTP_SHUTDOWN_TIMEOUT_MS": "500"})
    stuck_registration(s, iploc_stubs, "10.251.0.2", "13800009998", delay=4.5)
    start = time.monotonic()
    s.process.send_signal(signal.SIGTERM)
    assert wait_exit(s.process, 10) == 0
    assert time.monotonic() - start < 3
    assert "with 1 requests unanswered" in s.log_path.read_text(errors="replace")


# --- listen address and settings -------------------------------------------------------------------


def reachable(host, port):
    try:
        with socket.create_connection((host, port), timeout=3) as c:
            c.sendall(SESSION_PROBE)
            c.settimeout(5)
            return c.recv(12).startswith(b"HTTP/1.1 200")
    except ConnectionRefusedError:
        return False


@pytest.mark.parametrize("bind, expected", [(None, True), ("127.0.0.1", False)], ids=["unset", "loopback"])
def test_bind_address_limits_where_the_service_answers(spawn_server, bind, expected):
    # Bound to 127.0.0.1, nothing but a local proxy can reach the service; unset keeps all interfaces.
    s = spawn_server({"BIND_ADDRESS": bind})
    port = port_of(s.base_url)
    assert reachable("127.0.0.1", port)
    assert reachable("127.0.0.2", port) is expected
    if bind:
        assert f"listening on {bind}:{port}" in s.log_path.read_text(errors="replace")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this host")
def test_bind_address_ipv6_loopback(spawn_server):
    # An IPv6 address binds that address only.
    s = spawn_server({"BIND_ADDRESS": "::1"}, wait=False)
    port = port_of(s.base_url)
    deadline = time.monotonic() + 30
    while not server_answers(f"http://[::1]:{port}"):
        assert s.process.poll() is None, s.log_path.read_text(errors="replace")
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert not reachable("127.0.0.1", port)
    assert f"listening on [::1]:{port}" in s.log_path.read_text(errors="replace")


@pytest.mark.parametrize("name, value", [
    ("BIND_ADDRESS", "localhost"),
    ("BIND_ADDRESS", "127.0.0.1:80"),
    ("BIND_ADDRESS", "256.0.0.1"),
    ("BIND_ADDRESS", "[::1]"),
    ("HTTP_HEADER_TIMEOUT_MS", "abc"),
    ("HTTP_IDLE_TIMEOUT_MS", "0"),
    ("HTTP_SHUTDOWN_TIMEOUT_MS", "-5"),
    ("DB_MAX_RESULT_MB", "0"),
    ("DB_MAX_RESULT_MB", "1e3"),
])
def test_bad_setting_stops_the_start(spawn_server, name, value):
    # A mistyped address or time-out must not quietly fall back to something else.
    s = spawn_server({name: value}, wait=False)
    assert wait_exit(s.process, 30) == 1
    log = s.log_path.read_text(errors="replace")
    assert f'invalid setting: {name} "{value}"' in log
    assert "connected to mysql" not in log


# --- instances that start together ---------------------------------------------------------------


def test_instances_starting_together_create_one_administrator(spawn_server, services, db):
    # Three instances on an empty table: the check and the insert of one must not interleave with another.
    name = "vemo_bootstrap_race"
    with db.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {name}")
    services.load_schema(name)
    try:
        started = [spawn_server({"DB_NAME": name, "BOOTSTRAP_ADMIN_ACCOUNT": f"boss{i}",
                                 "BOOTSTRAP_ADMIN_PASSWORD": "race-Pw-123"}, wait=False) for i in range(3)]
        deadline = time.monotonic() + 60
        for s in started:
            while not server_answers(s.base_url):
                assert s.process.poll() is None, s.log_path.read_text(errors="replace")
                assert time.monotonic() < deadline
                time.sleep(0.05)
        with db.cursor() as cur:
            cur.execute(f"SELECT ACCOUNT FROM {name}.ADMIN_USER")
            assert len(cur.fetchall()) == 1
        logs = [s.log_path.read_text(errors="replace") for s in started]
        assert sum("created the first administrator" in log for log in logs) == 1
    finally:
        with db.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {name}")
