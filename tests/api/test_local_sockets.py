"""A service beside MariaDB and Redis on the same host, reaching both over their Unix sockets.

Every service spawned here has DB_PORT and REDIS_PORT pointing at a closed port, so whatever works went
through the sockets. The shared test server keeps using TCP.
"""

import os
import re
import shlex
import subprocess
import time
from pathlib import Path

import pytest
import requests

from conftest import env, free_port
from test_faults import APP_PATH, mariadb_frozen, reads_answer_8000_in_time  # noqa: F401 (fixture)

SESSION = "/vemo/admin/user/session"
SESSION_PREFIX = "global:login:token:"
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}


def services_env(*args):
    script = Path(env("VEMO_REPO")) / "scripts" / "services"
    r = subprocess.run([str(script), "env", *args], env=dict(os.environ, VEMO_LOCAL=env("VEMO_LOCAL")),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return {name: shlex.split(value)[0] for name, value in re.findall(r"^export (\w+)=(.*)$", r.stdout, re.M)}


@pytest.fixture(scope="module")
def sockets():
    values = services_env("--sockets")
    return values["DB_SOCKET"], values["REDIS_SOCKET"]


@pytest.fixture
def local_service(spawn_server, sockets):
    """local_service(**overrides): a service on the sockets whose TCP ports lead nowhere."""
    db_socket, redis_socket = sockets

    def start(overrides=None, wait=True):
        closed = free_port()  # bound and released: nothing listens there
        settings = {"DB_SOCKET": db_socket, "REDIS_SOCKET": redis_socket, "DB_PORT": closed, "REDIS_PORT": closed}
        return spawn_server({**settings, **(overrides or {})}, wait=wait)

    return start


def check_session(base_url, token):
    r = requests.get(base_url + SESSION, headers={"token": token}, timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def socket_clients(rds):
    """Ids of the Redis command clients connected over the Unix socket (the test's own client uses TCP). The
    service's deny-file subscription is a connection of its own (type pubsub) and is left out."""
    return {c["id"] for c in rds.client_list() if c["addr"].startswith("/") and int(c.get("sub") or 0) == 0}


def test_env_adds_the_sockets_only_when_asked(sockets):
    # The tests' own servers must stay on TCP; a developer's run gets the sockets on top of the same values.
    plain, local = services_env(), services_env("--sockets")
    assert {k: v for k, v in local.items() if not k.endswith("_SOCKET")} == plain
    assert all(Path(path).is_socket() for path in sockets)
    assert (Path(env("VEMO_LOCAL")) / "redis" / "redis.sock").samefile(sockets[1])


def test_login_and_session_check_go_through_the_sockets(local_service, sockets, admin_credentials, db, rds):
    # With TCP closed off, an administrator can log in and be recognised: both servers answered on sockets.
    s = local_service()
    log = s.log_path.read_text(errors="replace")
    assert f"connected to mysql {sockets[0]} (database {env('DB_NAME', 'ovra')})" in log, log
    account, password = admin_credentials
    ip = "10.252.0.1"
    r = requests.post(s.base_url + "/vemo/admin/user/login", json={"account": account, "password": password},
                      headers={"X-Forwarded-For": ip}, timeout=30)
    body = r.json()
    assert body["code"] == 0, body
    token = body["data"]["token"]
    try:
        assert rds.ttl(SESSION_PREFIX + token) > 0
        assert check_session(s.base_url, token)["code"] == 0
        assert socket_clients(rds)
        with db.cursor() as cur:
            cur.execute("SELECT STATUS FROM ADMIN_LOGIN_LOG WHERE ACCOUNT = %s AND IP = %s", (account, ip))
            assert [row["STATUS"] for row in cur.fetchall()] == [1]
    finally:
        rds.delete(SESSION_PREFIX + token)
        with db.cursor() as cur:
            cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE IP = %s", (ip,))


@pytest.mark.parametrize("how", ["client-kill", "redis-restart"])
def test_socket_connection_closed_by_redis_is_replaced_before_use(local_service, admin_token, rds, services,
                                                                  how):
    # The idle check must see the end of a Unix stream as it does on TCP: the next check still succeeds.
    s = local_service()
    record = rds.get(SESSION_PREFIX + admin_token)
    assert check_session(s.base_url, admin_token)["code"] == 0
    old = socket_clients(rds)
    assert old
    if how == "client-kill":
        rds.execute_command("CLIENT", "KILL", "TYPE", "normal")  # the test's own client reconnects
    else:
        services.stop("redis")
        services.start("redis")
        rds.setex(SESSION_PREFIX + admin_token, 600, record)  # the test Redis keeps nothing across a restart
    assert not socket_clients(rds) & old
    assert check_session(s.base_url, admin_token)["code"] == 0
    assert socket_clients(rds) - old


def test_wrong_redis_socket_answers_not_logged_in_at_once(local_service, api, admin_token, tmp_path):
    # A Redis that cannot be reached costs a request its session, not a hang; no path is shortened.
    not_a_socket = tmp_path / "plain-file"
    not_a_socket.write_text("")
    paths = [tmp_path / "missing.sock", not_a_socket, "/tmp/" + "r" * 150 + "/redis.sock"]
    assert check_session(api.base_url, admin_token)["code"] == 0  # the token itself is good
    for path in paths:
        s = local_service({"REDIS_SOCKET": path})
        start = time.monotonic()
        assert check_session(s.base_url, admin_token) == NOT_LOGGED_IN, path
        assert time.monotonic() - start < 2, path


@pytest.mark.parametrize("path", ["/nonexistent-vemo-dir/mysqld.sock", "/tmp/" + "m" * 150 + "/mysqld.sock"],
                         ids=["missing", "too-long"])
def test_wrong_db_socket_stops_the_start_naming_the_path(local_service, path):
    # An operator must see which socket failed, and the service must not serve without its database.
    s = local_service({"DB_SOCKET": path}, wait=False)
    assert s.process.wait(timeout=30) == 1
    log = s.log_path.read_text(errors="replace")
    assert f"openDB failed: mysql {path} (database " in log, log
    assert "connected to mysql" not in log


def test_hung_database_over_the_socket_answers_8000_in_time(local_service, mariadb_frozen):  # noqa: F811
    # The deadline watcher must cut a Unix socket as it cuts TCP, and the pool must recover afterwards.
    s = local_service({"HTTP_WORKERS": "1"})
    assert requests.post(s.base_url + APP_PATH, timeout=10).json()["code"] == 0  # one idle connection
    with mariadb_frozen():
        reads_answer_8000_in_time(s.base_url)
    assert requests.post(s.base_url + APP_PATH, timeout=10).json()["code"] == 0
