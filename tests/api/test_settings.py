"""System settings: the global settings, the IP registration records, the key/value endpoints and the
seeding of the global keys at start."""

import datetime
import os
import re

import pytest
import requests

from conftest import db_connect

SUCCESS = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
PIN_FORMAT = {"code": 500, "msg": "提现密码必须是6位数字"}
KEY_REQUIRED = {"code": 1, "msg": "cKey required"}

PIN_KEY = "DEFAULT_WITHDRAWAL_PWD"
ENABLED_KEY = "IP_REGISTER_LIMIT_ENABLED"
DAYS_KEY = "IP_REGISTER_LIMIT_DAYS"
GLOBAL_KEYS = (PIN_KEY, ENABLED_KEY, DAYS_KEY)
SEEDED = {
    PIN_KEY: "新用户默认提现密码（仅对新注册用户有效）",
    ENABLED_KEY: "同IP注册限制开关(1=开启,0=关闭)",
    DAYS_KEY: "同IP注册限制天数(0=永久,其他数字=限制天数)",
}
TEST_KEY_PREFIX = "ZZ_SETTINGS_TEST_"
TIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
LONG_AGO = datetime.datetime(2001, 2, 3, 4, 5, 6)


def initial_pin():
    return os.environ["INITIAL_WITHDRAWAL_PWD"]


def fmt(t):
    return None if t is None else t.strftime("%Y-%m-%d %H:%M:%S")


def row_of(db, key, schema=None):
    table = f"{schema}.CONFIG_SYSTEM" if schema else "CONFIG_SYSTEM"
    with db.cursor() as cur:
        cur.execute(f"SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM {table} WHERE C_KEY=%s", (key,))
        return cur.fetchone()


def put_setting(db, key, value, desc=None, when=LONG_AGO):
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY=%s", (key,))
        cur.execute("INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
                    "VALUES (%s,%s,%s,%s,%s)", (key, value, desc, when, when))


def drop_setting(db, key):
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY=%s", (key,))


def snapshot(db):
    with db.cursor() as cur:
        cur.execute("SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM CONFIG_SYSTEM "
                    "WHERE C_KEY IN (%s,%s,%s)", GLOBAL_KEYS)
        return {r["C_KEY"]: r for r in cur.fetchall()}


@pytest.fixture
def global_rows(db):
    """Puts the three global keys back as they were, since registration reads them too."""
    saved = snapshot(db)
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY IN (%s,%s,%s)", GLOBAL_KEYS)
        for r in saved.values():
            cur.execute("INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
                        "VALUES (%s,%s,%s,%s,%s)",
                        (r["C_KEY"], r["C_VALUE"], r["C_DESC"], r["CREATE_TIME"], r["UPDATE_TIME"]))


@pytest.fixture
def test_keys(db):
    """Clears the key/value rows these tests create, before and after."""
    def clear():
        with db.cursor() as cur:
            cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY LIKE %s", (TEST_KEY_PREFIX + "%",))
    clear()
    yield
    clear()


@pytest.fixture
def ip_records(db):
    with db.cursor() as cur:
        cur.execute("DELETE FROM IP_REGISTER_RECORD")
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM IP_REGISTER_RECORD")


def call(api, path, token, body=None, **kw):
    r = api.post(path, json=body if body is not None else {}, token=token, **kw)
    assert r.status_code == 200, r.text
    return r.json()


def global_info(api, token):
    body = call(api, "/vemo/admin/config/global/info", token)
    assert (body["code"], body["msg"]) == (0, "SUCCESS"), body
    return body["data"]


# --- routes ----------------------------------------------------------------------------------------

SETTINGS_PATHS = [
    "/vemo/admin/config/global/info",
    "/vemo/admin/config/global/update",
    "/vemo/admin/config/ip-records",
    "/vemo/admin/config/ip-record/delete",
    "/vemo/admin/config/system/list",
    "/vemo/admin/config/system/detail",
    "/vemo/admin/config/system/add",
    "/vemo/admin/config/system/update",
    "/vemo/admin/config/system/delete",
]


@pytest.mark.parametrize("path", SETTINGS_PATHS)
def test_settings_routes_need_an_admin_and_post(api, admin_token, path):
    # Every settings endpoint is a back-office POST route: no session is refused, GET is refused.
    r = api.post(path, json={})
    assert (r.status_code, r.json()) == (200, {"code": 401, "msg": "请先登录"})
    r = api.get(path, token=admin_token)
    assert (r.status_code, r.json()) == (200, SYS_ERR)


# --- global settings -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored, expected",
    [
        ({PIN_KEY: "654321", ENABLED_KEY: "1", DAYS_KEY: "20"}, ("654321", 20, True)),
        # Stored texts are read as they stand: empty PIN shown empty, no trimming, only "1" is on.
        ({PIN_KEY: "", ENABLED_KEY: "true", DAYS_KEY: " 7 "}, ("", 15, False)),
        ({PIN_KEY: "111111", ENABLED_KEY: " 1", DAYS_KEY: "-5"}, ("111111", -5, False)),
        ({PIN_KEY: "222222", ENABLED_KEY: "", DAYS_KEY: "abc"}, ("222222", 15, False)),
        # A NULL value counts as missing: the PIN falls back to the deployment's initial PIN.
        ({PIN_KEY: None, ENABLED_KEY: None, DAYS_KEY: None}, ("INITIAL", 15, False)),
        ({}, ("INITIAL", 15, False)),
    ],
    ids=["plain", "empty-and-untrimmed", "blank-around-1", "unparsable-days", "nulls", "missing"],
)
def test_global_info_reads_stored_values(api, admin_token, db, global_rows, stored, expected):
    # The info answer distinguishes a missing key from a stored empty text and never trims.
    for key in GLOBAL_KEYS:
        if key in stored:
            put_setting(db, key, stored[key])
        else:
            drop_setting(db, key)
    data = global_info(api, admin_token)
    pin, days, enabled = expected
    assert list(data) == ["defaultWithdrawalPwd", "ipRegisterLimitDays", "ipRegisterLimitEnabled"]
    assert data == {"defaultWithdrawalPwd": initial_pin() if pin == "INITIAL" else pin,
                    "ipRegisterLimitDays": days, "ipRegisterLimitEnabled": enabled}


def test_global_update_stores_all_three_and_keeps_descriptions(api, admin_token, db, global_rows):
    # Existing keys get the new value and update time; their descriptions stay as they were.
    for key in GLOBAL_KEYS:
        put_setting(db, key, "9", desc="custom " + key)
    body = call(api, "/vemo/admin/config/global/update", admin_token,
                {"defaultWithdrawalPwd": "012345", "ipRegisterLimitEnabled": True, "ipRegisterLimitDays": 30})
    assert body == SUCCESS
    for key, value in ((PIN_KEY, "012345"), (ENABLED_KEY, "1"), (DAYS_KEY, "30")):
        row = row_of(db, key)
        assert (row["C_VALUE"], row["C_DESC"]) == (value, "custom " + key)
        assert row["CREATE_TIME"] == LONG_AGO
        assert row["UPDATE_TIME"] > LONG_AGO
    assert global_info(api, admin_token) == {"defaultWithdrawalPwd": "012345", "ipRegisterLimitDays": 30,
                                             "ipRegisterLimitEnabled": True}


def test_global_update_inserts_missing_keys_with_their_descriptions(api, admin_token, db, global_rows):
    for key in GLOBAL_KEYS:
        drop_setting(db, key)
    body = call(api, "/vemo/admin/config/global/update", admin_token,
                {"defaultWithdrawalPwd": "987654", "ipRegisterLimitEnabled": False, "ipRegisterLimitDays": 0})
    assert body == SUCCESS
    for key, value in ((PIN_KEY, "987654"), (ENABLED_KEY, "0"), (DAYS_KEY, "0")):
        row = row_of(db, key)
        assert (row["C_VALUE"], row["C_DESC"]) == (value, SEEDED[key])
        assert row["CREATE_TIME"] is not None and row["UPDATE_TIME"] is not None


def test_global_update_that_cannot_be_stored_answers_8000_and_stores_nothing(api, admin_token, db, global_rows):
    # The last of the three keys is locked by another transaction until the service's lock wait ends: the
    # write fails, the answer says so and the two keys before it are not changed either.
    put_setting(db, PIN_KEY, "111111")
    put_setting(db, ENABLED_KEY, "0")
    put_setting(db, DAYS_KEY, "15")
    before = snapshot(db)
    holder = db_connect()
    try:
        holder.autocommit(False)
        with holder.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute("SELECT * FROM CONFIG_SYSTEM WHERE C_KEY=%s FOR UPDATE", (DAYS_KEY,))
        body = call(api, "/vemo/admin/config/global/update", admin_token,
                    {"defaultWithdrawalPwd": "222222", "ipRegisterLimitEnabled": True, "ipRegisterLimitDays": 3})
    finally:
        holder.rollback()
        holder.close()
    assert body == SYS_ERR
    assert snapshot(db) == before


@pytest.mark.parametrize("pin", ["12a456", "12345", "1234567", " 12345", "123456 ", "１２３４５６", "12345\n"])
def test_global_update_refuses_malformed_pin_and_stores_nothing(api, admin_token, db, global_rows, pin):
    # The PIN check comes first and refuses the whole request with code 500, other fields included.
    put_setting(db, PIN_KEY, "111111")
    put_setting(db, ENABLED_KEY, "0")
    put_setting(db, DAYS_KEY, "15")
    before = snapshot(db)
    body = call(api, "/vemo/admin/config/global/update", admin_token,
                {"defaultWithdrawalPwd": pin, "ipRegisterLimitEnabled": True, "ipRegisterLimitDays": 3})
    assert body == PIN_FORMAT
    assert snapshot(db) == before


@pytest.mark.parametrize(
    "request_body, changed",
    [
        ({"defaultWithdrawalPwd": ""}, {}),
        ({"ipRegisterLimitDays": -1}, {}),
        ({"ipRegisterLimitDays": 0}, {DAYS_KEY: "0"}),
        ({"ipRegisterLimitEnabled": False}, {ENABLED_KEY: "0"}),
        ({"defaultWithdrawalPwd": "", "ipRegisterLimitEnabled": True}, {ENABLED_KEY: "1"}),
        # Values of the wrong JSON type count as absent: no refusal, nothing stored.
        ({"defaultWithdrawalPwd": 123456, "ipRegisterLimitEnabled": "true", "ipRegisterLimitDays": "30"}, {}),
        ({"defaultWithdrawalPwd": None, "ipRegisterLimitEnabled": 1, "ipRegisterLimitDays": 2.5}, {}),
        ({}, {}),
    ],
    ids=["empty-pin", "negative-days", "zero-days", "switch-off", "empty-pin-with-switch", "wrong-types",
         "null-and-numbers", "empty-body"],
)
def test_global_update_field_by_field(api, admin_token, db, global_rows, request_body, changed):
    put_setting(db, PIN_KEY, "111111")
    put_setting(db, ENABLED_KEY, "x")
    put_setting(db, DAYS_KEY, "15")
    before = snapshot(db)
    assert call(api, "/vemo/admin/config/global/update", admin_token, request_body) == SUCCESS
    after = snapshot(db)
    for key in GLOBAL_KEYS:
        if key in changed:
            assert after[key]["C_VALUE"] == changed[key]
            assert after[key]["UPDATE_TIME"] > LONG_AGO
        else:
            assert after[key] == before[key]


def test_global_update_ignores_a_body_that_is_not_json(api, admin_token, db, global_rows):
    put_setting(db, ENABLED_KEY, "0")
    before = snapshot(db)
    r = api.post("/vemo/admin/config/global/update", raw='{"ipRegisterLimitEnabled": true', token=admin_token)
    assert r.json() == SUCCESS
    assert snapshot(db) == before


# --- IP registration records ---------------------------------------------------------------------


def add_record(db, rid, ip, member, when):
    with db.cursor() as cur:
        cur.execute("INSERT INTO IP_REGISTER_RECORD (ID, IP_ADDRESS, MEMBER_ID, REGISTER_TIME) VALUES (%s,%s,%s,%s)",
                    (rid, ip, member, when))


def record_ids(db):
    with db.cursor() as cur:
        cur.execute("SELECT ID FROM IP_REGISTER_RECORD")
        return {r["ID"] for r in cur.fetchall()}


def test_ip_records_empty_table_gives_empty_items(api, admin_token, ip_records):
    assert call(api, "/vemo/admin/config/ip-records", admin_token) == {**SUCCESS, "data": {"items": []}}


def test_ip_records_list_newest_first(api, admin_token, db, ip_records):
    add_record(db, "a" * 32, "10.1.1.1:5000", "13800000001", datetime.datetime(2024, 5, 1, 8, 0, 0))
    add_record(db, "b" * 32, "10.1.1.2", "13800000002", datetime.datetime(2024, 5, 3, 9, 30, 5))
    add_record(db, "c" * 32, None, None, datetime.datetime(2024, 5, 2, 0, 0, 0))
    body = call(api, "/vemo/admin/config/ip-records", admin_token)
    assert body == {**SUCCESS, "data": {"items": [
        {"id": "b" * 32, "ipAddress": "10.1.1.2", "memberId": "13800000002", "registerTime": "2024-05-03 09:30:05"},
        {"id": "c" * 32, "ipAddress": None, "memberId": None, "registerTime": "2024-05-02 00:00:00"},
        {"id": "a" * 32, "ipAddress": "10.1.1.1:5000", "memberId": "13800000001",
         "registerTime": "2024-05-01 08:00:00"},
    ]}}
    assert list(body["data"]["items"][0]) == ["id", "ipAddress", "memberId", "registerTime"]


@pytest.mark.parametrize(
    "request_body, remaining",
    [
        ({"id": "a" * 32}, {"b" * 32}),
        ({"id": "f" * 32}, {"a" * 32, "b" * 32}),
        ({}, {"a" * 32, "b" * 32}),
        ({"id": ""}, {"a" * 32, "b" * 32}),
        ({"id": 7}, {"a" * 32, "b" * 32}),
        ({"id": "x' OR '1'='1"}, {"a" * 32, "b" * 32}),
    ],
    ids=["existing", "unknown", "no-id", "empty-id", "number-id", "quote-in-id"],
)
def test_ip_record_delete(api, admin_token, db, ip_records, request_body, remaining):
    # Deletes exactly the named record; anything else succeeds without touching the table.
    add_record(db, "a" * 32, "10.2.2.2", "13800000003", datetime.datetime(2024, 1, 1))
    add_record(db, "b" * 32, "10.2.2.2", "13800000004", datetime.datetime(2024, 1, 2))
    assert call(api, "/vemo/admin/config/ip-record/delete", admin_token, request_body) == SUCCESS
    assert record_ids(db) == remaining


# --- key/value settings ----------------------------------------------------------------------------

K1, K2, K3 = (TEST_KEY_PREFIX + s for s in ("A", "B", "C"))


def test_system_list_sorted_by_key_with_all_columns(api, admin_token, db, test_keys):
    put_setting(db, K3, "three", desc="third")
    put_setting(db, K1, None, desc=None, when=None)
    put_setting(db, K2, "", desc="")
    body = call(api, "/vemo/admin/config/system/list", admin_token)
    assert (body["code"], body["msg"]) == (0, "SUCCESS")
    items = body["data"]["items"]
    ours = [i for i in items if i["cKey"].startswith(TEST_KEY_PREFIX)]
    assert ours == [
        {"cKey": K1, "cValue": None, "cDesc": None, "createTime": None, "updateTime": None},
        {"cKey": K2, "cValue": "", "cDesc": "", "createTime": fmt(LONG_AGO), "updateTime": fmt(LONG_AGO)},
        {"cKey": K3, "cValue": "three", "cDesc": "third", "createTime": fmt(LONG_AGO), "updateTime": fmt(LONG_AGO)},
    ]
    assert list(ours[0]) == ["cKey", "cValue", "cDesc", "createTime", "updateTime"]
    # The rows of every other key are there as well.
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) AS n FROM CONFIG_SYSTEM")
        assert len(items) == cur.fetchone()["n"]


@pytest.mark.parametrize(
    "how",
    ["query", "form", "query-before-form"],
)
def test_system_detail_reads_the_key_from_query_or_form(api, admin_token, db, test_keys, how):
    put_setting(db, K1, "v1", desc="d1")
    put_setting(db, K2, "v2", desc="d2")
    if how == "query":
        r = api.post("/vemo/admin/config/system/detail", params={"cKey": K1}, token=admin_token)
    elif how == "form":
        r = api.post("/vemo/admin/config/system/detail", data={"cKey": K1}, token=admin_token)
    else:
        r = api.post("/vemo/admin/config/system/detail", params={"cKey": K1}, data={"cKey": K2},
                     token=admin_token)
    assert r.json() == {**SUCCESS, "data": {"cKey": K1, "cValue": "v1", "cDesc": "d1",
                                            "createTime": fmt(LONG_AGO), "updateTime": fmt(LONG_AGO)}}


def test_system_detail_missing_and_unknown_key(api, admin_token, test_keys):
    # No key is a failure (8000); a key without a row is a success with null data. A JSON body is not read.
    assert call(api, "/vemo/admin/config/system/detail", admin_token) == SYS_ERR
    assert call(api, "/vemo/admin/config/system/detail", admin_token, {"cKey": K1}) == SYS_ERR
    r = api.post("/vemo/admin/config/system/detail", params={"cKey": K1}, token=admin_token)
    assert r.json() == {**SUCCESS, "data": None}


@pytest.mark.parametrize(
    "request_body, stored",
    [
        ({"cKey": K1, "cValue": "v", "cDesc": "d"}, ("v", "d")),
        ({"cKey": K1}, (None, None)),
        ({"cKey": K1, "cValue": "", "cDesc": ""}, ("", "")),
        ({"cKey": K1, "cValue": None, "cDesc": 5}, (None, None)),
        ({"cKey": K1, "cValue": "a'b\\c", "createTime": "2000-01-01 00:00:00"}, ("a'b\\c", None)),
    ],
    ids=["full", "key-only", "empty-texts", "null-and-number", "quotes-and-ignored-time"],
)
def test_system_add_inserts_a_row(api, admin_token, db, test_keys, request_body, stored):
    assert call(api, "/vemo/admin/config/system/add", admin_token, request_body) == SUCCESS
    row = row_of(db, K1)
    assert (row["C_VALUE"], row["C_DESC"]) == stored
    # Both times come from the database clock at insert, whatever the request says.
    assert row["CREATE_TIME"] is not None and row["CREATE_TIME"].year > 2000
    assert row["UPDATE_TIME"] == row["CREATE_TIME"]


def test_system_add_refusals(api, admin_token, db, test_keys):
    put_setting(db, K1, "old", desc="kept")
    assert call(api, "/vemo/admin/config/system/add", admin_token, {"cKey": K1, "cValue": "new"}) == SYS_ERR
    assert (row_of(db, K1)["C_VALUE"], row_of(db, K1)["C_DESC"]) == ("old", "kept")
    for body in ({}, {"cKey": ""}, {"cKey": 12, "cValue": "v"}):
        assert call(api, "/vemo/admin/config/system/add", admin_token, body) == KEY_REQUIRED


@pytest.mark.parametrize(
    "request_body, stored",
    [
        ({"cKey": K1, "cValue": "new", "cDesc": "new desc"}, ("new", "new desc")),
        ({"cKey": K1, "cValue": "new"}, ("new", "old desc")),
        ({"cKey": K1, "cDesc": "new desc"}, ("old", "new desc")),
        ({"cKey": K1, "cValue": ""}, ("", "old desc")),
        ({"cKey": K1}, ("old", "old desc")),
        ({"cKey": K1, "cValue": None, "cDesc": False}, ("old", "old desc")),
        ({"cKey": K1, "cValue": "x', C_DESC='pwned"}, ("x', C_DESC='pwned", "old desc")),
    ],
    ids=["both", "value", "desc", "empty-value", "key-only", "wrong-types", "quote-in-value"],
)
def test_system_update_sets_present_fields_and_update_time(api, admin_token, db, test_keys, request_body, stored):
    put_setting(db, K1, "old", desc="old desc")
    put_setting(db, K2, "other", desc="other desc")
    assert call(api, "/vemo/admin/config/system/update", admin_token, request_body) == SUCCESS
    row = row_of(db, K1)
    assert (row["C_VALUE"], row["C_DESC"]) == stored
    assert row["CREATE_TIME"] == LONG_AGO
    assert row["UPDATE_TIME"] > LONG_AGO
    other = row_of(db, K2)
    assert (other["C_VALUE"], other["C_DESC"], other["UPDATE_TIME"]) == ("other", "other desc", LONG_AGO)


def test_system_update_unknown_key_and_missing_key(api, admin_token, db, test_keys):
    assert call(api, "/vemo/admin/config/system/update", admin_token, {"cKey": K3, "cValue": "v"}) == SUCCESS
    assert row_of(db, K3) is None
    for body in ({}, {"cKey": ""}, {"cValue": "v"}):
        assert call(api, "/vemo/admin/config/system/update", admin_token, body) == KEY_REQUIRED


def test_system_delete(api, admin_token, db, test_keys):
    put_setting(db, K1, "v1")
    put_setting(db, K2, "v2")
    r = api.post("/vemo/admin/config/system/delete", params={"cKey": K1}, token=admin_token)
    assert r.json() == SUCCESS
    assert row_of(db, K1) is None and row_of(db, K2) is not None
    r = api.post("/vemo/admin/config/system/delete", data={"cKey": K2}, token=admin_token)
    assert r.json() == SUCCESS
    assert row_of(db, K2) is None
    # Unknown key: success; no key (also one sent only as JSON): failure.
    r = api.post("/vemo/admin/config/system/delete", params={"cKey": K3}, token=admin_token)
    assert r.json() == SUCCESS
    put_setting(db, K3, "v3")
    assert call(api, "/vemo/admin/config/system/delete", admin_token, {"cKey": K3}) == SYS_ERR
    assert row_of(db, K3) is not None


def test_deleted_global_key_falls_back_until_restart(api, admin_token, db, global_rows):
    # Deleting a seeded key through the generic endpoint makes global info use its fallbacks.
    put_setting(db, DAYS_KEY, "40")
    put_setting(db, PIN_KEY, "333333")
    for key in (DAYS_KEY, PIN_KEY):
        assert api.post("/vemo/admin/config/system/delete", params={"cKey": key}, token=admin_token).json() == SUCCESS
    data = global_info(api, admin_token)
    assert (data["defaultWithdrawalPwd"], data["ipRegisterLimitDays"]) == (initial_pin(), 15)


# --- seeding at start ------------------------------------------------------------------------------

PROBE_DB = "vemo_settings_probe"
PIN_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INITIAL_WITHDRAWAL_PWD is (not set|not six digits): "
                      r"DEFAULT_WITHDRAWAL_PWD is not seeded and has no fallback value$", re.M)


@pytest.fixture
def probe_db(services, db):
    """A database of its own, so the start-up seeding can be watched on an empty settings table."""
    with db.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {PROBE_DB}")
    services.load_schema(PROBE_DB)
    with db.cursor() as cur:
        cur.execute(f"DELETE FROM {PROBE_DB}.CONFIG_SYSTEM")
    yield PROBE_DB
    with db.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {PROBE_DB}")


def probe_rows(db):
    with db.cursor() as cur:
        cur.execute(f"SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM {PROBE_DB}.CONFIG_SYSTEM")
        return {r["C_KEY"]: r for r in cur.fetchall()}


def spawned_global_info(server):
    account, password = os.environ["VEMO_ADMIN_ACCOUNT"], os.environ["VEMO_ADMIN_PASSWORD"]
    login = requests.post(server.base_url + "/vemo/admin/user/login",
                          json={"account": account, "password": password}, timeout=10).json()
    assert login["code"] == 0, login
    r = requests.post(server.base_url + "/vemo/admin/config/global/info", json={},
                      headers={"token": login["data"]["token"]}, timeout=10)
    return r.json()["data"]


def test_fresh_database_is_seeded_at_start(spawn_server, db, probe_db):
    # A valid INITIAL_WITHDRAWAL_PWD seeds all three keys; the PIN never reaches the log.
    server = spawn_server({"DB_NAME": probe_db, "INITIAL_WITHDRAWAL_PWD": "802417"})
    rows = probe_rows(db)
    assert {k: (r["C_VALUE"], r["C_DESC"]) for k, r in rows.items()} == {
        PIN_KEY: ("802417", SEEDED[PIN_KEY]),
        ENABLED_KEY: ("0", SEEDED[ENABLED_KEY]),
        DAYS_KEY: ("15", SEEDED[DAYS_KEY]),
    }
    assert spawned_global_info(server) == {"defaultWithdrawalPwd": "802417", "ipRegisterLimitDays": 15,
                                           "ipRegisterLimitEnabled": False}
    log = server.log_path.read_text(errors="replace")
    assert "802417" not in log
    assert "INITIAL_WITHDRAWAL_PWD" not in log


@pytest.mark.parametrize(
    "value, reason",
    [(None, "not set"), ("", "not set"), ("80241", "not six digits"), ("8024179", "not six digits"),
     ("80241x", "not six digits"), (" 802417", "not six digits")],
    ids=["unset", "empty", "five-digits", "seven-digits", "letter", "blank"],
)
def test_start_without_valid_initial_pin_skips_that_key(spawn_server, db, probe_db, value, reason):
    # The server still starts, seeds the other two keys and says once why the PIN key is missing.
    server = spawn_server({"DB_NAME": probe_db, "INITIAL_WITHDRAWAL_PWD": value})
    rows = probe_rows(db)
    assert sorted(rows) == sorted([ENABLED_KEY, DAYS_KEY])
    log = server.log_path.read_text(errors="replace")
    lines = [line for line in log.splitlines() if "INITIAL_WITHDRAWAL_PWD" in line]
    assert len(lines) == 1, log
    m = PIN_LINE.search(log)
    assert m and m.group(1) == reason, log
    if value and value.strip():
        assert value.strip() not in log
    # With no initial PIN there is nothing to fall back to.
    assert spawned_global_info(server)["defaultWithdrawalPwd"] == ""


def test_start_keeps_existing_values_and_reseeds_deleted_keys(spawn_server, db, probe_db):
    # Existing rows are never changed at start; a deleted global key comes back with its default.
    with db.cursor() as cur:
        cur.execute(f"INSERT INTO {PROBE_DB}.CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
                    "VALUES (%s,%s,%s,%s,%s),(%s,%s,%s,%s,%s)",
                    (DAYS_KEY, "30", "mine", LONG_AGO, LONG_AGO, PIN_KEY, "", None, LONG_AGO, LONG_AGO))
    spawn_server({"DB_NAME": probe_db, "INITIAL_WITHDRAWAL_PWD": "802417"})
    rows = probe_rows(db)
    assert (rows[DAYS_KEY]["C_VALUE"], rows[DAYS_KEY]["C_DESC"], rows[DAYS_KEY]["UPDATE_TIME"]) == ("30", "mine",
                                                                                                   LONG_AGO)
    assert (rows[PIN_KEY]["C_VALUE"], rows[PIN_KEY]["C_DESC"]) == ("", None)
    assert (rows[ENABLED_KEY]["C_VALUE"], rows[ENABLED_KEY]["C_DESC"]) == ("0", SEEDED[ENABLED_KEY])
