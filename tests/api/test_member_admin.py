"""Member administration, the dashboard figures and the back-office menu, against the real server.

The member listings and the dashboard count whole tables, so the tests here start from empty member
and order tables (the `store` fixture) and build exactly the rows they count.
"""

import concurrent.futures
import datetime
import os
from pathlib import Path

import pytest

from conftest import db_connect
from test_member_auth import bcrypt_matches

SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
CLEARED_TABLES = ("ORDER_REPAY_PLAN", "ORDER_INFO", "MEMBER_INFO_DETAIL", "MEMBER_INFO", "IP_REGISTER_RECORD")


class Store:
    def __init__(self, db):
        self.db = db

    def sql(self, statement, *args):
        with self.db.cursor() as c:
            c.execute(statement, args)
            return c.fetchall()

    def one(self, statement, *args):
        rows = self.sql(statement, *args)
        return rows[0] if rows else None

    def member(self, phone, **cols):
        cols = {"ID": phone, **cols}
        names = ", ".join(cols)
        marks = ", ".join(["%s"] * len(cols))
        self.sql(f"INSERT INTO MEMBER_INFO ({names}) VALUES ({marks})", *cols.values())

    def detail(self, phone, **cols):
        cols = {"ID": phone, **cols}
        names = ", ".join(cols)
        marks = ", ".join(["%s"] * len(cols))
        self.sql(f"INSERT INTO MEMBER_INFO_DETAIL ({names}) VALUES ({marks})", *cols.values())

    def order(self, order_id, phone, name=None, status="1", deleted=0, created="NOW()"):
        self.sql("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, STATUS, DELETED, CREATE_DATE) "
                 f"VALUES (%s, %s, %s, %s, %s, {created})", order_id, phone, name, status, deleted)

    def instalment(self, order_id, phone, period, days_from_today, amount="100.00", status=0):
        self.sql("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, AMOUNT, DUE_DATE, STATUS, CREATE_TIME) "
                 "VALUES (%s, %s, %s, %s, TIMESTAMP(CURDATE() + INTERVAL %s DAY, '10:00:00'), %s, NOW())",
                 order_id, phone, period, amount, days_from_today, status)


@pytest.fixture
def store(db):
    s = Store(db)
    for table in CLEARED_TABLES:
        s.sql(f"DELETE FROM {table}")
    s.sql("DELETE FROM IP_BLACKLIST WHERE REMARK = 'member-admin-test'")
    yield s
    for table in CLEARED_TABLES:
        s.sql(f"DELETE FROM {table}")
    s.sql("DELETE FROM IP_BLACKLIST WHERE REMARK = 'member-admin-test'")


@pytest.fixture
def admin(api, admin_token):
    def call(path, body=None, raw=None):
        r = api.post(path, json=body, raw=raw, token=admin_token)
        assert r.status_code == 200, r.text
        return r.json()
    return call


# --- listings ------------------------------------------------------------------------------------


def test_listing_filters_read_only_string_values_inside_param(admin, store):
    # Filters come from `param` and only as strings; idInfo must be exactly "0" or "1".
    store.member("13800000001", NAME="张三", ID_INFO=1)
    store.member("13800000002", NAME="李四", ID_INFO=0)
    store.member("15900000003", NAME="张五", ID_INFO=1)
    cases = [
        ({"param": {"phone": "138"}}, {"13800000001", "13800000002"}),
        ({"param": {"name": "张"}}, {"13800000001", "15900000003"}),
        ({"param": {"phone": "159", "name": "李"}}, {"15900000003", "13800000002"}),
        ({"param": {"idInfo": "1"}}, {"13800000001", "15900000003"}),
        ({"param": {"idInfo": "0"}}, {"13800000002"}),
        ({"param": {"idInfo": 1}}, {"13800000001", "13800000002", "15900000003"}),
        ({"param": {"phone": 138}}, {"13800000001", "13800000002", "15900000003"}),
        ({"phone": "159"}, {"13800000001", "13800000002", "15900000003"}),
    ]
    for extra, expected in cases:
        body = admin("/vemo/admin/member/list", {"pageNum": 1, "pageSize": 10, **extra})
        assert body["code"] == 0 and body["msg"] == "success", body
        assert {row["id"] for row in body["data"]["items"]} == expected, extra
        assert body["allCount"] == len(expected)


def test_listing_pages_and_bounds(admin, store):
    # Page arithmetic as received: 23 rows in pages of 10, a zero size, and the refused page 0.
    for i in range(23):
        store.member(f"1370000{i:04d}", ADD_TIME=datetime.datetime(2024, 1, 1) + datetime.timedelta(minutes=i))
    body = admin("/vemo/admin/member/list", {"pageNum": 3, "pageSize": 10})
    assert (body["allCount"], body["pageCount"], body["pageNum"], body["pageSize"]) == (23, 3, 3, 10)
    # Newest first: the third page holds the three oldest.
    assert [r["id"] for r in body["data"]["items"]] == ["13700000002", "13700000001", "13700000000"]
    assert all(r["password"] is None and r["withdrawalPwd"] is None for r in body["data"]["items"])
    assert "ipBlockStatus" in body["data"]["items"][0] and body["data"]["items"][0]["ipBlockStatus"] is None

    empty = admin("/vemo/admin/member/list", {"pageNum": 1, "pageSize": 0})
    assert empty["data"]["items"] == [] and empty["pageCount"] == 0 and empty["allCount"] == 23
    assert admin("/vemo/admin/member/list", {"pageNum": 0, "pageSize": 10}) == SYS_ERR
    assert admin("/vemo/admin/member/list", {"pageNum": 1, "pageSize": -1}) == SYS_ERR
    huge = admin("/vemo/admin/member/list", {"pageNum": 2**62, "pageSize": 2**62})
    assert huge["code"] == 0 and huge["data"]["items"] == []


def test_recent_login_listing_marks_blocked_addresses(admin, store):
    # Only members who logged in are listed, newest login first, with the blacklist status of their address.
    store.member("13900000001", LAST_LOGIN_TIME="2024-05-01 10:00:00", LAST_LOGIN_IP=" 10.9.9.9 ")
    store.member("13900000002", LAST_LOGIN_TIME="2024-05-02 10:00:00", LAST_LOGIN_IP="10.9.9.8")
    store.member("13900000003", LAST_LOGIN_TIME="2024-05-03 10:00:00")
    store.member("13900000004")
    store.sql("INSERT INTO IP_BLACKLIST (IP, REMARK, STATUS) VALUES ('10.9.9.9', 'member-admin-test', 1)")
    store.sql("INSERT INTO IP_BLACKLIST (IP, REMARK, STATUS) VALUES ('10.9.9.8', 'member-admin-test', 0)")
    body = admin("/vemo/admin/member/recentLogin", {"pageNum": 1, "pageSize": 10})
    assert body["code"] == 0
    assert [(r["id"], r["ipBlockStatus"]) for r in body["data"]["items"]] == [
        ("13900000003", 0), ("13900000002", 0), ("13900000001", 1)]


def test_day_counts(admin, store):
    # Today's registrations, identity records and applications; deleted members and orders do not count.
    store.member("13600000001")
    store.member("13600000002", DELETED=1)
    store.member("13600000003", ADD_TIME="2020-01-01 00:00:00")
    store.detail("13600000001", CREATE_DATE=datetime.datetime.now())
    store.order("O-DAY-1", "13600000001")
    store.order("O-DAY-2", "13600000001", deleted=1)
    body = admin("/vemo/admin/member/number")
    assert body == {"code": 0, "msg": "SUCCESS", "data": {
        "applyNumber": 1, "realnameNumber": 1, "registerNumber": 1, "withdrawNumber": 0}}


# --- detail, balance, PIN ---------------------------------------------------------------------------


def test_detail_view_fills_name_and_idcard_from_member(admin, store):
    # A member without a detail row still shows name and identity number; a blank detail name is replaced.
    store.member("13500000001", NAME="王五", IDCARD="110101199001011234")
    store.member("13500000002", NAME="赵六", IDCARD="220")
    store.detail("13500000002", NAME=" ", IDCARD="330", BANK_CARD="6222")
    only_member = admin("/vemo/admin/member/detail/info", {"id": "13500000001"})["data"]
    assert only_member["id"] == "13500000001" and only_member["name"] == "王五"
    assert only_member["idcard"] == "110101199001011234" and only_member["bankCard"] is None
    both = admin("/vemo/admin/member/detail/info", {"id": "13500000002"})["data"]
    assert (both["name"], both["idcard"], both["bankCard"]) == ("赵六", "330", "6222")
    assert admin("/vemo/admin/member/detail/info", {"id": "nobody"}) == {"code": 0, "msg": "SUCCESS", "data": None}


def test_detail_and_bank_updates_write_only_sent_fields(admin, store):
    store.member("13500000003", ID_INFO=1)
    store.detail("13500000003", NAME="甲", BANK_NAME="工商银行", BANK_CARD="1111")
    assert admin("/vemo/admin/member/bank/update", {"id": "13500000003", "bankCard": "2222"})["code"] == 0
    assert admin("/vemo/admin/member/detail/update", {"id": "13500000003", "address": "北京"})["code"] == 0
    row = store.one("SELECT NAME, BANK_NAME, BANK_CARD, ADDRESS FROM MEMBER_INFO_DETAIL WHERE ID='13500000003'")
    assert row == {"NAME": "甲", "BANK_NAME": "工商银行", "BANK_CARD": "2222", "ADDRESS": "北京"}
    assert store.one("SELECT ID_INFO FROM MEMBER_INFO WHERE ID='13500000003'")["ID_INFO"] == 1
    # An empty id writes nothing and still succeeds.
    assert admin("/vemo/admin/member/bank/update", {"bankCard": "3333"})["code"] == 0
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO_DETAIL WHERE BANK_CARD='3333'")["n"] == 0


@pytest.mark.parametrize("start, amount, expected", [
    ("10.00", "-25", "0.00"),
    ("1.00", 0.125, "1.13"),
    ("1.00", "0.125", "1.13"),
    ("1.00", "-0.005", "1.00"),
    ("5.00", "abc", "5.00"),
    ("5.00", None, "5.00"),
    ("5.00", "-1e309", "0.00"),
    ("5.00", "NaN", "5.00"),
    ("0.00", "12345678901234567.89", "12345678901234567.89"),
    ("2.50", True, "2.50"),
])
def test_balance_adjustment_is_exact_and_never_negative(admin, store, start, amount, expected):
    store.member("13400000001", BALANCE=start)
    body = {"id": "13400000001"}
    if amount is not None:
        body["amount"] = amount
    assert admin("/vemo/admin/member/adjustBalance", body) == {"code": 0, "msg": "SUCCESS"}
    assert str(store.one("SELECT BALANCE FROM MEMBER_INFO WHERE ID='13400000001'")["BALANCE"]) == expected


def test_balance_adjustment_refusals(admin, store):
    assert admin("/vemo/admin/member/adjustBalance", {"amount": 5}) == {"code": 7000, "msg": "用户ID不能为空"}
    assert admin("/vemo/admin/member/adjustBalance", {"id": 13400000009, "amount": 5})["msg"] == "用户ID不能为空"
    assert admin("/vemo/admin/member/adjustBalance", {"id": "nobody", "amount": 5}) == {
        "code": 7000, "msg": "用户不存在"}
    # A result beyond the column's range is refused and leaves the balance as it was.
    store.member("13400000002", BALANCE="1.00")
    assert admin("/vemo/admin/member/adjustBalance", {"id": "13400000002", "amount": "1" + "0" * 40}) == {
        "code": 7000, "msg": "调整余额失败"}
    assert str(store.one("SELECT BALANCE FROM MEMBER_INFO WHERE ID='13400000002'")["BALANCE"]) == "1.00"


def test_concurrent_balance_adjustments_lose_nothing(admin, store):
    # Twenty simultaneous +1.00 adjustments of one member all land: the member row is locked per move.
    store.member("13400000003", BALANCE="0.00")
    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        answers = list(pool.map(lambda _: admin("/vemo/admin/member/adjustBalance",
                                                {"id": "13400000003", "amount": "1.00"}), range(20)))
    assert all(a["code"] == 0 for a in answers)
    assert str(store.one("SELECT BALANCE FROM MEMBER_INFO WHERE ID='13400000003'")["BALANCE"]) == "20.00"


def test_withdrawal_pin_update(admin, store):
    store.member("13300000001")
    path = "/vemo/admin/member/updateWithdrawalPwd"
    assert admin(path, {"withdrawalPwd": "123456"}) == {"code": 7000, "msg": "用户ID不能为空"}
    assert admin(path, {"id": "13300000001"}) == {"code": 7000, "msg": "提现密码不能为空"}
    assert admin(path, {"id": "13300000001", "withdrawalPwd": ""}) == {"code": 7000, "msg": "提现密码不能为空"}
    assert admin(path, {"id": "nobody", "withdrawalPwd": "123456"}) == {"code": 7000, "msg": "用户不存在"}
    assert admin(path, {"id": "13300000001", "withdrawalPwd": "x" * 73}) == {"code": 7000, "msg": "修改失败"}
    assert admin(path, {"id": "13300000001", "withdrawalPwd": "654321"}) == {"code": 0, "msg": "SUCCESS"}
    stored = store.one("SELECT WITHDRAWAL_PWD FROM MEMBER_INFO WHERE ID='13300000001'")["WITHDRAWAL_PWD"]
    assert stored.startswith("$2a$10$") and bcrypt_matches("654321", stored)


# --- deletes ----------------------------------------------------------------------------------------


def photo_folder():
    return Path(os.environ["FILE_FOLDER"])


def test_delete_removes_photos_inside_the_folder_only(admin, store, tmp_path):
    # Photo paths are resolved against the upload folder; a value that climbs out removes nothing.
    folder = photo_folder()
    day = folder / "20240501"
    day.mkdir(parents=True, exist_ok=True)
    front = day / "front.png"
    front.write_bytes(b"x")
    victim = folder.parent / "outside-victim.txt"
    victim.write_text("keep")
    store.member("13200000001")
    store.detail("13200000001", IDCARD_FRONT="/files/20240501/front.png",
                 IDCARD_BACK="/files/../outside-victim.txt", IDCARD_HAND="/files/")
    assert admin("/vemo/admin/member/delete", {"id": "13200000001"}) == {"code": 0, "msg": "SUCCESS"}
    assert not front.exists()
    assert victim.exists() and folder.is_dir()
    victim.unlink()


def test_single_delete_keeps_plans_and_batch_delete_removes_them(admin, store):
    for phone in ("13200000002", "13200000003", "13200000004"):
        store.member(phone)
        store.detail(phone)
        store.order("O-" + phone, phone)
        store.instalment("O-" + phone, phone, 1, 10)
    assert admin("/vemo/admin/member/delete", {"id": "13200000002"}) == {"code": 0, "msg": "SUCCESS"}
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO WHERE ID='13200000002'")["n"] == 0
    assert store.one("SELECT COUNT(*) AS n FROM ORDER_INFO WHERE PHONE='13200000002'")["n"] == 0
    assert store.one("SELECT COUNT(*) AS n FROM ORDER_REPAY_PLAN WHERE PHONE='13200000002'")["n"] == 1

    body = {"ids": ["13200000003", 42, "13200000004"]}
    assert admin("/vemo/admin/member/batchDelete", body) == {"code": 0, "msg": "SUCCESS"}
    for table, column in (("MEMBER_INFO", "ID"), ("MEMBER_INFO_DETAIL", "ID"), ("ORDER_INFO", "PHONE"),
                          ("ORDER_REPAY_PLAN", "PHONE")):
        n = store.one(f"SELECT COUNT(*) AS n FROM {table} WHERE {column} IN ('13200000003', '13200000004')")["n"]
        assert n == 0, table
    assert admin("/vemo/admin/member/batchDelete", {}) == {"code": 0, "msg": "SUCCESS"}
    assert admin("/vemo/admin/member/batchDelete", {"ids": "13200000002"}) == {"code": 0, "msg": "SUCCESS"}


@pytest.mark.parametrize("confirm", [None, "清空 ", "clear", 1, ""])
def test_clear_all_refuses_anything_but_the_exact_word(admin, store, confirm):
    store.member("13100000001")
    body = {} if confirm is None else {"confirm": confirm}
    assert admin("/vemo/admin/member/clearAllData", body) == {"code": 7000, "msg": "确认文字不匹配，拒绝清空"}
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO")["n"] == 1


def test_clear_all_with_the_word_empties_member_and_order_tables(admin, store):
    store.member("13100000002")
    store.detail("13100000002")
    store.order("O-CLR", "13100000002")
    store.instalment("O-CLR", "13100000002", 1, 3)
    store.sql("INSERT INTO IP_REGISTER_RECORD (ID, IP_ADDRESS, MEMBER_ID) VALUES ('r-clr', '1.2.3.4', '13100000002')")
    assert admin("/vemo/admin/member/clearAllData", {"confirm": "清空"}) == {"code": 0, "msg": "SUCCESS"}
    for table in CLEARED_TABLES:
        assert store.one(f"SELECT COUNT(*) AS n FROM {table}")["n"] == 0, table


# --- add and update ---------------------------------------------------------------------------------


def test_add_member(admin, store):
    path = "/vemo/admin/member/add"
    assert admin(path, {"name": "x"}) == {"code": 7000, "msg": "手机号码不能为空"}
    assert admin(path, {"id": "13000000001", "password": "pw123456", "withdrawalPwd": "112233", "balance": 5,
                        "name": "新人", "deviceType": "ios"}) == {"code": 0, "msg": "SUCCESS"}
    row = store.one("SELECT * FROM MEMBER_INFO WHERE ID='13000000001'")
    assert str(row["BALANCE"]) == "5.00" and row["NAME"] == "新人" and row["DEVICE_TYPE"] is None
    assert bcrypt_matches("pw123456", row["PASSWORD"]) and bcrypt_matches("112233", row["WITHDRAWAL_PWD"])
    assert row["DELETED"] == 0 and row["ADD_TIME"] is not None
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO_DETAIL WHERE ID='13000000001'")["n"] == 0
    assert admin(path, {"id": "13000000001"}) == {"code": 7000, "msg": "手机号码已注册"}
    assert admin(path, {"id": "13000000002", "password": "p" * 73}) == {"code": 7000, "msg": "添加失败"}
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO WHERE ID='13000000002'")["n"] == 0
    # A malformed amount cuts the decoding there: the keys after it are not stored.
    assert admin(path, {"id": "13000000003", "balance": "12", "name": "late"}) == {"code": 0, "msg": "SUCCESS"}
    row = store.one("SELECT NAME, BALANCE FROM MEMBER_INFO WHERE ID='13000000003'")
    assert row["NAME"] is None and str(row["BALANCE"]) == "0.00"


def test_update_member_passwords(admin, store):
    store.member("13000000004", PASSWORD="old", WITHDRAWAL_PWD="oldpin")
    path = "/vemo/admin/member/update"
    given_hash = "$2a$10$abcdefghijklmnopqrstuu5zKc6i9VQ5tqVYtW7vYtNBbzSg6Hc8a"
    assert admin(path, {"id": "13000000004", "password": given_hash}) == {"code": 0, "msg": "SUCCESS"}
    assert store.one("SELECT PASSWORD FROM MEMBER_INFO WHERE ID='13000000004'")["PASSWORD"] == given_hash
    assert admin(path, {"id": "13000000004", "password": "plain999", "withdrawalPwd": "778899"})["code"] == 0
    row = store.one("SELECT PASSWORD, WITHDRAWAL_PWD FROM MEMBER_INFO WHERE ID='13000000004'")
    assert bcrypt_matches("plain999", row["PASSWORD"]) and bcrypt_matches("778899", row["WITHDRAWAL_PWD"])
    assert admin(path, {"id": "13000000004", "password": "", "withdrawalPwd": "", "status": 1})["code"] == 0
    row = store.one("SELECT PASSWORD, WITHDRAWAL_PWD, STATUS FROM MEMBER_INFO WHERE ID='13000000004'")
    assert bcrypt_matches("plain999", row["PASSWORD"]) and row["WITHDRAWAL_PWD"] == "" and row["STATUS"] == 1
    assert admin(path, {"id": "13000000004", "password": "q" * 73}) == {"code": 7000, "msg": "更新失败"}
    assert bcrypt_matches("plain999", store.one("SELECT PASSWORD FROM MEMBER_INFO WHERE ID='13000000004'")["PASSWORD"])
    assert admin(path, {"id": "13000000004", "balance": 7.5, "withdrawal": 2})["code"] == 0
    row = store.one("SELECT BALANCE, WITHDRAWAL FROM MEMBER_INFO WHERE ID='13000000004'")
    assert (str(row["BALANCE"]), str(row["WITHDRAWAL"])) == ("7.50", "2.00")


# --- exact amounts ----------------------------------------------------------------------------------

# The amount as the client writes it in the JSON body, and what the column must then hold (None: refused).
# A double would store 10000000000000000.00, 12345678901234568.00 and 1.00 for the first three.
AMOUNTS = [
    ("9999999999999999.99", "9999999999999999.99"),
    ("12345678901234567", "12345678901234567.00"),
    ("1.005", "1.01"),
    ("0.1", "0.10"),
    ("-0.5", "-0.50"),
    ("1e2", "100.00"),
    ("999999999999999999.99", "999999999999999999.99"),
    ("-999999999999999999.994", "-999999999999999999.99"),
    ("999999999999999999.995", None),
    ("1e18", None),
    ("1e300", None),
]


@pytest.mark.parametrize("sent,stored", AMOUNTS)
def test_member_update_stores_amounts_exactly(admin, store, sent, stored):
    """Balance and withdrawn amount reach the columns as sent, rounded to cents; beyond them, refused."""
    store.member("13000000010", BALANCE="3.00", WITHDRAWAL="4.00")
    raw = '{"id": "13000000010", "balance": %s, "withdrawal": %s}' % (sent, sent)
    answer = admin("/vemo/admin/member/update", raw=raw.encode())
    row = store.one("SELECT CAST(BALANCE AS CHAR) B, CAST(WITHDRAWAL AS CHAR) W FROM MEMBER_INFO "
                    "WHERE ID='13000000010'")
    if stored is None:
        assert answer == {"code": 7000, "msg": "更新失败"}
        assert (row["B"], row["W"]) == ("3.00", "4.00")
    else:
        assert answer == {"code": 0, "msg": "SUCCESS"}
        assert (row["B"], row["W"]) == (stored, stored)


@pytest.mark.parametrize("sent,stored", AMOUNTS)
def test_member_add_stores_amounts_exactly(admin, store, sent, stored):
    """An added member's amounts are stored as sent too, or the member is not added."""
    raw = '{"id": "13000000011", "withdrawal": %s, "balance": %s}' % (sent, sent)
    answer = admin("/vemo/admin/member/add", raw=raw.encode())
    row = store.one("SELECT CAST(BALANCE AS CHAR) B, CAST(WITHDRAWAL AS CHAR) W FROM MEMBER_INFO "
                    "WHERE ID='13000000011'")
    if stored is None:
        assert answer == {"code": 7000, "msg": "添加失败"}
        assert row is None
    else:
        assert answer == {"code": 0, "msg": "SUCCESS"}
        assert (row["B"], row["W"]) == (stored, stored)


def test_balance_adjustments_add_up_exactly(admin, store):
    """0.1 + 0.2 is 0.30, and amounts of seventeen digits sent as JSON numbers keep every digit."""
    store.member("13400000010", BALANCE="0.00")
    path = "/vemo/admin/member/adjustBalance"
    for raw, want in [('{"id": "13400000010", "amount": 0.1}', "0.10"),
                      ('{"id": "13400000010", "amount": 0.2}', "0.30"),
                      ('{"id": "13400000010", "amount": 9999999999999999.69}', "9999999999999999.99"),
                      ('{"id": "13400000010", "amount": -12345678901234.56}', "9987654321098765.43"),
                      ('{"id": "13400000010", "amount": 999999999999999999}', "9987654321098765.43")]:
        answer = admin(path, raw=raw.encode())
        assert answer["code"] == (7000 if raw.endswith("999}") else 0), raw
        assert str(store.one("SELECT BALANCE FROM MEMBER_INFO WHERE ID='13400000010'")["BALANCE"]) == want


# --- member update under the member lock ---------------------------------------------------------------


def test_member_update_races_withdrawals_and_status_changes(admin, store, api, admin_token, web_members):
    """Member updates that set balance + withdrawn = 1000, racing withdrawals and status changes that keep that
    sum, leave it at 1000.00: no write works on a stale amount and none is lost."""
    phone, token = web_members.add(BALANCE="1000.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD="112233")
    store.order("O-RACE", phone, status="1")
    store.sql("UPDATE ORDER_INFO SET SUM_LOAN='100' WHERE ORDER_ID='O-RACE'")

    def update(n):
        raw = '{"id": "%s", "balance": %d.25, "withdrawal": %d.75}' % (phone, 999 - n * 37, n * 37)
        return admin("/vemo/admin/member/update", raw=raw.encode())

    def status(n):
        return admin("/vemo/admin/order/updateStatus", {"orderId": "O-RACE", "status": ("4", "7", "5")[n % 3]})

    def withdraw(_):
        return api.post("/vemo/web/order/withdrawal", json={"withdrawalPwd": "112233"}, token=token).json()

    jobs = [(update, n) for n in range(12)] + [(status, n) for n in range(12)] + [(withdraw, n) for n in range(6)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        answers = list(pool.map(lambda job: (job[0].__name__, job[0](job[1])), jobs))
    for name, answer in answers:
        if name == "withdraw":
            assert answer in ({"code": 0, "msg": "SUCCESS"}, {"code": 7000, "msg": "账户暂时不能提现"}), answer
        else:
            assert answer == {"code": 0, "msg": "SUCCESS"}, (name, answer)
    row = store.one("SELECT BALANCE + WITHDRAWAL AS total FROM MEMBER_INFO WHERE ID=%s", phone)
    assert str(row["total"]) == "1000.00"


# --- no false success -----------------------------------------------------------------------------------


@pytest.fixture
def row_lock():
    """row_lock(sql, *args): runs a locking read on a connection of its own and holds the lock until the
    test ends (the service's lock waits end after 5 s)."""
    held = []

    def lock(sql, *args):
        conn = db_connect()
        conn.autocommit(False)
        with conn.cursor() as c:
            c.execute("BEGIN")
            c.execute(sql, args)
        held.append(conn)

    yield lock
    for conn in held:
        conn.rollback()
        conn.close()


def test_clear_all_answers_a_failure_when_it_cannot_finish(admin, store, row_lock):
    """A table that cannot be cleared (a member row locked elsewhere) stops the clear with an answer that says
    so; the tables cleared before it stay cleared, and the next clear finishes the job."""
    for n in range(3):
        phone = f"1310000010{n}"
        store.member(phone)
        store.detail(phone)
        store.order(f"O-CLF-{n}", phone)
        store.instalment(f"O-CLF-{n}", phone, 1, 3)
    # Not an order row: deleting instalments keeps their order's instalment count, so it touches the orders.
    row_lock("SELECT * FROM MEMBER_INFO WHERE ID='13100000101' FOR UPDATE")
    answer = admin("/vemo/admin/member/clearAllData", {"confirm": "清空"})
    assert answer["code"] == 7000 and answer["msg"].startswith("清空未完成：已删除9条记录"), answer
    counts = {t: store.one(f"SELECT COUNT(*) AS n FROM {t}")["n"] for t in CLEARED_TABLES[:4]}
    assert counts == {"ORDER_REPAY_PLAN": 0, "ORDER_INFO": 0, "MEMBER_INFO_DETAIL": 0, "MEMBER_INFO": 3}


def test_clear_all_of_large_tables_finishes(admin, store, db):
    """Large tables are cleared in chunks: 12,000 instalments and 6,000 orders go in one request."""
    store.member("13100000200")
    store.sql("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, STATUS, DELETED) "
              "SELECT CONCAT('O-BIG-', seq), '13100000200', '1', 0 FROM seq_1_to_6000")
    store.sql("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, AMOUNT, STATUS) "
              "SELECT CONCAT('O-BIG-', a.seq), '13100000200', b.seq, 1, 0 FROM seq_1_to_6000 a, seq_1_to_2 b")
    assert admin("/vemo/admin/member/clearAllData", {"confirm": "清空"}) == {"code": 0, "msg": "SUCCESS"}
    for table in CLEARED_TABLES:
        assert store.one(f"SELECT COUNT(*) AS n FROM {table}")["n"] == 0, table


def test_batch_delete_is_all_or_nothing(admin, store, row_lock):
    """A batch whose last step fails (a member row locked elsewhere) deletes nothing and says so."""
    for phone in ("13200000010", "13200000011"):
        store.member(phone)
        store.detail(phone)
        store.order("O-" + phone, phone)
        store.instalment("O-" + phone, phone, 1, 10)
    row_lock("SELECT * FROM MEMBER_INFO WHERE ID='13200000011' FOR UPDATE")
    answer = admin("/vemo/admin/member/batchDelete", {"ids": ["13200000010", "13200000011"]})
    assert answer == {"code": 7000, "msg": "删除失败，未删除任何用户"}
    for table, column in (("MEMBER_INFO", "ID"), ("MEMBER_INFO_DETAIL", "ID"), ("ORDER_INFO", "PHONE"),
                          ("ORDER_REPAY_PLAN", "PHONE")):
        n = store.one(f"SELECT COUNT(*) AS n FROM {table} WHERE {column} IN ('13200000010', '13200000011')")["n"]
        assert n == 2, table


def test_batch_delete_refuses_more_than_a_thousand(admin, store):
    """A list too long to delete within one request is refused whole."""
    store.member("13200000020")
    ids = ["13200000020"] + [f"x{n}" for n in range(1000)]
    assert admin("/vemo/admin/member/batchDelete", {"ids": ids}) == {
        "code": 7000, "msg": "一次最多删除1000个用户，未删除任何用户"}
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO WHERE ID='13200000020'")["n"] == 1
    assert admin("/vemo/admin/member/batchDelete", {"ids": ids[:1000]}) == {"code": 0, "msg": "SUCCESS"}
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO WHERE ID='13200000020'")["n"] == 0


def test_every_member_admin_route_needs_an_administrator(api, store):
    for path in ("/vemo/admin/member/list", "/vemo/admin/member/clearAllData", "/vemo/admin/dashboard/stats"):
        r = api.post(path, json={"confirm": "清空"})
        assert r.json()["code"] == 401
    store.member("13100000009")
    assert store.one("SELECT COUNT(*) AS n FROM MEMBER_INFO")["n"] == 1


# --- dashboard and menu -----------------------------------------------------------------------------


def test_dashboard_with_nothing_stored(admin, store):
    body = admin("/vemo/admin/dashboard/stats")
    assert body == {"code": 0, "msg": "SUCCESS", "data": {
        "dueToday": 0, "orderStatusCounts": [], "overdue": 0, "todayMembers": 0, "todayOrders": 0,
        "totalMembers": 0, "totalOrders": 0}}


def test_dashboard_figures(admin, store, api, admin_token):
    store.member("12900000001", NAME="会员甲")
    store.member("12900000002", ADD_TIME="2020-01-01 00:00:00")
    store.member("12900000003", DELETED=1)
    store.order("D1", "12900000001", status=None)
    store.order("D2", "12900000001", status="3", created="'2020-01-01 00:00:00'")
    store.order("D3", "12900000001", status="3")
    store.order("D4", "12900000001", status="1", deleted=1)
    store.instalment("D1", "12900000001", 1, 0)
    store.instalment("D1", "12900000001", 2, -1)
    store.instalment("D2", "12900000001", 1, -3)
    store.instalment("D2", "12900000001", 2, -2, status=1)
    store.instalment("D4", "12900000001", 1, -5)
    data = admin("/vemo/admin/dashboard/stats")["data"]
    assert data == {"dueToday": 1, "orderStatusCounts": [{"status": None, "cnt": 1}, {"status": "3", "cnt": 2}],
                    "overdue": 2, "todayMembers": 1, "todayOrders": 2, "totalMembers": 2, "totalOrders": 3}
    # The keys come in ascending order.
    raw = api.post("/vemo/admin/dashboard/stats", token=admin_token).text
    assert raw.index('"dueToday"') < raw.index('"orderStatusCounts"') < raw.index('"totalOrders"')


def test_overdue_listing(admin, store):
    # Oldest due date first; the deleted order's instalment and the one due today are not listed.
    store.member("12800000001", NAME="会员乙")
    store.order("V1", "12800000001", name="订单名")
    store.order("V2", "12700000009", name="无会员")
    store.order("V3", "12800000001", deleted=1)
    store.instalment("V1", "12800000001", 1, -1, amount="838.33")
    store.instalment("V1", "12800000001", 2, 0)
    store.instalment("V2", "12700000009", 1, -4, amount="10.5")
    store.instalment("V3", "12800000001", 1, -9)
    body = admin("/vemo/admin/dashboard/overdue", {"pageNum": 0, "pageSize": 0})
    assert (body["code"], body["msg"], body["allCount"], body["pageCount"], body["pageNum"], body["pageSize"]) == (
        0, "success", 2, 1, 1, 10)
    items = body["data"]["items"]
    assert [(i["orderId"], i["overdueDays"], i["memberName"], i["orderName"]) for i in items] == [
        ("V2", 4, None, "无会员"), ("V1", 1, "会员乙", "订单名")]
    assert items[1]["amount"] == 838.33 and items[1]["periodNo"] == 1 and items[1]["orderStatus"] == "1"
    assert items[1]["dueDate"].endswith(" 10:00:00")
    by_member_name = admin("/vemo/admin/dashboard/overdue", {"param": {"name": "会员乙"}})["data"]["items"]
    by_order_name = admin("/vemo/admin/dashboard/overdue", {"param": {"name": "无会员"}})["data"]["items"]
    either = admin("/vemo/admin/dashboard/overdue", {"param": {"name": "会员乙", "phone": "127"}})
    assert [i["orderId"] for i in by_member_name] == ["V1"]
    assert [i["orderId"] for i in by_order_name] == ["V2"]
    assert either["allCount"] == 2


def test_menu_by_administrator_type(api, admin_token, db, admin_credentials):
    # Type 1 gets all seven entries, any other type (or none) entries 3 to 7; keys in ascending order.
    account, _ = admin_credentials
    with db.cursor() as c:
        c.execute("SELECT TYPE FROM ADMIN_USER WHERE ACCOUNT=%s AND DELETED=0", (account,))
        original = c.fetchone()["TYPE"]
    try:
        for admin_type, names in ((1, [None, "sysset", "member", "order", "repayManage", "ipBlack", "setpwd"]),
                                  (2, ["member", "order", "repayManage", "ipBlack", "setpwd"]),
                                  (None, ["member", "order", "repayManage", "ipBlack", "setpwd"])):
            with db.cursor() as c:
                c.execute("UPDATE ADMIN_USER SET TYPE=%s WHERE ACCOUNT=%s AND DELETED=0", (admin_type, account))
            r = api.get("/vemo/config/menu", token=admin_token)
            body = r.json()
            assert list(body) == ["code", "data"] and body["code"] == 0
            assert [e.get("name") for e in body["data"]] == names
        assert r.text.startswith('{"code":0,"data":[{"icon":"layui-icon-face-smile","jump":"member/memberList",'
                                 '"list":[{"jump":"member/memberList","name":"memberList","title":"会员列表"}')
    finally:
        with db.cursor() as c:
            c.execute("UPDATE ADMIN_USER SET TYPE=%s WHERE ACCOUNT=%s AND DELETED=0", (original, account))
    first = api.get("/vemo/config/menu", token=admin_token).json()["data"][:2]
    assert first[0] == {"icon": "layui-icon-home", "jump": "/index", "title": "控制台"}
    assert [c["name"] for c in first[1]["list"]] == ["daikuan", "tianxishezhi", "orderstatus", "language", "service"]
    assert "jump" not in first[1]
