"""IP blacklist: rules, Redis lookup keys, the request filter, the nginx deny file and reload, administration."""

import datetime
import http.client
import os
import pwd
import re
import shutil
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from conftest import free_port

import pytest

PREFIX = "/vemo/admin/ipblack/"
KEY_PATTERN = "ip_blacklist:*"
SYNC_CHANNEL = "ip_blacklist_sync:changed"
SYNCED_KEY = "ip_blacklist:synced"
VERSION_KEY = "ip_blacklist_sync:version"
SUCCESS = {"code": 0, "msg": "SUCCESS"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
IP_REQUIRED = {"code": 7000, "msg": "IP不能为空"}
IP_MALFORMED = {"code": 7000, "msg": "IP格式不正确"}
DAYS_MALFORMED = {"code": 7000, "msg": "过期天数格式不正确"}
NO_RECORD = {"code": 7000, "msg": "记录不存在"}
HEADER_LINES = 7
MEMBER_PATH = "/vemo/web/member/info"
# The rule lines the deny file may hold; anything else in it would be input that escaped.
RULE_LINE = re.compile(r'^(deny [0-9a-fA-F.:]+(/\d+)?;|if \(\$http_x_forwarded_for ~\* "\(\^\|, \)[0-9a-fA-F.:\\]+'
                       r'(\(\$\|,\))?"\) \{ return 404; \})$')


def fmt(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def from_now(**delta):
    return fmt(datetime.datetime.now() + datetime.timedelta(**delta))


def call(api, token, name, body=None, **kw):
    r = api.post(PREFIX + name, json=body if body is not None else {}, token=token, **kw)
    assert r.status_code == 200, r.text
    return r.json()


def rows(db, ip=None):
    with db.cursor() as cur:
        if ip is None:
            cur.execute("SELECT * FROM IP_BLACKLIST ORDER BY ID")
        else:
            cur.execute("SELECT * FROM IP_BLACKLIST WHERE IP = %s ORDER BY ID", (ip,))
        return list(cur.fetchall())


def insert_rule(db, ip, status=1, expire=None, created=None, remark=None, operator="seed"):
    with db.cursor() as cur:
        cur.execute("INSERT INTO IP_BLACKLIST (IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME) "
                    "VALUES (%s,%s,%s,%s,%s,%s)", (ip, remark, operator, status, expire, created or from_now()))
        return cur.lastrowid


def keys(rds):
    """The lookup keys, without the marker of a complete rewrite."""
    return {k: (rds.get(k), rds.ttl(k)) for k in rds.scan_iter(KEY_PATTERN) if k != SYNCED_KEY}


def member_call(api, address, path=MEMBER_PATH, method="POST"):
    return api.request(method, path, json={}, headers={"X-Forwarded-For": address})


def is_blocked(r):
    return r.status_code == 404 and r.content == b""


class LogTail:
    """What a server wrote to its log since the tail was taken."""

    def __init__(self, path):
        self.path = Path(path)
        self.start = self.path.stat().st_size if self.path.exists() else 0

    def text(self):
        with open(self.path, "rb") as f:
            f.seek(self.start)
            return f.read().decode("utf-8", "replace")


def settle_sync(rds):
    """After a Redis restart the service subscribes again within a second or so and then rewrites its
    deny file from the table; that rewrite must land before a test starts from a clean slate, not in
    the middle of it."""
    deadline = time.monotonic() + 15
    waited = False
    while rds.pubsub_numsub(SYNC_CHANNEL)[0][1] < 1:
        assert time.monotonic() < deadline, "the service did not subscribe again"
        waited = True
        time.sleep(0.05)
    if waited:
        time.sleep(0.5)


@pytest.fixture
def clean(db, rds):
    """An empty blacklist, no lookup keys, no recorded reloads and no deny file; the same afterwards."""
    calls = Path(os.environ["VEMO_NGINX_CALLS"])
    rc_file = Path(os.environ["VEMO_NGINX_RC"])
    deny = Path(os.environ["FILE_FOLDER"]) / "ip_blacklist.conf"

    def wipe():
        settle_sync(rds)
        with db.cursor() as cur:
            cur.execute("DELETE FROM IP_BLACKLIST")
        for k in list(rds.scan_iter(KEY_PATTERN)):
            rds.delete(k)
        calls.unlink(missing_ok=True)
        rc_file.unlink(missing_ok=True)
        deny.unlink(missing_ok=True)

    wipe()
    yield deny
    wipe()


def reload_calls():
    path = Path(os.environ["VEMO_NGINX_CALLS"])
    return path.read_text().splitlines() if path.exists() else []


def deny_lines(path):
    lines = path.read_text().split("\n")
    assert lines[-1] == "", "the file ends with a line feed"
    return lines[HEADER_LINES:-1]


# --- access ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["list", "add", "setStatus", "setStatusByIp", "delete", "nginx"])
def test_routes_need_an_administrator_and_post(api, rds, clean, name):
    # Every blacklist endpoint is back office only and POST only.
    assert api.post(PREFIX + name, json={"ip": "1.2.3.4"}).json() == NOT_LOGGED_IN
    member = "test-ipb-member-token"
    rds.setex("global:login:token:" + member, 60, '{"account":"13800000000","id":"13800000000","type":1}')
    assert api.post(PREFIX + name, json={"ip": "1.2.3.4"}, token=member).json() == NOT_LOGGED_IN
    assert api.get(PREFIX + name).json() == SYS_ERR
    assert not clean.exists() and reload_calls() == []


# --- the request filter --------------------------------------------------------------------------


def test_filter_answers_404_only_on_member_paths(api, admin_token, clean):
    # A blocked caller loses the member side only: config reads, shared and back-office paths stay.
    assert call(api, admin_token, "add", {"ip": "10.0.0.*"}) == SUCCESS
    log = LogTail(os.environ["VEMO_SERVER_LOG"])
    blocked, free = "10.0.0.7", "10.0.1.7"

    for method in ("POST", "GET"):
        r = member_call(api, blocked, method=method)
        assert is_blocked(r), (method, r.status_code, r.text)
        assert not is_blocked(member_call(api, free, method=method))
    assert "IP封禁拦截(404) uri=/vemo/web/member/info ip=10.0.0.7" in log.text()

    for path in ["/vemo/web/config/language/list", "/vemo/web/config/orderWords", "/vemo/config/loan/info",
                 "/vemo/common/image/upload", "/vemo/admin/user/session"]:
        r = member_call(api, blocked, path=path)
        ref = member_call(api, free, path=path)
        assert (r.status_code, r.content) == (ref.status_code, ref.content), path
    r = api.get("/vemo/admin/user/session", token=admin_token, headers={"X-Forwarded-For": blocked})
    assert r.json()["code"] == 0

    r = api.request("OPTIONS", MEMBER_PATH, headers={"X-Forwarded-For": blocked})
    assert r.status_code == 204 and r.headers["Access-Control-Allow-Origin"] == "*"
    assert log.text().count("IP封禁拦截") == 2


@pytest.mark.parametrize("rule, callers, passing", [
    ("10.0.0.*", ["10.0.0.7", "::ffff:10.0.0.8", "10.0.0.9, 192.0.2.1"], ["10.0.1.7", "10.0.0", "110.0.0.7"]),
    ("1.2.*", ["1.2.3.4"], ["1.23.4.5", "11.2.3.4"]),
    ("10.*.*", [], ["10.1.2.3"]),
    ("10.0.0.7", ["10.0.0.7", "::FFFF:10.0.0.7"], ["10.0.0.70", "10.0.0.6"]),
    ("2001:db8:ab:cd::1", ["2001:db8:ab:cd::1", "2001:db8:ab:cd::ffff", "2001:0DB8:00AB:00CD:0000:0000:0000:0002",
                           "2001:DB8:AB:CD:1:2:3:4"], ["2001:db8:ab:ce::1", "2001:db8::1"]),
    ("2001:0DB8:0:0:0:0:0:1", ["2001:db8::2"], ["2001:db8:0:1::"]),
])
def test_filter_matches_rule_forms(api, admin_token, clean, rule, callers, passing):
    # Rules match at whole-number boundaries, IPv6 rules by /64 in any text form of the caller's address.
    assert call(api, admin_token, "add", {"ip": rule}) == SUCCESS
    for address in callers:
        assert is_blocked(member_call(api, address)), address
    for address in passing:
        assert not is_blocked(member_call(api, address)), address


def test_filter_blocks_a_direct_caller_whose_address_carries_a_port(api, admin_token, clean):
    # Without a forwarding header the caller's address is "127.0.0.1:<port>"; the rule must still match.
    assert call(api, admin_token, "add", {"ip": "127.0.0.1"}) == SUCCESS
    assert is_blocked(api.post(MEMBER_PATH, json={}))
    assert call(api, admin_token, "setStatusByIp", {"ip": "127.0.0.1", "status": 0}) == SUCCESS
    assert not is_blocked(api.post(MEMBER_PATH, json={}))


def test_filter_lets_callers_pass_when_redis_is_down(api, admin_token, clean, services):
    # Without Redis nothing can be looked up: member requests go on rather than everyone being refused.
    assert call(api, admin_token, "add", {"ip": "10.0.0.*"}) == SUCCESS
    assert is_blocked(member_call(api, "10.0.0.7"))
    services.stop("redis")
    r = member_call(api, "10.0.0.7")
    assert r.status_code == 200 and r.json() == NOT_LOGGED_IN


# --- Redis keys ------------------------------------------------------------------------------------


@pytest.mark.parametrize("rule, expected", [
    ("10.0.0.7", ["ip_blacklist:ip:10.0.0.7"]),
    (" 10.0.0.* ", ["ip_blacklist:prefix:10.0.0"]),
    ("10.*", ["ip_blacklist:prefix:10"]),
    ("10.*.*", ["ip_blacklist:prefix:10.*"]),
    ("2001:DB8::1", ["ip_blacklist:ip:2001:DB8::1", "ip_blacklist:prefix6:2001:db8:0:0"]),
    ("::ffff:10.1.1.1", ["ip_blacklist:ip:::ffff:10.1.1.1"]),
])
def test_lookup_keys_per_rule_form(api, admin_token, db, rds, clean, rule, expected):
    # Each form writes its keys with the quoted 1, without time-to-live when the rule has no expiry.
    assert call(api, admin_token, "add", {"ip": rule}) == SUCCESS
    assert keys(rds) == {k: ('"1"', -1) for k in expected}
    [row] = rows(db)
    assert row["IP"] == rule.strip() and row["STATUS"] == 1 and row["EXPIRE_TIME"] is None
    assert call(api, admin_token, "delete", {"id": row["ID"]}) == SUCCESS
    assert keys(rds) == {} and rows(db) == []


@pytest.mark.parametrize("seconds_left, ttl", [(30, 60), (65, 120), (-3600, 60)])
def test_time_to_live_is_rounded_up_to_whole_minutes(api, admin_token, db, rds, clean, seconds_left, ttl):
    # The keys of a rule that ends in 30 s live 60 s, of one ending in 65 s 120 s; a rule past its end 60 s.
    rid = insert_rule(db, "2001:db8:5::1", status=0, expire=from_now(seconds=seconds_left))
    assert call(api, admin_token, "setStatus", {"id": rid, "status": 1}) == SUCCESS
    assert keys(rds) == {"ip_blacklist:ip:2001:db8:5::1": ('"1"', ttl), "ip_blacklist:prefix6:2001:db8:5:0": ('"1"', ttl)}


# --- start-up refresh -------------------------------------------------------------------------------


def test_startup_refresh_switches_off_expired_rules_and_rewrites_keys(db, rds, clean, spawn_server):
    # A restart retires rules whose end has passed and writes the keys of the live ones again.
    expired = insert_rule(db, "10.5.0.1", expire=from_now(days=-1))
    running = insert_rule(db, "10.5.0.2", expire=from_now(hours=2))
    endless = insert_rule(db, "10.5.0.*")
    off = insert_rule(db, "10.5.0.4", status=0)
    spawn_server()
    status = {r["ID"]: r["STATUS"] for r in rows(db)}
    assert status == {expired: 0, running: 1, endless: 1, off: 0}
    found = keys(rds)
    assert set(found) == {"ip_blacklist:ip:10.5.0.2", "ip_blacklist:prefix:10.5.0"}
    assert found["ip_blacklist:prefix:10.5.0"] == ('"1"', -1)
    value, ttl = found["ip_blacklist:ip:10.5.0.2"]
    assert value == '"1"' and ttl % 60 == 0 and 7200 - 120 <= ttl <= 7200


# --- administration -------------------------------------------------------------------------------


@pytest.fixture
def listed(db, clean):
    """25 rules, newest last inserted: 10.20.0.<i>, every third switched off, every fifth with a remark."""
    base = datetime.datetime.now().replace(microsecond=0) - datetime.timedelta(hours=1)
    ids = []
    for i in range(25):
        ids.append(insert_rule(db, f"10.20.0.{i}", status=0 if i % 3 == 0 else 1,
                               remark=f"spam {i}" if i % 5 == 0 else None,
                               expire=fmt(base + datetime.timedelta(days=3)) if i == 24 else None,
                               created=fmt(base + datetime.timedelta(seconds=i)), operator="op"))
    return ids


def listing(api, token, body):
    r = api.post(PREFIX + "list", json=body, token=token).json()
    assert r["code"] == 0 and r["msg"] == "success", r
    return r


@pytest.mark.parametrize("body, expected_ips, page", [
    ({}, [f"10.20.0.{i}" for i in range(24, 14, -1)], (25, 3, 1, 10)),
    ({"pageSize": "20", "pageNum": "2"}, [f"10.20.0.{i}" for i in range(4, -1, -1)], (25, 2, 2, 20)),
    ({"pageSize": 0, "pageNum": -4}, [f"10.20.0.{i}" for i in range(24, 14, -1)], (25, 3, 1, 10)),
    ({"ip": "10.20.0.1", "param": {"ip": "10.20.0.2"}}, ["10.20.0.19", "10.20.0.18", "10.20.0.17", "10.20.0.16",
                                                          "10.20.0.15", "10.20.0.14", "10.20.0.13", "10.20.0.12",
                                                          "10.20.0.11", "10.20.0.10"], (11, 2, 1, 10)),
    ({"ip": None, "param": {"ip": "10.20.0.2"}}, [f"10.20.0.{i}" for i in range(24, 14, -1)], (25, 3, 1, 10)),
    ({"param": {"remark": "spam", "status": 1}}, ["10.20.0.20", "10.20.0.10", "10.20.0.5"], (3, 1, 1, 10)),
    ({"status": "abc", "remark": "spam"}, ["10.20.0.20", "10.20.0.15", "10.20.0.10", "10.20.0.5", "10.20.0.0"],
     (5, 1, 1, 10)),
    ({"status": " 0 ", "pageSize": 3}, ["10.20.0.24", "10.20.0.21", "10.20.0.18"], (9, 3, 1, 3)),
    ({"ip": "%"}, [f"10.20.0.{i}" for i in range(24, 14, -1)], (25, 3, 1, 10)),
    ({"ip": "192.0.2"}, [], (0, 0, 1, 10)),
])
def test_list_filters_and_pages(api, admin_token, listed, body, expected_ips, page):
    # Filters come from the top level before "param", numbers may be texts, newest rule first.
    r = listing(api, admin_token, body)
    assert [item["ip"] for item in r["data"]["items"]] == expected_ips
    assert (r["allCount"], r["pageCount"], r["pageNum"], r["pageSize"]) == page


def test_list_row_fields(api, admin_token, db, listed):
    r = listing(api, admin_token, {"pageSize": 1})
    [item] = r["data"]["items"]
    assert list(item) == ["id", "ip", "remark", "operator", "status", "expireTime", "createTime"]
    row = rows(db, "10.20.0.24")[0]
    assert item == {"id": row["ID"], "ip": "10.20.0.24", "remark": None, "operator": "op", "status": 0,
                    "expireTime": fmt(row["EXPIRE_TIME"]), "createTime": fmt(row["CREATE_TIME"])}


def test_add_new_rule_with_expiry(api, admin_token, admin_credentials, db, rds, clean):
    # expireDays sets the end of the block in the row and in the keys; the operator is the caller.
    before = datetime.datetime.now().replace(microsecond=0)
    assert call(api, admin_token, "add", {"ip": " 10.6.0.1 ", "remark": "spam", "expireDays": 2}) == SUCCESS
    [row] = rows(db)
    assert (row["IP"], row["REMARK"], row["OPERATOR"], row["STATUS"]) == ("10.6.0.1", "spam",
                                                                          admin_credentials[0], 1)
    assert before + datetime.timedelta(days=2) <= row["EXPIRE_TIME"] <= before + datetime.timedelta(days=2, seconds=5)
    assert before <= row["CREATE_TIME"] <= before + datetime.timedelta(seconds=5)
    [(value, ttl)] = keys(rds).values()
    assert value == '"1"' and ttl % 60 == 0 and 2 * 86400 - 60 <= ttl <= 2 * 86400 + 60


@pytest.mark.parametrize("days", [0, -3, None, "", "0"])
def test_add_without_positive_days_has_no_expiry(api, admin_token, db, rds, clean, days):
    body = {"ip": "10.6.0.2"}
    if days is not None:
        body["expireDays"] = days
    assert call(api, admin_token, "add", body) == SUCCESS
    assert rows(db)[0]["EXPIRE_TIME"] is None
    assert keys(rds) == {"ip_blacklist:ip:10.6.0.2": ('"1"', -1)}


def test_add_accepts_days_as_a_decimal_text(api, admin_token, db, clean):
    # Form-built clients send numbers as texts; "3" must not turn into a block without end.
    assert call(api, admin_token, "add", {"ip": "10.6.0.3", "expireDays": " 3 "}) == SUCCESS
    assert rows(db)[0]["EXPIRE_TIME"] > datetime.datetime.now() + datetime.timedelta(days=2, hours=23)


def test_add_again_switches_an_old_rule_back_on(api, admin_token, admin_credentials, db, rds, clean):
    # Re-adding keeps the remark and the stored end when none is sent; the keys end with the rule.
    end = from_now(hours=5)
    rid = insert_rule(db, "10.7.0.1", status=0, expire=end, remark="old note", operator="someone")
    assert call(api, admin_token, "add", {"ip": "10.7.0.1"}) == SUCCESS
    [row] = rows(db)
    assert (row["ID"], row["STATUS"], row["REMARK"], row["OPERATOR"]) == (rid, 1, "old note", admin_credentials[0])
    assert fmt(row["EXPIRE_TIME"]) == end
    [(_, ttl)] = keys(rds).values()
    assert 5 * 3600 - 120 <= ttl <= 5 * 3600

    assert call(api, admin_token, "add", {"ip": "10.7.0.1", "remark": "", "expireDays": 1}) == SUCCESS
    [row] = rows(db)
    assert row["REMARK"] == "" and row["EXPIRE_TIME"] > datetime.datetime.now() + datetime.timedelta(hours=23)


def test_set_status(api, admin_token, db, rds, clean):
    # status 1 switches on, any other value off; the operator stays and the keys follow.
    rid = insert_rule(db, "10.8.0.1", status=0, remark="r", operator="first")
    assert call(api, admin_token, "setStatus", {"id": rid, "status": 1}) == SUCCESS
    assert keys(rds) == {"ip_blacklist:ip:10.8.0.1": ('"1"', -1)}
    assert "deny 10.8.0.1;" in deny_lines(clean)
    for status in (2, "1", None):
        body = {"id": rid} if status is None else {"id": rid, "status": status}
        assert call(api, admin_token, "setStatus", body) == SUCCESS
        [row] = rows(db)
        assert (row["STATUS"], row["OPERATOR"], row["REMARK"], row["IP"]) == (0, "first", "r", "10.8.0.1")
        assert keys(rds) == {}
        assert deny_lines(clean) == []
        call(api, admin_token, "setStatus", {"id": rid, "status": 1})


def test_set_status_on_a_rule_past_its_end(api, admin_token, db, rds, clean):
    # Switched on after its end: keys for one minute, left out of the deny file, STATUS 1 until restart.
    rid = insert_rule(db, "10.8.0.2", status=0, expire=from_now(days=-2))
    assert call(api, admin_token, "setStatus", {"id": rid, "status": 1}) == SUCCESS
    assert rows(db)[0]["STATUS"] == 1
    assert keys(rds) == {"ip_blacklist:ip:10.8.0.2": ('"1"', 60)}
    assert deny_lines(clean) == []


@pytest.mark.parametrize("name", ["setStatus", "delete"])
@pytest.mark.parametrize("body", [{}, {"id": 999999999}, {"id": "1"}, {"id": None}])
def test_unknown_rule(api, admin_token, db, clean, name, body):
    insert_rule(db, "10.8.0.3")
    assert call(api, admin_token, name, dict(body, status=1)) == NO_RECORD
    assert len(rows(db)) == 1 and reload_calls() == []


def test_set_status_by_ip(api, admin_token, admin_credentials, db, rds, clean):
    # Switching off clears the end; switching on a new address creates the rule without remark.
    assert call(api, admin_token, "setStatusByIp", {"ip": "10.9.0.1", "status": 0}) == {
        "code": 7000, "msg": "该IP不在封禁列表中"}
    assert rows(db) == []

    assert call(api, admin_token, "setStatusByIp", {"ip": "10.9.0.1", "status": 1, "expireDays": 1}) == SUCCESS
    [row] = rows(db)
    assert (row["STATUS"], row["REMARK"], row["OPERATOR"]) == (1, None, admin_credentials[0])
    [(_, ttl)] = keys(rds).values()
    assert 86400 - 120 <= ttl <= 86400

    with db.cursor() as cur:
        cur.execute("UPDATE IP_BLACKLIST SET OPERATOR = 'other'")
    assert call(api, admin_token, "setStatusByIp", {"ip": " 10.9.0.1 ", "status": 0, "expireDays": 9}) == SUCCESS
    [row] = rows(db)
    assert (row["STATUS"], row["EXPIRE_TIME"], row["OPERATOR"]) == (0, None, admin_credentials[0])
    assert keys(rds) == {}

    # Back on without days: the (cleared) end stays absent and the keys have no time-to-live.
    assert call(api, admin_token, "setStatusByIp", {"ip": "10.9.0.1", "status": 1}) == SUCCESS
    assert rows(db)[0]["STATUS"] == 1 and keys(rds) == {"ip_blacklist:ip:10.9.0.1": ('"1"', -1)}


def test_delete(api, admin_token, db, rds, clean):
    keep = insert_rule(db, "10.10.0.2")
    assert call(api, admin_token, "add", {"ip": "2001:db8:10::1"}) == SUCCESS
    gone = rows(db, "2001:db8:10::1")[0]["ID"]
    assert call(api, admin_token, "delete", {"id": gone}) == SUCCESS
    assert [r["ID"] for r in rows(db)] == [keep]
    assert keys(rds) == {}
    assert deny_lines(clean)[0] == "deny 10.10.0.2;"


def test_every_change_syncs_redis_and_rewrites_and_reloads(api, admin_token, db, rds, clean):
    # Each change is followed by the key sync, a new deny file, one reload (the test runs nginx as a stub)
    # and one announcement to the other instances.
    expected_calls = 0

    def changed(name, body, present):
        nonlocal expected_calls
        version = int(rds.get(VERSION_KEY) or 0)
        assert call(api, admin_token, name, body) == SUCCESS
        assert int(rds.get(VERSION_KEY)) == version + 1
        expected_calls += 1
        calls = reload_calls()
        if os.geteuid() == 0:
            assert calls == ["-s reload"] * expected_calls
        else:
            assert calls == []  # only "sudo -n", which cannot run here
        assert ("deny 10.11.0.1;" in deny_lines(clean)) == present
        assert (len(keys(rds)) == 1) == present

    changed("add", {"ip": "10.11.0.1"}, True)
    rid = rows(db)[0]["ID"]
    changed("setStatus", {"id": rid, "status": 0}, False)
    changed("setStatusByIp", {"ip": "10.11.0.1", "status": 1}, True)
    changed("delete", {"id": rid}, False)


@pytest.mark.parametrize("name, body, answer", [
    ("setStatus", {"id": 999999999, "status": 1}, NO_RECORD),
    ("delete", {"id": 999999999}, NO_RECORD),
    ("setStatusByIp", {"ip": "10.11.0.9", "status": 0}, {"code": 7000, "msg": "该IP不在封禁列表中"}),
])
def test_a_change_refused_after_the_rule_was_looked_up_runs_nothing_after_it(api, admin_token, db, rds, clean,
                                                                            name, body, answer):
    # The refusal comes from inside the change: no key, no deny file, no reload, no announcement follow.
    insert_rule(db, "10.11.0.8")
    version = rds.get(VERSION_KEY)
    assert call(api, admin_token, name, body) == answer
    assert [r["IP"] for r in rows(db)] == ["10.11.0.8"] and keys(rds) == {}
    assert not clean.exists() and reload_calls() == [] and rds.get(VERSION_KEY) == version


# --- keys shared by several rules, concurrent changes, Redis losing its data ----------------------------


def test_a_key_shared_by_two_rules_lives_while_either_wants_it(api, admin_token, db, rds, clean):
    # Two addresses of one /64 share its key: removing one rule or adding a shorter one must not end the
    # other's block of the network, which the deny file still holds.
    assert call(api, admin_token, "add", {"ip": "2001:db8:20::1"}) == SUCCESS
    assert call(api, admin_token, "add", {"ip": "2001:db8:20::2", "expireDays": 1}) == SUCCESS
    assert keys(rds)["ip_blacklist:prefix6:2001:db8:20:0"] == ('"1"', -1)
    assert call(api, admin_token, "add", {"ip": "10.20.0.*", "expireDays": 1}) == SUCCESS
    assert call(api, admin_token, "add", {"ip": "10.20.0*"}) == SUCCESS
    assert keys(rds)["ip_blacklist:prefix:10.20.0"] == ('"1"', -1)

    first = rows(db, "2001:db8:20::1")[0]["ID"]
    assert call(api, admin_token, "delete", {"id": first}) == SUCCESS
    value, ttl = keys(rds)["ip_blacklist:prefix6:2001:db8:20:0"]
    assert value == '"1"' and 86400 - 120 <= ttl <= 86400
    assert is_blocked(member_call(api, "2001:db8:20::99"))
    assert "deny 2001:db8:20:0::/64;" in deny_lines(clean)

    assert call(api, admin_token, "setStatusByIp", {"ip": "10.20.0*", "status": 0}) == SUCCESS
    value, ttl = keys(rds)["ip_blacklist:prefix:10.20.0"]
    assert value == '"1"' and 86400 - 120 <= ttl <= 86400
    assert is_blocked(member_call(api, "10.20.0.5"))

    second = rows(db, "2001:db8:20::2")[0]["ID"]
    assert call(api, admin_token, "setStatus", {"id": second, "status": 0}) == SUCCESS
    assert call(api, admin_token, "setStatusByIp", {"ip": "10.20.0.*", "status": 0}) == SUCCESS
    assert keys(rds) == {}


def test_an_address_given_in_other_letter_case_changes_the_stored_rule_and_its_keys(api, admin_token, db, rds,
                                                                                    clean):
    # The table finds a rule whatever the letter case of the request; the keys must be the stored rule's.
    assert call(api, admin_token, "add", {"ip": "2001:DB8:30::1"}) == SUCCESS
    assert call(api, admin_token, "setStatusByIp", {"ip": "2001:db8:30::1", "status": 0}) == SUCCESS
    assert rows(db)[0]["STATUS"] == 0 and keys(rds) == {}
    assert call(api, admin_token, "add", {"ip": "2001:db8:30::1"}) == SUCCESS
    assert call(api, admin_token, "setStatusByIp", {"ip": "2001:db8:30::1", "status": 1}) == SUCCESS
    assert set(keys(rds)) == {"ip_blacklist:ip:2001:DB8:30::1", "ip_blacklist:prefix6:2001:db8:30:0"}
    assert call(api, admin_token, "delete", {"id": rows(db)[0]["ID"]}) == SUCCESS
    assert keys(rds) == {}


def test_startup_refresh_keeps_the_longest_life_of_a_shared_key(db, rds, clean, spawn_server):
    # Rules read newest first must not let a rule with an end shorten the key of an older endless one.
    insert_rule(db, "2001:db8:21::1")
    insert_rule(db, "2001:db8:21::2", expire=from_now(hours=2), created=from_now(hours=-1))
    spawn_server()
    assert keys(rds)["ip_blacklist:prefix6:2001:db8:21:0"] == ('"1"', -1)


def test_concurrent_changes_of_one_rule_leave_keys_as_the_table_says(api, admin_token, db, rds, clean):
    # Switching one rule on and off from many requests at once: the keys end as the stored status says.
    assert call(api, admin_token, "add", {"ip": "10.22.0.1"}) == SUCCESS
    rid = rows(db)[0]["ID"]
    for _ in range(20):
        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(lambda s: call(api, admin_token, "setStatus", {"id": rid, "status": s}), [1, 0] * 4))
        stored = rows(db)[0]["STATUS"]
        assert (keys(rds) != {}) == (stored == 1)
        assert ("deny 10.22.0.1;" in deny_lines(clean)) == (stored == 1)


def test_filter_rewrites_the_keys_after_redis_lost_its_data(api, admin_token, db, rds, clean, services):
    # A Redis restarted without its data must not let blocked callers through until the next start.
    assert call(api, admin_token, "add", {"ip": "10.23.0.*"}) == SUCCESS
    insert_rule(db, "10.23.1.1", expire=from_now(days=-1))
    services.stop("redis")
    services.start("redis")
    assert keys(rds) == {}
    assert is_blocked(member_call(api, "10.23.0.9"))
    assert keys(rds)["ip_blacklist:prefix:10.23.0"] == ('"1"', -1)
    assert "ip_blacklist:ip:10.23.1.1" not in keys(rds)
    assert not is_blocked(member_call(api, "10.23.1.1"))
    rds.flushdb()
    assert is_blocked(member_call(api, "10.23.0.9"))


# --- bad input -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("body, answer", [
    ({"ip": "10.12.0.1\ndeny all;"}, IP_MALFORMED),
    ({"ip": "10.12.0.1;"}, IP_MALFORMED),
    ({"ip": "10.12.0.1; } location / { allow all;"}, IP_MALFORMED),
    ({"ip": "{10.12.0.1}"}, IP_MALFORMED),
    ({"ip": "10.12.0.1 10.12.0.2"}, IP_MALFORMED),
    ({"ip": '10.12.0.1"'}, IP_MALFORMED),
    ({"ip": "10.12.0.0/16"}, IP_MALFORMED),
    ({"ip": "1" * 10000}, IP_MALFORMED),
    ({"ip": "1" * 65}, IP_MALFORMED),
    ({"ip": "10.12.0.1\x00"}, IP_MALFORMED),
    ({"ip": 101200}, IP_REQUIRED),
    ({"ip": ["10.12.0.1"]}, IP_REQUIRED),
    ({"ip": {"ip": "10.12.0.1"}}, IP_REQUIRED),
    ({"ip": None}, IP_REQUIRED),
    ({"ip": " \t\n "}, IP_REQUIRED),
    ({}, IP_REQUIRED),
    ({"ip": "10.12.0.1", "expireDays": "abc"}, DAYS_MALFORMED),
    ({"ip": "10.12.0.1", "expireDays": 1.5}, DAYS_MALFORMED),
    ({"ip": "10.12.0.1", "expireDays": True}, DAYS_MALFORMED),
    ({"ip": "10.12.0.1", "expireDays": [1]}, DAYS_MALFORMED),
    ({"ip": "10.12.0.1", "expireDays": 10 ** 12}, DAYS_MALFORMED),
])
@pytest.mark.parametrize("name", ["add", "setStatusByIp"])
def test_bad_input_is_refused_and_nothing_stored(api, admin_token, db, rds, clean, name, body, answer):
    # A refusal stores no row, writes no key, writes no deny file and reloads nothing.
    assert call(api, admin_token, name, dict(body, status=1)) == answer
    assert rows(db) == [] and keys(rds) == {}
    assert not clean.exists() and reload_calls() == []


def test_bad_request_bodies(api, admin_token, db, clean):
    # A body that is no JSON object reads as empty; an over-long remark is refused, not cut.
    for raw in ["not json", "[1]", '"10.12.0.1"', ""]:
        assert api.post(PREFIX + "add", raw=raw, token=admin_token).json() == IP_REQUIRED
    r = call(api, admin_token, "add", {"ip": "10.12.0.1", "remark": "x" * 513})
    assert r == {"code": 7000, "msg": "备注过长"}
    assert call(api, admin_token, "add", {"ip": "10.12.0.1", "remark": "注" * 512}) == SUCCESS
    assert rows(db)[0]["REMARK"] == "注" * 512


def test_stored_rules_with_foreign_characters_never_reach_the_deny_file(api, admin_token, db, clean):
    # Rows written around the endpoints (older data) still cannot put anything but address text in the file.
    for bad in ["10.13.0.1;\ndeny all", "10.13.0.2 }", "$remote_addr", "10.13.0.3\rdeny", "10.13.0.4/8", "", None]:
        insert_rule(db, bad)
    insert_rule(db, "10.13.0.9", created=from_now(seconds=-10))
    r = call(api, admin_token, "nginx")
    assert r["code"] == 0
    assert deny_lines(clean) == ["deny 10.13.0.9;",
                                 'if ($http_x_forwarded_for ~* "(^|, )10\\.13\\.0\\.9($|,)") { return 404; }']


# --- the deny file ----------------------------------------------------------------------------------------


def test_nginx_endpoint_writes_the_file_of_all_active_rules(api, admin_token, db, clean):
    # Newest first, every form, expired and switched-off rules left out; no reload from this endpoint.
    forms = ["1.2.3.4", "1.2.3.*", "7.*", "2001:db8::1", "10.20.*"]
    for i, ip in enumerate(forms):
        insert_rule(db, ip, created=from_now(seconds=-100 + i))
    insert_rule(db, "9.9.9.9", expire=from_now(days=-1), created=from_now(seconds=-1))
    insert_rule(db, "8.8.8.8", status=0, created=from_now(seconds=-1))
    insert_rule(db, "6.6.6.6", expire=from_now(days=1), created=from_now(seconds=-200))
    r = call(api, admin_token, "nginx")
    folder = os.environ["FILE_FOLDER"]
    assert r["code"] == 0 and r["msg"] == "SUCCESS"
    assert r["data"]["path"] == str(clean) and clean.parent == Path(folder)
    text = clean.read_text()
    assert r["data"]["content"] == text
    header = text.split("\n")[:HEADER_LINES]
    assert header[2] == f"#   include {folder}ip_blacklist.conf;"
    assert header[5:] == ["error_page 403 =404 /ip_blacklist_404;", "if ($uri = /ip_blacklist_404) { return 404; }"]
    assert deny_lines(clean) == [
        "deny 10.20.0.0/16;",
        'if ($http_x_forwarded_for ~* "(^|, )10\\.20\\.") { return 404; }',
        "deny 2001:db8::1;",
        "deny 2001:db8:0:0::/64;",
        'if ($http_x_forwarded_for ~* "(^|, )2001:db8::1($|,)") { return 404; }',
        'if ($http_x_forwarded_for ~* "(^|, )7\\.") { return 404; }',
        "deny 1.2.3.0/24;",
        'if ($http_x_forwarded_for ~* "(^|, )1\\.2\\.3\\.") { return 404; }',
        "deny 1.2.3.4;",
        'if ($http_x_forwarded_for ~* "(^|, )1\\.2\\.3\\.4($|,)") { return 404; }',
        "deny 6.6.6.6;",
        'if ($http_x_forwarded_for ~* "(^|, )6\\.6\\.6\\.6($|,)") { return 404; }',
    ]
    assert all(RULE_LINE.match(line) for line in deny_lines(clean))
    assert reload_calls() == []
    # Written whole and renamed into place: no temporary file is left beside it.
    assert [p.name for p in clean.parent.iterdir() if "ip_blacklist" in p.name] == ["ip_blacklist.conf"]


@pytest.mark.parametrize("suffix", ["", "/"])
def test_file_folder_with_or_without_slash_and_missing_parents(api, admin_token, clean, tmp_path, spawn_server,
                                                                suffix):
    # The file lands inside FILE_FOLDER, which is created with its parents when missing.
    folder = tmp_path / "a" / "b"
    server = spawn_server({"FILE_FOLDER": str(folder) + suffix})
    r = api.session.post(server.base_url + PREFIX + "nginx", json={}, headers={"token": admin_token}).json()
    assert r["code"] == 0
    assert r["data"]["path"] == f"{folder}/ip_blacklist.conf"
    assert (folder / "ip_blacklist.conf").read_text() == r["data"]["content"]
    assert f"#   include {folder}/ip_blacklist.conf;\n" in r["data"]["content"]
    assert oct(folder.stat().st_mode & 0o777) == oct(0o755 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_unwritable_folder_is_reported_and_keeps_the_old_file(api, admin_token, db, clean, tmp_path, spawn_server):
    # The nginx endpoint reports the failure; a change still answers success and changes only Redis.
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    server = spawn_server({"FILE_FOLDER": f"{blocker}/sub/"})
    post = lambda name, body: api.session.post(server.base_url + PREFIX + name, json=body,  # noqa: E731
                                               headers={"token": admin_token}).json()
    r = post("nginx", {})
    assert r["code"] == 7000 and r["msg"].startswith("Nginx配置写入失败: ") and str(blocker) in r["msg"]
    assert post("add", {"ip": "10.14.0.1"}) == SUCCESS
    assert len(rows(db)) == 1 and blocker.read_text() == "x"


# --- reload ------------------------------------------------------------------------------------------------


def test_reload_failures_are_logged(api, admin_token, clean, tmp_path, spawn_server):
    # A failing or missing nginx is logged with command, error and output; the change still succeeds.
    failing = tmp_path / "nginx-failing"
    failing.write_text("#!/bin/sh\necho \"nginx: [emerg] bad file ($*)\" >&2\nexit 1\n")
    failing.chmod(0o755)
    missing = tmp_path / "no" / "nginx"
    for program, error, output in [(failing, "exit status 1", "nginx: [emerg] bad file (-s reload)"),
                                   (missing, f"start {missing}: No such file or directory", "")]:
        server = spawn_server({"NGINX_PATH": str(program)})
        log = LogTail(server.log_path)
        r = api.session.post(server.base_url + PREFIX + "add", json={"ip": "10.15.0.1"},
                             headers={"token": admin_token})
        assert r.json() == SUCCESS
        text = log.text()
        if os.geteuid() == 0:
            assert f"nginx reload 失败(cmd={program} -s reload): {error} out={output}\n" in text
        assert f"nginx reload 失败(cmd=/usr/bin/sudo -n {program} -s reload): " in text
        assert f"nginx reload 全部尝试失败，请手动执行: {program} -s reload\n" in text


# --- the shipped nginx site with the real nginx -------------------------------------------------------------


def nginx_binary():
    found = shutil.which("nginx") or next((p for p in ["/usr/sbin/nginx", "/usr/bin/nginx"] if os.path.exists(p)),
                                          None)
    if not found:
        pytest.skip("nginx is not installed")
    return found


class PrivateNginx:
    """deploy/nginx-vemo.conf adapted to private folders and ports, run as the test user."""

    def __init__(self, work, files, service_port):
        self.binary = nginx_binary()
        self.work = work
        self.port = free_port()
        repo = Path(os.environ["VEMO_REPO"])
        site = (repo / "deploy" / "nginx-vemo.conf").read_text()
        replacements = {
            "/srv/vemo/files/": f"{files}/",
            "/srv/vemo/site": str(work / "site"),
            "/etc/nginx/vemo_proxy_params": str(repo / "deploy" / "vemo_proxy_params"),
            "listen 80;": f"listen 127.0.0.1:{self.port};",
            "listen [::]:80;": "",
            "server 127.0.0.1:8089;": f"server 127.0.0.1:{service_port};",
        }
        for old, new in replacements.items():
            assert old in site, f"deploy/nginx-vemo.conf no longer has {old!r}"
            site = site.replace(old, new)
        (work / "site").mkdir(parents=True, exist_ok=True)
        (work / "site" / "index.html").write_text("member front end\n")
        (work / "site.conf").write_text(site)
        temp = "\n".join(f"  {kind}_temp_path {work}/tmp-{kind};" for kind in
                         ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        # As root the workers would otherwise switch to "nobody"; keep everything under the test user.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
        (work / "nginx.conf").write_text(f"""{user}
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
{temp}
  include {work}/site.conf;
}}
""")
        self.args = [self.binary, "-p", str(work), "-c", str(work / "nginx.conf"), "-e", str(work / "error.log")]
        self.wrapper = work / "nginx-wrapper"
        self.wrapper.write_text("#!/bin/sh\nexec " + " ".join(f"'{a}'" for a in self.args) + ' "$@"\n')
        self.wrapper.chmod(0o755)
        self.process = None

    def test_config(self):
        return subprocess.run(self.args + ["-t"], capture_output=True, text=True, timeout=30)

    def start(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            assert self.process.poll() is None, (self.work / "error.log").read_text()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        pytest.fail("nginx did not start")

    def reload(self):
        subprocess.run([str(self.wrapper), "-s", "reload"], check=True, capture_output=True, timeout=30)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)

    def workers(self):
        """Process ids of the master's children (its workers)."""
        found = []
        for status in Path("/proc").glob("[0-9]*/status"):
            try:
                text = status.read_text()
            except OSError:
                continue
            if re.search(rf"^PPid:\s*{self.process.pid}$", text, re.M):
                found.append(int(status.parent.name))
        return found

    def settle(self):
        """Once a request showed the new configuration: waits until the old worker is gone, so that no
        later request can reach it."""
        wait_for(lambda: len(self.workers()) == 1, "nginx's old worker to exit")

    def request(self, method, path, source="127.0.0.2", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(source, 0))
        try:
            conn.request(method, path, body=b"{}" if method == "POST" else None,
                         headers={"Content-Type": "application/json", **(headers or {})})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()


@pytest.mark.parametrize("with_rules", [False, True])
def test_shipped_nginx_site_passes_nginx_t(api, admin_token, clean, tmp_path, with_rules):
    # The deploy site is valid as shipped (paths adapted), with no deny file yet and with one of every form.
    if with_rules:
        for ip in ["1.2.3.4", "1.2.3.*", "10.20.*", "7.*", "1.*.*", "2001:DB8:A::1", "::ffff:1.2.3.4", "1.2.3"]:
            assert call(api, admin_token, "add", {"ip": ip}) == SUCCESS
        assert clean.exists()
        files = clean.parent
    else:
        files = tmp_path / "empty-files"
        files.mkdir()
    nginx = PrivateNginx(tmp_path / "nginx", files, 9)
    r = nginx.test_config()
    assert r.returncode == 0, r.stderr


def wait_for(predicate, what, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {what}")


def test_real_nginx_refuses_a_blacklisted_caller(api, admin_token, db, rds, clean, tmp_path, spawn_server):
    # nginx in front refuses the blocked address itself on member paths and still proxies the back office.
    files = tmp_path / "files"
    files.mkdir()
    work = tmp_path / "nginx"
    work.mkdir()
    server_port = free_port()
    nginx = PrivateNginx(work, files, server_port)
    server = spawn_server({"PORT": server_port, "FILE_FOLDER": f"{files}/", "NGINX_PATH": str(nginx.wrapper)})
    assert server.base_url.endswith(f":{server_port}")
    nginx.start()
    try:
        def admin(name, body):
            r = api.session.post(server.base_url + PREFIX + name, json=body, headers={"token": admin_token})
            assert r.json() == SUCCESS
            if os.geteuid() != 0:
                nginx.reload()  # without root the service can only try "sudo -n"

        def member_status():
            return nginx.request("POST", MEMBER_PATH)

        status, body = member_status()
        assert status == 200 and b'"code":401' in body

        admin("add", {"ip": "127.0.0.2"})
        # Uploads are published, the deny file and a copy in the making are not.
        (files / "day").mkdir()
        (files / "day" / "a.txt").write_text("upload\n")
        (files / ".ip_blacklist.conf.0a1b").write_text("deny all;\n")
        assert nginx.request("GET", "/files/day/a.txt", source="127.0.0.3") == (200, b"upload\n")
        for hidden in ["/files/ip_blacklist.conf", "/files/.ip_blacklist.conf.0a1b"]:
            assert nginx.request("GET", hidden, source="127.0.0.3")[0] == 404, hidden
        # Only nginx can refuse now: the service's own filter no longer knows the address.
        for k in list(rds.scan_iter(KEY_PATTERN)):
            rds.delete(k)
        wait_for(lambda: member_status()[0] == 404, "nginx to refuse 127.0.0.2")
        nginx.settle()
        status, body = member_status()
        assert b"<center>nginx</center>" in body, body
        assert nginx.request("GET", "/")[0] == 404
        # The forwarded-address test refuses a caller behind another proxy as well.
        assert nginx.request("POST", MEMBER_PATH, source="127.0.0.3",
                             headers={"X-Forwarded-For": "127.0.0.2"})[0] == 404
        assert nginx.request("POST", MEMBER_PATH, source="127.0.0.3")[0] == 200
        # The back office stays reachable for the blocked address.
        status, body = nginx.request("GET", "/vemo/admin/user/session", headers={"token": admin_token})
        assert status == 200 and b'"code":0' in body

        admin("setStatusByIp", {"ip": "127.0.0.2", "status": 0})
        wait_for(lambda: member_status()[0] == 200, "nginx to serve 127.0.0.2 again")
        nginx.settle()
        assert nginx.request("GET", "/")[0] == 200
    finally:
        nginx.stop()
    log = server.log_path.read_text(errors="replace")
    if os.geteuid() == 0:
        assert "nginx reload 失败" not in log
