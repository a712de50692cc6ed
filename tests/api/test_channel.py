"""Promotion channels (codes, soft delete, the public check with visit counting) and promotion settings."""

import json
import re
import secrets
import threading
from datetime import datetime, timedelta

import pytest

SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
CLOSED = {"code": 1, "msg": "通道已关闭，请与管理员联系！"}
CODE_REQUIRED = {"code": 1, "msg": "channelCode required"}
OK = {"code": 0, "msg": "SUCCESS"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
CODE_RE = re.compile(r"^[0-9A-Z]{8}$")

CHANNEL_COLS = ("CHANNEL_CODE, CHANNEL_NAME, UV_COUNT, MEMBER_COUNT, ORDER_COUNT, CHANNEL_PATH, APP_PATH, "
                "DELETED, ADD_TIME, UPDATE_TIME")
SPREAD_COLS = "ID, AREAS, STATUS, START_TIME, END_TIME, INSIDE_PATH, OUTSIDE_PATH, IOS_PATH, ANDROID_PATH"
PAST = datetime(2021, 5, 6, 7, 8, 9)


# --- helpers and fixtures ----------------------------------------------------------------------


@pytest.fixture(autouse=True)
def no_channels(db):
    # The channel table belongs to this area; every test starts from an empty one.
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_CHANNEL")
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_CHANNEL")


@pytest.fixture
def spread(db):
    """Gives a setter for the promotion row '1' and puts the deployment's row back afterwards."""
    with db.cursor() as cur:
        cur.execute(f"SELECT {SPREAD_COLS} FROM CONFIG_SPREAD WHERE ID='1'")
        saved = cur.fetchone()

    def put(**cols):
        row = {"ID": "1", "AREAS": None, "STATUS": None, "START_TIME": None, "END_TIME": None,
               "INSIDE_PATH": None, "OUTSIDE_PATH": None, "IOS_PATH": None, "ANDROID_PATH": None}
        row.update(cols)
        with db.cursor() as cur:
            cur.execute("DELETE FROM CONFIG_SPREAD WHERE ID='1'")
            cur.execute(f"INSERT INTO CONFIG_SPREAD ({SPREAD_COLS}) VALUES ({','.join(['%s'] * 9)})",
                        list(row.values()))

    def drop():
        with db.cursor() as cur:
            cur.execute("DELETE FROM CONFIG_SPREAD WHERE ID='1'")

    put.drop = drop
    yield put
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_SPREAD WHERE ID='1'")
        if saved:
            cur.execute(f"INSERT INTO CONFIG_SPREAD ({SPREAD_COLS}) VALUES ({','.join(['%s'] * 9)})",
                        list(saved.values()))


@pytest.fixture
def member_token(rds):
    """A valid session that is not an administrator's."""
    token = secrets.token_hex(16)
    key = "global:login:token:" + token
    rds.setex(key, 600, json.dumps({"account": "13900001111", "id": "13900001111", "token": token, "type": 2}))
    yield token
    rds.delete(key)


def put_channel(db, code, **cols):
    row = {"CHANNEL_CODE": code, "CHANNEL_NAME": "name " + code, "UV_COUNT": 0, "MEMBER_COUNT": 0,
           "ORDER_COUNT": 0, "CHANNEL_PATH": "https://land.example/?channelCode=" + code, "APP_PATH": None,
           "DELETED": 0, "ADD_TIME": PAST, "UPDATE_TIME": PAST}
    row.update(cols)
    with db.cursor() as cur:
        cur.execute(f"INSERT INTO CONFIG_CHANNEL ({CHANNEL_COLS}) VALUES ({','.join(['%s'] * 10)})",
                    list(row.values()))


def channels(db):
    with db.cursor() as cur:
        cur.execute(f"SELECT {CHANNEL_COLS} FROM CONFIG_CHANNEL ORDER BY CHANNEL_CODE")
        return cur.fetchall()


def channel(db, code):
    with db.cursor() as cur:
        cur.execute(f"SELECT {CHANNEL_COLS} FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=%s", (code,))
        return cur.fetchone()


def spread_row(db):
    with db.cursor() as cur:
        cur.execute(f"SELECT {SPREAD_COLS} FROM CONFIG_SPREAD WHERE ID='1'")
        return cur.fetchone()


def recent(value):
    return isinstance(value, datetime) and abs(datetime.now() - value) < timedelta(minutes=2)


# --- add -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, name, path_prefix, app_path, counters",
    [
        ({"channelName": "春季推广", "channelPath": "https://land.example/reg", "appPath": "https://dl.example/a.apk",
          "uvCount": 5, "memberCount": 6, "orderCount": 7},
         "春季推广", "https://land.example/reg?channelCode=", "https://dl.example/a.apk", (5, 6, 7)),
        ({"channelPath": ""}, None, "?channelCode=", None, (None, None, None)),
        ({}, None, None, None, (None, None, None)),
        # Values of the wrong JSON type count as absent; the others still apply.
        ({"channelName": 12, "uvCount": "5", "memberCount": 1.5, "orderCount": 3, "channelPath": None},
         None, None, None, (None, None, 3)),
    ],
    ids=["all-fields", "empty-path", "empty-body", "wrong-types"],
)
def test_add_stores_a_generated_code_and_link(api, admin_token, db, body, name, path_prefix, app_path, counters):
    # The code is generated, never taken from the client; the link carries it when a path was given.
    req = dict(body, channelCode="MINE0000", deleted=1, addTime="2000-01-01 00:00:00",
               updateTime="2000-01-01 00:00:00")
    r = api.post("/vemo/config/channel/add", json=req, token=admin_token)
    assert r.json() == OK
    rows = channels(db)
    assert len(rows) == 1
    row = rows[0]
    code = row["CHANNEL_CODE"]
    assert CODE_RE.match(code) and code != "MINE0000"
    assert row["CHANNEL_NAME"] == name
    assert row["CHANNEL_PATH"] == ("" if path_prefix is None else path_prefix + code)
    assert row["APP_PATH"] == app_path
    assert (row["UV_COUNT"], row["MEMBER_COUNT"], row["ORDER_COUNT"]) == counters
    assert row["DELETED"] == 0
    assert recent(row["ADD_TIME"]) and row["UPDATE_TIME"] == row["ADD_TIME"]


def test_added_codes_differ(api, admin_token, db):
    # Each add draws a fresh code, so repeated adds give distinct channels.
    for _ in range(5):
        assert api.post("/vemo/config/channel/add", json={"channelName": "x"}, token=admin_token).json() == OK
    codes = [row["CHANNEL_CODE"] for row in channels(db)]
    assert len(set(codes)) == 5 and all(CODE_RE.match(c) for c in codes)


# --- list ------------------------------------------------------------------------------------------


def test_list_pages_every_channel_by_code(api, admin_token, db):
    # Deleted channels stay listed; rows come ordered by code with every column written out.
    put_channel(db, "CCCC0003")
    put_channel(db, "AAAA0001", DELETED=1, CHANNEL_NAME=None, UV_COUNT=None, APP_PATH="https://dl.example/i",
                ADD_TIME=datetime(2024, 1, 2, 3, 4, 5), UPDATE_TIME=None)
    put_channel(db, "BBBB0002", DELETED=None)

    r = api.post("/vemo/config/channel/list", json={"pageNum": 1, "pageSize": 2}, token=admin_token).json()
    assert {k: r[k] for k in ("code", "msg", "allCount", "pageCount", "pageNum", "pageSize")} == {
        "code": 0, "msg": "success", "allCount": 3, "pageCount": 2, "pageNum": 1, "pageSize": 2}
    assert r["data"]["items"][0] == {
        "channelCode": "AAAA0001", "channelName": None, "uvCount": None, "memberCount": 0, "orderCount": 0,
        "channelPath": "https://land.example/?channelCode=AAAA0001", "appPath": "https://dl.example/i",
        "deleted": 1, "addTime": "2024-01-02 03:04:05", "updateTime": None}
    assert [i["channelCode"] for i in r["data"]["items"]] == ["AAAA0001", "BBBB0002"]
    assert r["data"]["items"][1]["deleted"] is None

    r = api.post("/vemo/config/channel/list", json={"pageNum": 2, "pageSize": 2}, token=admin_token).json()
    assert [i["channelCode"] for i in r["data"]["items"]] == ["CCCC0003"]
    assert list(r["data"]["items"][0]) == ["channelCode", "channelName", "uvCount", "memberCount", "orderCount",
                                           "channelPath", "appPath", "deleted", "addTime", "updateTime"]


@pytest.mark.parametrize(
    "body, expected",
    [
        ({"pageNum": 1, "pageSize": 0}, {"pageCount": 0, "pageNum": 1, "pageSize": 0, "items": []}),
        ({}, {"pageCount": 0, "pageNum": 0, "pageSize": 0, "items": []}),
        ({"pageNum": 5, "pageSize": 10}, {"pageCount": 1, "pageNum": 5, "pageSize": 10, "items": []}),
        ({"pageNum": 0, "pageSize": 10}, None),
        ({"pageNum": 1, "pageSize": -1}, None),
        ({"pageNum": -2, "pageSize": 3}, None),
    ],
    ids=["size-0", "no-paging", "past-the-end", "page-0", "negative-size", "negative-page"],
)
def test_list_takes_paging_as_given(api, admin_token, db, body, expected):
    # No defaults or clamping: a negative limit or offset is a failed read.
    put_channel(db, "AAAA0001")
    r = api.post("/vemo/config/channel/list", json=body, token=admin_token).json()
    if expected is None:
        assert r == SYS_ERR
        return
    assert r["code"] == 0 and r["allCount"] == 1
    assert {"pageCount": r["pageCount"], "pageNum": r["pageNum"], "pageSize": r["pageSize"],
            "items": r["data"]["items"]} == expected


# --- update ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, changes",
    [
        ({}, {}),
        ({"channelPath": "https://other.example/x"}, {"CHANNEL_PATH": "https://other.example/x"}),
        ({"channelName": "新名", "appPath": "", "uvCount": 0, "memberCount": 9, "orderCount": 42,
          "channelPath": "p"},
         {"CHANNEL_NAME": "新名", "APP_PATH": "", "UV_COUNT": 0, "MEMBER_COUNT": 9, "ORDER_COUNT": 42,
          "CHANNEL_PATH": "p"}),
        # Ignored keys and values of the wrong type change nothing.
        ({"deleted": 1, "updateTime": "2030-01-01 00:00:00", "uvCount": "8", "channelName": None}, {}),
    ],
    ids=["code-only", "path-as-given", "every-field", "ignored-keys"],
)
def test_update_sets_only_present_fields(api, admin_token, db, fields, changes):
    # Only present fields are written; the deletion mark and the update time are never touched.
    put_channel(db, "AAAA0001", UV_COUNT=3)
    put_channel(db, "BBBB0002")
    before = channels(db)
    r = api.post("/vemo/config/channel/update", json=dict(fields, channelCode="AAAA0001"), token=admin_token)
    assert r.json() == OK
    after = channels(db)
    assert after[0] == dict(before[0], **changes)
    assert after[1] == before[1]


@pytest.mark.parametrize("body", [{"channelName": "x"}, {"channelCode": "", "channelName": "x"},
                                  {"channelCode": 12345678, "channelName": "x"}])
def test_update_needs_a_code(api, admin_token, db, body):
    # Without a code nothing is written.
    put_channel(db, "AAAA0001")
    before = channels(db)
    assert api.post("/vemo/config/channel/update", json=body, token=admin_token).json() == CODE_REQUIRED
    assert channels(db) == before


def test_update_of_unknown_code_succeeds_without_a_row(api, admin_token, db):
    # An update never creates a channel.
    r = api.post("/vemo/config/channel/update", json={"channelCode": "NONE0000", "channelName": "x"},
                 token=admin_token)
    assert r.json() == OK
    assert len(channels(db)) == 0


# --- delete ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "how",
    ["json", "query", "form"],
)
def test_delete_marks_the_channel_closed(api, admin_token, db, how):
    # The row stays with DELETED 1; a second delete of the same code still succeeds.
    put_channel(db, "AAAA0001")
    put_channel(db, "BBBB0002")
    before = channel(db, "AAAA0001")
    for _ in range(2):
        if how == "json":
            r = api.post("/vemo/config/channel/delete", json={"channelCode": "AAAA0001"}, token=admin_token)
        elif how == "query":
            r = api.post("/vemo/config/channel/delete", params={"channelCode": "AAAA0001"}, token=admin_token)
        else:
            r = api.post("/vemo/config/channel/delete", data={"channelCode": "AAAA0001"}, token=admin_token)
        assert r.json() == OK
    assert channel(db, "AAAA0001") == dict(before, DELETED=1)
    assert channel(db, "BBBB0002")["DELETED"] == 0
    listed = api.post("/vemo/config/channel/list", json={"pageNum": 1, "pageSize": 10}, token=admin_token).json()
    assert [(i["channelCode"], i["deleted"]) for i in listed["data"]["items"]] == [("AAAA0001", 1),
                                                                                   ("BBBB0002", 0)]


def test_delete_needs_a_code_and_ignores_unknown_ones(api, admin_token, db):
    # A missing code is refused; a code no channel has is a successful no-op.
    put_channel(db, "AAAA0001")
    assert api.post("/vemo/config/channel/delete", json={}, token=admin_token).json() == CODE_REQUIRED
    assert api.post("/vemo/config/channel/delete", json={"channelCode": ""}, params={"channelCode": ""},
                    token=admin_token).json() == CODE_REQUIRED
    assert api.post("/vemo/config/channel/delete", json={"channelCode": "NONE0000"},
                    token=admin_token).json() == OK
    assert channel(db, "AAAA0001")["DELETED"] == 0


# --- check (public) --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, areas, inside",
    [
        (1, None, True),
        (1, "", True),
        (1, "CN", False),
        (1, " ", False),
        (0, None, False),
        (None, None, False),
        (2, None, False),
    ],
    ids=["on-no-areas", "on-empty-areas", "on-with-areas", "on-blank-areas", "off", "null-status", "status-2"],
)
def test_check_sends_visitor_inside_or_outside(api, db, spread, status, areas, inside):
    # Inside answers the code and counts a visit; outside counts nothing. Promotion times play no part.
    spread(STATUS=status, AREAS=areas, INSIDE_PATH="https://in.example/", OUTSIDE_PATH="https://out.example/",
           START_TIME=datetime(2030, 1, 1), END_TIME=PAST)
    put_channel(db, "AB12CD34", UV_COUNT=4)
    r = api.post("/vemo/config/channel/check", params={"channelCode": "AB12CD34"})
    assert r.status_code == 200
    if inside:
        assert r.json() == dict(OK, data={"channelCode": "AB12CD34", "type": 0, "url": "https://in.example/"})
        assert r.text.index('"channelCode"') < r.text.index('"type"') < r.text.index('"url"')
        assert channel(db, "AB12CD34")["UV_COUNT"] == 5
    else:
        assert r.json() == dict(OK, data={"type": 1, "url": "https://out.example/"})
        assert channel(db, "AB12CD34")["UV_COUNT"] == 4


@pytest.mark.parametrize(
    "query, body, outcome",
    [
        ({"channelCode": "AB12CD34"}, None, "inside"),
        (None, {"channelCode": "AB12CD34"}, "inside"),
        ({"channelCode": ""}, {"channelCode": "AB12CD34"}, "inside"),
        ({"channelCode": "AB12CD34"}, {"channelCode": "NONE0000"}, "inside"),
        ({"channelCode": "ab12cd34"}, None, "inside"),
        ({"channelCode": "NONE0000"}, {"channelCode": "AB12CD34"}, "closed"),
        ({"channelCode": "DEAD0000"}, None, "closed"),
        (None, None, "closed"),
        (None, {"channelCode": 12345678}, "closed"),
    ],
    ids=["query", "body-only", "empty-query-then-body", "query-wins", "stored-code-answered", "unknown",
         "deleted", "no-code", "non-text-code"],
)
def test_check_finds_the_code(api, db, spread, query, body, outcome):
    # The query parameter comes first, the JSON body second; unknown and deleted channels are closed.
    spread(STATUS=1, INSIDE_PATH="https://in.example/")
    put_channel(db, "AB12CD34", UV_COUNT=0)
    put_channel(db, "DEAD0000", DELETED=1, UV_COUNT=0)
    r = api.post("/vemo/config/channel/check", params=query, json=body)
    if outcome == "inside":
        assert r.json() == dict(OK, data={"channelCode": "AB12CD34", "type": 0, "url": "https://in.example/"})
        assert channel(db, "AB12CD34")["UV_COUNT"] == 1
    else:
        assert r.json() == CLOSED
        assert [row["UV_COUNT"] for row in channels(db)] == [0, 0]


@pytest.mark.parametrize("deleted", [None, 0, 2])
def test_check_treats_other_marks_as_open(api, db, spread, deleted):
    # Only DELETED 1 closes a channel; a NULL visit count stays NULL and paths may be NULL.
    spread(STATUS=1)
    put_channel(db, "AB12CD34", DELETED=deleted, UV_COUNT=None)
    r = api.post("/vemo/config/channel/check", json={"channelCode": "AB12CD34"})
    assert r.json() == dict(OK, data={"channelCode": "AB12CD34", "type": 0, "url": None})
    assert channel(db, "AB12CD34")["UV_COUNT"] is None


def test_check_without_promotion_row_fails(api, db, spread):
    # The settings row is provisioned with the database; without it the check cannot decide.
    spread.drop()
    put_channel(db, "AB12CD34", UV_COUNT=0)
    assert api.post("/vemo/config/channel/check", params={"channelCode": "AB12CD34"}).json() == SYS_ERR
    assert channel(db, "AB12CD34")["UV_COUNT"] == 0


def test_simultaneous_checks_all_count(api, db, spread):
    # The visit count is advanced in the database, so no visit is lost under concurrency.
    spread(STATUS=1, INSIDE_PATH="https://in.example/")
    put_channel(db, "AB12CD34", UV_COUNT=10)
    n = 20
    answers = []
    barrier = threading.Barrier(n)

    def visit():
        barrier.wait()
        answers.append(api.post("/vemo/config/channel/check", params={"channelCode": "AB12CD34"}).json()["code"])

    threads = [threading.Thread(target=visit) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [0] * n
    assert channel(db, "AB12CD34")["UV_COUNT"] == 10 + n


# --- promotion settings ------------------------------------------------------------------------------


def test_spread_info_answers_the_row(api, member_token, spread):
    # Any valid session may read the settings; times are written in the local form.
    spread(AREAS="CN,HK", STATUS=1, START_TIME=datetime(2024, 3, 1, 8, 0, 0), END_TIME=None,
           INSIDE_PATH="https://in.example/", OUTSIDE_PATH=None, IOS_PATH="ios", ANDROID_PATH="apk")
    r = api.post("/vemo/config/spread/info", token=member_token)
    assert r.json() == dict(OK, data={
        "id": "1", "areas": "CN,HK", "status": 1, "startTime": "2024-03-01 08:00:00", "endTime": None,
        "insidePath": "https://in.example/", "outsidePath": None, "iosPath": "ios", "androidPath": "apk"})
    assert list(r.json()["data"]) == ["id", "areas", "status", "startTime", "endTime", "insidePath",
                                      "outsidePath", "iosPath", "androidPath"]


def test_spread_info_without_row_answers_null(api, member_token, spread):
    # A missing settings row is not a failure for the reader.
    spread.drop()
    assert api.post("/vemo/config/spread/info", token=member_token).json() == dict(OK, data=None)


@pytest.mark.parametrize(
    "body, changes",
    [
        ({}, {}),
        ({"id": "2", "status": 1}, {"STATUS": 1}),
        ({"areas": "", "startTime": "2025-06-01 09:30:00", "endTime": "2025-07-01 18:00:00",
          "insidePath": "i", "outsidePath": "o", "iosPath": "ios", "androidPath": "apk", "status": 0},
         {"AREAS": "", "START_TIME": datetime(2025, 6, 1, 9, 30), "END_TIME": datetime(2025, 7, 1, 18, 0),
          "INSIDE_PATH": "i", "OUTSIDE_PATH": "o", "IOS_PATH": "ios", "ANDROID_PATH": "apk", "STATUS": 0}),
        ({"status": "1", "areas": None, "iosPath": 3}, {}),
    ],
    ids=["nothing", "status-only", "every-field", "wrong-types"],
)
def test_spread_update_sets_present_fields(api, admin_token, db, spread, body, changes):
    # Only present fields change, always on row '1'.
    spread(AREAS="CN", STATUS=2, INSIDE_PATH="in", OUTSIDE_PATH="out", IOS_PATH="a", ANDROID_PATH="b",
           START_TIME=PAST, END_TIME=PAST)
    before = spread_row(db)
    assert api.post("/vemo/config/spread/update", json=body, token=admin_token).json() == OK
    assert spread_row(db) == dict(before, **changes)


def test_spread_update_refuses_a_bad_time(api, admin_token, db, spread):
    # A time the database cannot read fails the whole statement; nothing is half written.
    spread(STATUS=0, START_TIME=PAST)
    before = spread_row(db)
    r = api.post("/vemo/config/spread/update", json={"status": 1, "startTime": "next tuesday"}, token=admin_token)
    assert r.json() == SYS_ERR
    assert spread_row(db) == before


def test_spread_update_never_creates_the_row(api, admin_token, db, spread):
    # The row belongs to the deployment; an update without it succeeds and inserts nothing.
    spread.drop()
    assert api.post("/vemo/config/spread/update", json={"status": 1}, token=admin_token).json() == OK
    assert spread_row(db) is None


@pytest.mark.parametrize(
    "body, path",
    [
        (None, "apk"),
        ({"appType": 0}, "apk"),
        ({"appType": 1}, "ios"),
        ({"appType": 2}, "ios"),
        ({"appType": -1}, "ios"),
        ({"appType": "2"}, "apk"),
    ],
    ids=["absent", "0", "1", "2", "-1", "text"],
)
def test_app_path_picks_the_platform(api, spread, body, path):
    # Public: type 0 (or none) is Android, any other number iOS.
    spread(IOS_PATH="ios", ANDROID_PATH="apk")
    assert api.post("/vemo/config/spread/appPath", json=body).json() == dict(OK, data={"appPath": path})


def test_app_path_null_and_missing_row(api, spread):
    # A NULL path is answered as null; without the settings row the answer is a failure.
    spread(IOS_PATH="ios", ANDROID_PATH=None)
    assert api.post("/vemo/config/spread/appPath", json={}).json() == dict(OK, data={"appPath": None})
    spread.drop()
    assert api.post("/vemo/config/spread/appPath", json={"appType": 1}).json() == SYS_ERR


# --- sessions ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path",
    ["/vemo/config/channel/list", "/vemo/config/channel/add", "/vemo/config/channel/update",
     "/vemo/config/channel/delete", "/vemo/config/spread/update"],
)
def test_back_office_paths_need_an_administrator(api, db, member_token, spread, path):
    # A member's session is not enough to manage channels or promotion settings; nothing is written.
    spread(STATUS=0)
    put_channel(db, "AAAA0001")
    before = (channels(db), spread_row(db))
    body = {"channelCode": "AAAA0001", "channelName": "x", "status": 1, "pageNum": 1, "pageSize": 10}
    for token in (None, member_token):
        assert api.post(path, json=body, token=token).json() == NOT_LOGGED_IN
    assert (channels(db), spread_row(db)) == before


def test_spread_info_needs_a_session(api, spread):
    # The settings reader is not public.
    spread(STATUS=1)
    assert api.post("/vemo/config/spread/info").json() == NOT_LOGGED_IN
