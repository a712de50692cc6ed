"""Start-up: configuration, database connection, the bootstrap administrator and the no-I/O refusal."""

import os
import re
from pathlib import Path

import pytest
import requests

GUARD_BODY = '{"code":8000,"msg":"系统繁忙，请稍后重试"}\n'.encode()


def test_post_on_get_only_route_is_refused(api):
    # Readiness probes and the load benchmark rely on this exact answer, given before any I/O.
    r = api.post("/vemo/admin/user/session")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.content == GUARD_BODY


def test_startup_log_names_the_database_but_no_secret():
    # The connection line names host, port and database; passwords never reach the log.
    log = Path(os.environ["VEMO_SERVER_LOG"]).read_text(errors="replace")
    line = f"connected to mysql {os.environ['DB_HOST']}:{os.environ['DB_PORT']}/{os.environ['DB_NAME']}"
    assert re.search(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + re.escape(line) + "$", log, re.M), log
    assert os.environ["DB_PASSWORD"] not in log
    assert os.environ["VEMO_ADMIN_PASSWORD"] not in log


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"DB_PASSWORD": "wrong-password"}, "openDB failed: "),
        ({"DB_NAME": "no_such_database"}, "openDB failed: "),
        ({"PORT": "not-a-port"}, "listen failed: "),
    ],
    ids=["wrong-password", "missing-database", "bad-port"],
)
def test_startup_failure_exits_1_with_its_log_line(spawn_server, overrides, message):
    # A server that cannot reach its database or port must stop, not serve half-configured.
    s = spawn_server(overrides, wait=False)
    assert s.process.wait(timeout=30) == 1
    assert message in s.log_path.read_text(errors="replace")


def test_bootstrap_admin_created_only_when_no_live_admin(spawn_server, services, db):
    # The first start creates one bcrypt-hashed administrator; later starts with other values add nothing.
    name = "vemo_bootstrap_probe"
    with db.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {name}")
    services.load_schema(name)
    try:
        first = spawn_server({"DB_NAME": name, "BOOTSTRAP_ADMIN_ACCOUNT": "boss",
                              "BOOTSTRAP_ADMIN_PASSWORD": "first-Pw-123"})
        with db.cursor() as cur:
            cur.execute(f"SELECT ACCOUNT, PASSWORD, TYPE, STATUS, DELETED FROM {name}.ADMIN_USER")
            rows = cur.fetchall()
        assert len(rows) == 1
        row = rows[0]
        assert (row["ACCOUNT"], row["TYPE"], row["STATUS"], row["DELETED"]) == ("boss", 1, "1", 0)
        assert row["PASSWORD"].startswith("$2a$10$")

        r = requests.post(first.base_url + "/vemo/admin/user/login",
                          json={"account": "boss", "password": "first-Pw-123"}, timeout=10)
        assert r.json()["code"] == 0, r.text

        second = spawn_server({"DB_NAME": name, "BOOTSTRAP_ADMIN_ACCOUNT": "boss2",
                               "BOOTSTRAP_ADMIN_PASSWORD": "second-Pw-456"})
        with db.cursor() as cur:
            cur.execute(f"SELECT ACCOUNT FROM {name}.ADMIN_USER")
            assert [r["ACCOUNT"] for r in cur.fetchall()] == ["boss"]
        for s, secret in ((first, "first-Pw-123"), (second, "second-Pw-456")):
            assert secret not in s.log_path.read_text(errors="replace")
    finally:
        with db.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {name}")
