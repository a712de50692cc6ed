"""The request pipeline: CORS, method guard, public paths, sessions, routing answers and bad input."""

import json
import secrets
import socket
import time

import pytest
import requests

SESSION_PREFIX = "global:login:token:"
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}


def put_session(rds, record, ttl=600):
    token = secrets.token_hex(16)
    rds.setex(SESSION_PREFIX + token, ttl, json.dumps(record))
    return token


@pytest.fixture
def admin_row(db, admin_credentials):
    with db.cursor() as cur:
        cur.execute("SELECT ID FROM ADMIN_USER WHERE ACCOUNT = %s AND DELETED = 0", (admin_credentials[0],))
        return cur.fetchone()


def test_method_guard_comes_before_authentication(api):
    # A wrong method is refused with 8000 on protected and public paths alike, without a session.
    assert api.get("/vemo/admin/user/list").json() == SYS_ERR
    assert api.get("/vemo/admin/user/login").json() == SYS_ERR
    r = api.request("HEAD", "/vemo/admin/user/session")
    assert r.status_code == 200 and r.content == b""


def test_public_path_ignores_an_invalid_token(api):
    # The login must stay reachable for a client that still sends an expired token.
    r = api.post("/vemo/admin/user/login", json={}, token="not-a-session")
    assert r.json() == {"code": 400, "msg": "账号不能为空; 密码不能为空"}


@pytest.mark.parametrize("method, path", [("POST", "/vemo/admin/user/list"), ("POST", "/vemo/web/no/such/path"),
                                          ("GET", "/vemo/config/menu")])
def test_protected_paths_need_a_session(api, method, path):
    # Registered or not, a protected path answers 401 without a valid token.
    assert api.request(method, path, json={}).json() == NOT_LOGGED_IN
    assert api.request(method, path, json={}, token="0" * 32).json() == NOT_LOGGED_IN


@pytest.mark.parametrize("stored", ["not json", "[1,2]", '"text"'])
def test_session_record_of_the_wrong_shape_is_refused(api, rds, stored):
    token = secrets.token_hex(16)
    rds.setex(SESSION_PREFIX + token, 60, stored)
    assert api.post("/vemo/web/no/such/path", token=token).json() == NOT_LOGGED_IN


def test_member_session_is_refused_on_back_office_paths(api, rds):
    # The back office checks that the session's id is a live administrator, whatever its type says.
    token = put_session(rds, {"account": "13800000000", "id": "13800000000", "token": "x", "type": 1})
    assert api.post("/vemo/admin/user/list", json={}, token=token).json() == NOT_LOGGED_IN
    assert api.post("/vemo/config/channel/list", json={}, token=token).json() == NOT_LOGGED_IN
    # The same session passes on member paths: an unknown one then reaches the plain-text 404.
    r = api.post("/vemo/web/no/such/path", token=token)
    assert r.status_code == 404
    assert r.headers["Content-Type"].startswith("text/plain")
    assert r.text == "404 page not found\n"


def test_numeric_session_id_is_read_as_text(api, rds, admin_row):
    # A record written by another client with a numeric id still identifies the administrator.
    token = put_session(rds, {"account": "x", "id": int(admin_row["ID"]), "kind": "admin", "token": "x", "type": 2})
    r = api.get("/vemo/admin/user/session", token=token)
    assert r.json()["code"] == 0
    assert r.json()["data"]["id"] == admin_row["ID"]


def test_header_token_wins_over_cookie(api, admin_token):
    assert api.post("/vemo/admin/user/list", json={}, token="bogus",
                    cookies={"token": admin_token}).json() == NOT_LOGGED_IN
    assert api.post("/vemo/admin/user/list", json={}, token=admin_token,
                    cookies={"token": "bogus"}).json()["code"] == 0
    assert api.post("/vemo/admin/user/list", json={}, cookies={"token": admin_token}).json()["code"] == 0


def test_options_preflight_answers_204_without_a_session(api):
    r = api.request("OPTIONS", "/vemo/admin/user/list", headers={"Origin": "https://x.example"})
    assert r.status_code == 204
    assert r.content == b""
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Access-Control-Allow-Methods"] == "GET,POST,PUT,DELETE,OPTIONS"
    assert r.headers["Access-Control-Allow-Headers"] == "Content-Type,Authorization,Token"
    assert r.headers["Access-Control-Allow-Credentials"] == "true"
    assert "Vary" not in r.headers


def test_origin_list_matches_exactly(spawn_server):
    # Items keep trailing blanks, so "https://a.example " never matches; leading blanks are dropped.
    s = spawn_server({"CORS_ORIGINS": "https://a.example ,  https://b.example"})
    url = s.base_url + "/vemo/admin/user/login"
    r = requests.options(url, headers={"Origin": "https://b.example"}, timeout=10)
    assert r.headers["Access-Control-Allow-Origin"] == "https://b.example"
    assert r.headers["Vary"] == "Origin"
    r = requests.options(url, headers={"Origin": "https://a.example"}, timeout=10)
    assert "Access-Control-Allow-Origin" not in r.headers and "Vary" not in r.headers


def raw_post(base_url, path, headers=None):
    # http.client sends the path as written; higher-level clients would clean it first.
    import http.client
    host, port = base_url.split("//")[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request("POST", path, body=b"{}", headers=headers or {})
    r = conn.getresponse()
    r.read()
    conn.close()
    return r


def test_non_canonical_paths_are_redirected(api, base_url, admin_token):
    r = raw_post(base_url, "/admin/../vemo/admin/user/login?x=1")
    assert r.status == 301
    assert r.getheader("Location") == "/vemo/admin/user/login?x=1"
    r = raw_post(base_url, "/vemo//admin/./user/list", {"token": admin_token})
    assert r.status == 301
    assert r.getheader("Location") == "/vemo/admin/user/list"
    # A trailing slash is its own path, not the registered one.
    r = api.post("/vemo/admin/user/list/", json={}, token=admin_token)
    assert r.status_code == 404


def test_deleted_administrator_session_is_refused(api, db, admin_token):
    api.post("/vemo/admin/user/add", json={"account": "t_pipe_del", "password": "pw-123456", "status": "1"},
             token=admin_token)
    try:
        login = api.post("/vemo/admin/user/login", json={"account": "t_pipe_del", "password": "pw-123456"}).json()
        token = login["data"]["token"]
        assert api.post("/vemo/admin/user/list", json={}, token=token).json()["code"] == 0
        with db.cursor() as cur:
            cur.execute("UPDATE ADMIN_USER SET DELETED = 1 WHERE ACCOUNT = 't_pipe_del'")
        assert api.post("/vemo/admin/user/list", json={}, token=token).json() == NOT_LOGGED_IN
    finally:
        with db.cursor() as cur:
            cur.execute("DELETE FROM ADMIN_USER WHERE ACCOUNT = 't_pipe_del'")


@pytest.mark.parametrize("raw", [
    b"{not json", b"[1,2,3]", b'{"account": 12, "password": true}', b"", b'{"account":"a"',
    b"[" * 100000, b'{"account": "\xff\xfe", "password": "\xc0\xaf"}',
])
def test_bad_bodies_never_crash(api, raw):
    # Whatever arrives decodes leniently to absent fields or to the values that did decode.
    r = api.post("/vemo/admin/user/login", raw=raw)
    assert r.status_code == 200
    assert r.json()["code"] in (400, 7000)
    assert api.post("/vemo/admin/user/session").json() == SYS_ERR


def test_invalid_utf8_is_answered_as_valid_json(api, db):
    r = api.post("/vemo/admin/user/login", raw=b'{"account": "t_\xff<x>", "password": "p"}')
    assert r.json() == {"code": 7000, "msg": "用户名或密码错误"}
    assert r.content.decode("utf-8")


def test_body_over_the_limit_is_refused_unread(base_url, api):
    # The refusal comes from the announced length alone; the server does not wait for 11 MiB.
    host, port = base_url.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"POST /vemo/admin/user/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 11534336\r\n\r\n{")
        answer = s.recv(4096)
    assert answer.startswith(b"HTTP/1.1 413")
    assert api.post("/vemo/admin/user/session").json() == SYS_ERR


def test_truncated_body_and_abrupt_close(base_url, api):
    host, port = base_url.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"POST /vemo/admin/user/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"acc")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"GARBAGE\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 400")
    assert api.post("/vemo/admin/user/session").json() == SYS_ERR


def test_keep_alive_connection_serves_many_requests(base_url):
    with requests.Session() as s:
        for _ in range(50):
            assert s.post(base_url + "/vemo/admin/user/session", timeout=10).json() == SYS_ERR


def test_dead_redis_refuses_sessions_but_public_paths_work(api, admin_token, services):
    services.stop("redis")
    assert api.post("/vemo/admin/user/list", json={}, token=admin_token).json() == NOT_LOGGED_IN
    assert api.post("/vemo/admin/user/login", json={"account": "", "password": ""}).json()["code"] == 400
    services.start("redis")


def test_dead_database_answers_8000_and_the_pool_recovers(api, admin_credentials, services):
    account, password = admin_credentials
    assert api.post("/vemo/admin/user/login", json={"account": account, "password": password}).json()["code"] == 0
    services.stop("mariadb")
    r = api.post("/vemo/admin/user/login", json={"account": account, "password": password})
    assert r.status_code == 200 and r.json() == SYS_ERR
    services.start("mariadb")
    deadline = time.monotonic() + 30
    while True:
        body = api.post("/vemo/admin/user/login", json={"account": account, "password": password}).json()
        if body["code"] == 0 or time.monotonic() > deadline:
            break
    assert body["code"] == 0
