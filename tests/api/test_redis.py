"""The Redis client's reused connections, against the test Redis.

Each test runs its own server on a Redis database of its own (SERVICE_DB), so that server's connections
are the ones CLIENT LIST shows with that database, apart from this file's own client.
"""

import json
import os
import time

import pytest
import redis
import requests

SERVICE_DB = 7
SESSION_PREFIX = "global:login:token:"
SESSION = "/vemo/admin/user/session"
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}


@pytest.fixture
def rdb():
    client = redis.Redis(host=os.environ.get("REDIS_HOST") or "127.0.0.1",
                         port=int(os.environ.get("REDIS_PORT") or 6379), db=SERVICE_DB, decode_responses=True,
                         socket_timeout=10)
    client.flushdb()
    yield client
    client.flushdb()
    client.connection_pool.disconnect()  # close() alone leaves the connection open, listed under SERVICE_DB


class Pooled:
    """A server on SERVICE_DB with an administrator session stored for it."""

    def __init__(self, server, rdb, admin_id, account):
        self.server = server
        self.rdb = rdb
        self.admin_id = admin_id
        self.account = account
        self.token = "0123456789abcdef0123456789abcdef"
        self.store_session()

    def store_session(self):
        record = {"account": self.account, "id": self.admin_id, "kind": "admin", "token": self.token, "type": 1}
        self.rdb.setex(SESSION_PREFIX + self.token, 600, json.dumps(record))

    def check(self, token=None):
        r = requests.get(self.server.base_url + SESSION, headers={"token": token or self.token}, timeout=30)
        assert r.status_code == 200, r.text
        return r.json()

    def connections(self):
        """The server's connections as Redis lists them (ids), without this test's own."""
        own = str(self.rdb.client_id())
        return {str(c["id"]) for c in self.rdb.client_list() if c["db"] == str(SERVICE_DB) and str(c["id"]) != own}


@pytest.fixture
def pooled(spawn_server, rdb, db, admin_credentials):
    account = admin_credentials[0]
    with db.cursor() as cur:
        cur.execute("SELECT ID FROM ADMIN_USER WHERE ACCOUNT = %s AND DELETED = 0", (account,))
        admin_id = cur.fetchone()["ID"]
    own = str(rdb.client_id())
    # A server of an earlier test may still be leaving; its connections must not count for this one.
    wait_until(lambda: not [c for c in rdb.client_list() if c["db"] == str(SERVICE_DB) and str(c["id"]) != own])
    return Pooled(spawn_server({"REDIS_DB": SERVICE_DB}), rdb, admin_id, account)


def wait_until(condition, limit=15):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def select_calls(rdb):
    return rdb.info("commandstats").get("cmdstat_select", {}).get("calls", 0)


def test_sequential_commands_share_one_connection_selected_once(pooled, rdb):
    """Session checks one after another reuse the connection: no new connection, no further SELECT."""
    assert pooled.check()["code"] == 0
    ids = pooled.connections()
    assert len(ids) == 1
    before = (rdb.info("stats")["total_connections_received"], select_calls(rdb))
    for _ in range(20):
        assert pooled.check()["code"] == 0
    assert (rdb.info("stats")["total_connections_received"], select_calls(rdb)) == before
    assert pooled.connections() == ids


def test_connection_killed_by_the_server_is_replaced_before_use(pooled, rdb):
    """After CLIENT KILL the next command goes out on a new connection and succeeds: nothing is lost."""
    assert pooled.check()["code"] == 0
    old = pooled.connections()
    for client_id in old:
        rdb.client_kill_filter(_id=client_id)
    wait_until(lambda: not pooled.connections())
    assert pooled.check()["code"] == 0
    assert pooled.connections() and not pooled.connections() & old


def test_connection_closed_for_idleness_is_replaced_before_use(pooled, rdb):
    """A server `timeout` that closes idle connections costs no failed command."""
    saved = rdb.config_get("timeout")["timeout"]
    rdb.config_set("timeout", 1)
    try:
        assert pooled.check()["code"] == 0
        old = pooled.connections()
        wait_until(lambda: not pooled.connections())  # the server drops them after a second of idleness
        assert pooled.check()["code"] == 0
        assert not pooled.connections() & old
    finally:
        rdb.config_set("timeout", saved)


def test_first_command_after_a_redis_restart_succeeds(pooled, rdb, services):
    """Idle connections to the old Redis process are noticed and replaced, so no member is logged out."""
    assert pooled.check()["code"] == 0
    try:
        services.stop("redis")
    finally:
        services.start("redis")
    pooled.store_session()  # the test Redis keeps nothing across a restart
    assert pooled.check()["code"] == 0


def test_connection_that_got_an_error_reply_is_closed(pooled, rdb):
    """A server error (here WRONGTYPE) answers 401 and closes that connection; the next check uses a new one."""
    assert pooled.check()["code"] == 0
    old = pooled.connections()
    assert len(old) == 1
    bad = "fedcba9876543210fedcba9876543210"
    rdb.rpush(SESSION_PREFIX + bad, "not a session")
    assert pooled.check(bad) == NOT_LOGGED_IN
    wait_until(lambda: not pooled.connections() & old)
    assert pooled.check()["code"] == 0
    assert pooled.connections() and not pooled.connections() & old
