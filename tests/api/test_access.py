"""Access: session kinds, sessions ending with their account, guessing limits, failing closed, logout."""

import concurrent.futures
import hashlib
import json
import pathlib
import re
import secrets
import threading
import time
from collections import Counter

import pytest
import requests

SESSION_PREFIX = "global:login:token:"
ADMIN_INDEX = "global:login:sessions:admin:"
MEMBER_INDEX = "global:login:sessions:member:"
ADMIN_ENDED = "global:login:ended:admin:"
ADMIN_FAIL = "admin:login:fail:"
ADMIN_PENDING = "admin:login:pending:"
MEMBER_FAIL = "member:login:fail:"
MEMBER_PENDING = "member:login:pending:"
PIN_FAIL = "member:withdrawal:fail:"
PIN_PENDING = "member:withdrawal:pending:"

ADMIN_LOGIN = "/vemo/admin/user/login"
MEMBER_LOGIN = "/vemo/web/member/login"
WITHDRAW = "/vemo/web/order/withdrawal"
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
OK = {"code": 0, "msg": "SUCCESS"}
ADMIN_LOCKED = {"code": 7000, "msg": "登录失败次数过多，账号已锁定，请 15 分钟后再试"}
MEMBER_LOCKED = {"code": 7000, "msg": "登录失败次数过多，账号已锁定，请 15 分钟后再试"}
PIN_LOCKED = {"code": 7000, "msg": "提现密码错误次数过多，提现已锁定，请 15 分钟后再试"}
WRONG_PIN = {"code": 7000, "msg": "提现密码错误"}
TOO_MANY = {"code": 400, "msg": "err_too_many_requests", "data": None}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Accounts:
    """Administrators and members made directly in the database; rows and keys are removed afterwards."""

    def __init__(self, db, rds):
        self.db, self.rds = db, rds
        self.admins, self.members, self.tokens = [], [], []

    def sql(self, statement, *args):
        with self.db.cursor() as c:
            c.execute(statement, args)
            return list(c.fetchall())

    def admin(self, password="admin-pw-1", type_=1, status="1", stored=None):
        id_ = "77" + "".join(str(secrets.randbelow(10)) for _ in range(12))
        account = "t_acc_" + id_
        self.sql("INSERT INTO ADMIN_USER (ID, ACCOUNT, PASSWORD, STATUS, TYPE, DELETED) VALUES (%s,%s,%s,%s,%s,0)",
                 id_, account, stored if stored is not None else md5(password), status, type_)
        self.admins.append((id_, account))
        return id_, account

    def member(self, phone=None, password="member-pw-1", **columns):
        phone = phone or "178" + "".join(str(secrets.randbelow(10)) for _ in range(8))
        row = {"ID": phone, "PASSWORD": md5(password), "LEVEL": 1, "STATUS": 0, "DELETED": 0, **columns}
        self.sql(f"INSERT INTO MEMBER_INFO ({', '.join(row)}) VALUES ({', '.join(['%s'] * len(row))})",
                 *row.values())
        self.sql("INSERT INTO MEMBER_INFO_DETAIL (ID) VALUES (%s)", phone)
        self.members.append(phone)
        return phone

    def admin_login(self, api, account, password="admin-pw-1", **kw):
        body = api.post(ADMIN_LOGIN, json={"account": account, "password": password}, **kw).json()
        if body.get("code") == 0:
            self.tokens.append(body["data"]["token"])
        return body

    def member_login(self, api, phone, password="member-pw-1"):
        body = api.post(MEMBER_LOGIN, json={"phone": phone, "password": password}).json()
        if body.get("code") == 0:
            self.tokens.append(body["data"]["token"])
        return body

    def admin_row(self, id_):
        return self.sql("SELECT * FROM ADMIN_USER WHERE ID=%s", id_)[0]

    def member_row(self, phone):
        return self.sql("SELECT * FROM MEMBER_INFO WHERE ID=%s", phone)[0]

    def cleanup(self):
        keys = [SESSION_PREFIX + t for t in self.tokens]
        for id_, account in self.admins:
            self.sql("DELETE FROM ADMIN_USER WHERE ID=%s", id_)
            self.sql("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT=%s", account)
            keys += [ADMIN_INDEX + id_, ADMIN_ENDED + id_, ADMIN_FAIL + account, ADMIN_PENDING + account]
        for phone in self.members:
            self.sql("DELETE FROM ORDER_INFO WHERE PHONE=%s", phone)
            self.sql("DELETE FROM MEMBER_INFO_DETAIL WHERE ID=%s", phone)
            self.sql("DELETE FROM MEMBER_INFO WHERE ID=%s", phone)
            self.sql("DELETE FROM EMAIL_VERIFICATION WHERE MEMBER_ID=%s", phone)
            keys += [MEMBER_INDEX + phone, "global:login:ended:member:" + phone, MEMBER_FAIL + phone,
                     MEMBER_PENDING + phone, PIN_FAIL + phone, PIN_PENDING + phone]
        if keys:
            self.rds.delete(*keys)


@pytest.fixture
def accounts(db, rds):
    helper = Accounts(db, rds)
    yield helper
    helper.cleanup()


def alive(rds, token):
    return rds.exists(SESSION_PREFIX + token) == 1


def at_once(base_url, count, send):
    """Runs send(session) from `count` threads released together, each on a connection opened beforehand."""
    start = threading.Barrier(count)

    def one(_):
        with requests.Session() as s:
            s.post(base_url + "/vemo/web/config/orderWords", json={}, timeout=30)  # connected before the start
            start.wait(timeout=30)
            return send(s)

    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


# --- session kinds ---------------------------------------------------------------------------------------

# One route of each kind the pipeline tells apart, and what each kind of session gets there.
BACK_OFFICE_ROUTES = [("POST", "/vemo/admin/user/list"), ("GET", "/vemo/admin/user/session"),
                      ("GET", "/vemo/config/menu"), ("POST", "/vemo/config/channel/list")]
MEMBER_ROUTE = ("POST", "/vemo/web/email/status")
PUBLIC_ROUTE = ("POST", "/vemo/web/config/orderWords")


def make_session(kind, api, rds, accounts):
    """A token of the given kind of caller (None for no session)."""
    if kind == "none":
        return None
    if kind in ("type-1", "type-2", "disabled", "deleted"):
        id_, account = accounts.admin(type_=2 if kind == "type-2" else 1)
        token = accounts.admin_login(api, account)["data"]["token"]
        if kind == "disabled":
            accounts.sql("UPDATE ADMIN_USER SET STATUS='0' WHERE ID=%s", id_)
        if kind == "deleted":
            accounts.sql("UPDATE ADMIN_USER SET DELETED=1 WHERE ID=%s", id_)
        return token
    if kind == "legacy-admin-record":
        # An administrator's record as stored before sessions had a kind: it no longer opens the back office.
        id_, account = accounts.admin()
        token = secrets.token_hex(16)
        accounts.tokens.append(token)
        rds.setex(SESSION_PREFIX + token, 600, json.dumps({"account": account, "id": id_, "token": token, "type": 1}))
        return token
    if kind == "member":
        return accounts.member_login(api, accounts.member())["data"]["token"]
    if kind == "member-with-admin-id":
        id_, _ = accounts.admin()
        return accounts.member_login(api, accounts.member(phone=id_))["data"]["token"]
    raise AssertionError(kind)


KIND_EXPECTATIONS = {
    # kind: (back office passes, member route passes)
    "none": (False, False),
    "member": (False, True),
    "member-with-admin-id": (False, True),
    "legacy-admin-record": (False, True),
    "type-2": (True, True),
    "type-1": (True, True),
    "disabled": (False, True),
    "deleted": (False, True),
}


@pytest.mark.parametrize("kind", list(KIND_EXPECTATIONS))
def test_session_kind_against_route_level(api, rds, accounts, kind):
    """Only a live, enabled administrator's own login opens the back office, whatever a session's id says."""
    token = make_session(kind, api, rds, accounts)
    back_office, member_route = KIND_EXPECTATIONS[kind]
    for method, path in BACK_OFFICE_ROUTES:
        body = api.request(method, path, json={}, token=token).json()
        assert (body.get("code") != 401) == back_office, (path, body)
        if not back_office:
            assert body == NOT_LOGGED_IN, (path, body)
    body = api.request(*MEMBER_ROUTE, json={}, token=token).json()
    assert (body != NOT_LOGGED_IN) == member_route, body
    assert api.request(*PUBLIC_ROUTE, json={}, token=token).json()["code"] == 0


# Every route's level as the route table declares it, so a route added later is checked with its level.
ROUTE_LINE = re.compile(r'\{"(/[^"]+)", Method::(Post|Get), Access::(\w+),')


def route_table():
    text = (pathlib.Path(__file__).resolve().parents[2] / "src" / "app" / "route_table.cpp").read_text()
    routes = [(m[2].upper(), m[1], m[3]) for m in ROUTE_LINE.finditer(text)]
    assert len(routes) == 129, "the route table lists every route, one per line"
    return routes


NOT_PERMITTED = {"code": 7000, "msg": "无权限操作"}


@pytest.mark.parametrize("kind", ["none", "member", "member-with-admin-id", "type-2"])
def test_every_route_refuses_the_callers_its_level_excludes(api, rds, accounts, kind):
    """Callers below a route's level are refused before its handler runs: no session and members get 401 on
    the back office, a type-2 administrator 7000 on the type-1 routes, and no session 401 on member routes."""
    token = make_session(kind, api, rds, accounts)
    checked = 0
    # Only the routes this caller must be refused on are called, so no handler runs (a logout would end the
    # session the rest of the loop needs).
    refused = {"none": ("Member", "Admin", "FullAdmin"), "type-2": ("FullAdmin",)}.get(kind, ("Admin", "FullAdmin"))
    for method, path, level in route_table():
        if level not in refused:
            continue
        body = api.request(method, path, json={}, token=token).json()
        assert body == (NOT_PERMITTED if kind == "type-2" else NOT_LOGGED_IN), (path, body)
        checked += 1
    assert checked >= 26  # the type-1 routes alone are 26


@pytest.mark.parametrize("kind, path, answer", [
    ("type-2", "/vemo/admin/member/clearAllData", NOT_PERMITTED),
    ("type-2", "/vemo/admin/member/batchDelete", NOT_PERMITTED),
    ("member", "/vemo/admin/member/delete", NOT_LOGGED_IN),
    ("member", "/vemo/admin/config/ip-record/delete", NOT_LOGGED_IN),
])
def test_removals_refused_below_their_level_remove_nothing(api, rds, accounts, kind, path, answer):
    """The removal routes answer a caller below their level before anything is deleted."""
    phone = accounts.member()
    record = "ipr-" + secrets.token_hex(6)
    accounts.sql("INSERT INTO IP_REGISTER_RECORD (ID, IP_ADDRESS, MEMBER_ID, REGISTER_TIME) VALUES (%s,%s,%s,NOW())",
                 record, "10.9.8.7", phone)
    try:
        token = make_session(kind, api, rds, accounts)
        body = {"confirm": "清空", "ids": [phone], "id": record if "ip-record" in path else phone}
        assert api.post(path, json=body, token=token).json() == answer
        assert accounts.sql("SELECT ID FROM MEMBER_INFO WHERE ID=%s", phone) == [{"ID": phone}]
        assert accounts.sql("SELECT ID FROM MEMBER_INFO_DETAIL WHERE ID=%s", phone) == [{"ID": phone}]
        assert accounts.sql("SELECT ID FROM IP_REGISTER_RECORD WHERE ID=%s", record) == [{"ID": record}]
    finally:
        accounts.sql("DELETE FROM IP_REGISTER_RECORD WHERE ID=%s", record)


def test_member_with_an_administrators_id_gets_a_member_session(api, rds, accounts):
    """The stored record says which login wrote it; the answer keeps its four keys."""
    id_, _ = accounts.admin()
    phone = accounts.member(phone=id_)
    body = accounts.member_login(api, phone)
    assert list(body["data"]) == ["account", "id", "token", "type"]
    token = body["data"]["token"]
    assert json.loads(rds.get(SESSION_PREFIX + token)) == dict(body["data"], kind="member")
    assert rds.smembers(MEMBER_INDEX + phone) == {token}
    assert not rds.exists(ADMIN_INDEX + id_)
    assert api.post("/vemo/admin/user/list", json={"pageNum": 1, "pageSize": 5}, token=token).json() == NOT_LOGGED_IN


# --- sessions end with changes of their account ------------------------------------------------------------


@pytest.mark.parametrize("change, ends", [
    ({"status": "0"}, True),
    ({"deleted": 1}, True),
    ({"password": "changed-pw-1"}, True),
    ({"name": "renamed"}, False),
    ({"status": "1"}, False),
])
def test_administrator_change_ends_its_sessions(api, rds, admin_token, accounts, change, ends):
    """Disabling, deleting or a new password ends every session of that account and of no other."""
    id_, account = accounts.admin(type_=2)
    first = accounts.admin_login(api, account)["data"]["token"]
    second = accounts.admin_login(api, account)["data"]["token"]
    other_id, other_account = accounts.admin(type_=2)
    other = accounts.admin_login(api, other_account)["data"]["token"]
    assert rds.smembers(ADMIN_INDEX + id_) == {first, second}

    assert api.post("/vemo/admin/user/update", json={"id": id_, **change}, token=admin_token).json() == OK
    for token in (first, second):
        assert alive(rds, token) != ends
        answer = api.get("/vemo/admin/user/session", token=token).json()
        assert (answer == NOT_LOGGED_IN) == ends
    assert alive(rds, other) and api.get("/vemo/admin/user/session", token=other).json()["code"] == 0
    assert alive(rds, admin_token)

    if ends and "status" in change:
        # Enabled again: the ended sessions stay ended, a new login works.
        assert api.post("/vemo/admin/user/update", json={"id": id_, "status": "1"}, token=admin_token).json() == OK
        assert api.get("/vemo/admin/user/session", token=first).json() == NOT_LOGGED_IN
        assert accounts.admin_login(api, account)["code"] == 0


def test_deleted_administrator_loses_its_sessions(api, rds, admin_token, accounts):
    id_, account = accounts.admin(type_=2)
    token = accounts.admin_login(api, account)["data"]["token"]
    assert api.post("/vemo/admin/user/delete", json={"id": id_}, token=admin_token).json() == OK
    assert not alive(rds, token)
    assert not rds.exists(ADMIN_INDEX + id_)


def test_disabled_in_the_database_is_refused_at_once(api, accounts):
    """A STATUS written by other means than the back office still closes the door on the next request."""
    id_, account = accounts.admin(type_=2)
    token = accounts.admin_login(api, account)["data"]["token"]
    accounts.sql("UPDATE ADMIN_USER SET STATUS='0' WHERE ID=%s", id_)
    assert api.get("/vemo/admin/user/session", token=token).json() == NOT_LOGGED_IN
    accounts.sql("UPDATE ADMIN_USER SET STATUS='11' WHERE ID=%s", id_)
    assert api.get("/vemo/admin/user/session", token=token).json()["code"] == 0


def test_own_password_change_keeps_only_the_session_that_made_it(api, rds, accounts):
    id_, account = accounts.admin(type_=2)
    mine, elsewhere = (accounts.admin_login(api, account)["data"]["token"] for _ in range(2))
    other_id, other_account = accounts.admin(type_=2)
    other = accounts.admin_login(api, other_account)["data"]["token"]
    assert api.post("/vemo/admin/user/updatePassword", json={"oldPassword": "admin-pw-1", "password": "new-pw-22"},
                    token=mine).json() == OK
    assert alive(rds, mine) and api.get("/vemo/admin/user/session", token=mine).json()["code"] == 0
    assert not alive(rds, elsewhere)
    assert api.get("/vemo/admin/user/session", token=elsewhere).json() == NOT_LOGGED_IN
    assert alive(rds, other)
    assert rds.smembers(ADMIN_INDEX + id_) == {mine}


def test_login_that_began_before_the_sessions_ended_stores_none(api, rds, accounts):
    """A login that read the account before a password change must not outlive the change."""
    id_, account = accounts.admin(type_=2)
    # The account's sessions end (as a password change does) a moment after this login has begun.
    rds.setex(ADMIN_ENDED + id_, 600, str(int(time.time() * 1_000_000) + 3_600_000_000))
    assert accounts.admin_login(api, account) == SYS_ERR
    assert not rds.exists(ADMIN_INDEX + id_)
    rds.delete(ADMIN_ENDED + id_)
    assert accounts.admin_login(api, account)["code"] == 0


def test_member_password_set_by_the_back_office_ends_its_sessions(api, rds, admin_token, accounts):
    phone, other = accounts.member(), accounts.member()
    tokens = [accounts.member_login(api, phone)["data"]["token"] for _ in range(2)]
    kept = accounts.member_login(api, other)["data"]["token"]
    update = "/vemo/admin/member/update"
    assert api.post(update, json={"id": phone, "name": "no password"}, token=admin_token).json() == OK
    assert all(alive(rds, t) for t in tokens)
    assert api.post(update, json={"id": phone, "password": "set-by-office"}, token=admin_token).json() == OK
    assert not any(alive(rds, t) for t in tokens)
    assert api.post("/vemo/web/email/status", json={}, token=tokens[0]).json() == NOT_LOGGED_IN
    assert alive(rds, kept)
    assert accounts.member_login(api, phone, "set-by-office")["code"] == 0


def test_member_password_reset_by_e_mail_code_ends_its_sessions(api, rds, accounts):
    address = f"reset{secrets.randbelow(10**9)}@access-test.example.com"
    phone = accounts.member(EMAIL=address, EMAIL_VERIFIED=1)
    other = accounts.member()
    token = accounts.member_login(api, phone)["data"]["token"]
    kept = accounts.member_login(api, other)["data"]["token"]
    try:
        assert api.post("/vemo/web/email/sendResetCode", json={"email": address}).json()["code"] == 0
        [row] = accounts.sql("SELECT CODE FROM EMAIL_VERIFICATION WHERE EMAIL=%s AND TYPE='RESET'", address)
        assert api.post("/vemo/web/email/resetPassword",
                        json={"email": address, "code": row["CODE"], "newPassword": "after-reset-1"}).json()["code"] == 0
    finally:
        for kind in ("sent", "day"):
            rds.delete(f"email:code:{kind}:RESET:{address}")
    assert not alive(rds, token)
    assert alive(rds, kept)
    assert accounts.member_login(api, phone, "after-reset-1")["code"] == 0


# --- logout ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("path, who", [("/vemo/admin/user/logout", "admin"), ("/vemo/web/member/logout", "member")])
@pytest.mark.parametrize("carrier", ["header", "cookie"])
def test_logout_ends_the_session_however_the_token_came(api, rds, accounts, path, who, carrier):
    if who == "admin":
        token = accounts.admin_login(api, accounts.admin()[1])["data"]["token"]
    else:
        token = accounts.member_login(api, accounts.member())["data"]["token"]
    how = {"token": token} if carrier == "header" else {"cookies": {"token": token}}
    assert api.post(path, json={}, **how).json() == OK
    assert not alive(rds, token)
    assert api.post(path, json={}, **how).json() == NOT_LOGGED_IN


# --- guessing limits -------------------------------------------------------------------------------------


def test_withdrawal_pin_guesses_under_concurrency(api, base_url, rds, accounts):
    """20 wrong PINs at once get 5 checks; then even the right PIN is refused until the window ends."""
    phone = accounts.member(BALANCE="100.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD="246810")
    token = accounts.member_login(api, phone)["data"]["token"]

    answers = at_once(base_url, 20, lambda s: s.post(base_url + WITHDRAW, json={"withdrawalPwd": "000000"},
                                                     headers={"token": token}, timeout=60).json())
    counts = Counter(json.dumps(a, ensure_ascii=False) for a in answers)
    assert counts == {json.dumps(WRONG_PIN, ensure_ascii=False): 5, json.dumps(PIN_LOCKED, ensure_ascii=False): 15}
    assert rds.get(PIN_FAIL + phone) == "5"
    assert 890 <= rds.ttl(PIN_FAIL + phone) <= 900
    assert rds.zcard(PIN_PENDING + phone) == 0

    assert api.post(WITHDRAW, json={"withdrawalPwd": "246810"}, token=token).json() == PIN_LOCKED
    assert accounts.member_row(phone)["BALANCE"] == 100
    assert rds.get(PIN_FAIL + phone) == "5"  # refused attempts do not extend the lock

    rds.delete(PIN_FAIL + phone)  # the window has ended
    assert api.post(WITHDRAW, json={"withdrawalPwd": "246810"}, token=token).json() == OK
    assert accounts.member_row(phone)["BALANCE"] == 0


def test_right_pin_clears_the_count(api, rds, accounts):
    phone = accounts.member(BALANCE="50.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD="135790")
    token = accounts.member_login(api, phone)["data"]["token"]
    for n in range(1, 5):
        assert api.post(WITHDRAW, json={"withdrawalPwd": "999999"}, token=token).json() == WRONG_PIN
        assert rds.get(PIN_FAIL + phone) == str(n)
    assert api.post(WITHDRAW, json={"withdrawalPwd": "135790"}, token=token).json() == OK
    assert not rds.exists(PIN_FAIL + phone)


def test_member_login_locks_after_five_failures_without_checking_further(api, base_url, rds, accounts):
    """Simultaneous wrong passwords get five checks; while locked the right password is not even checked."""
    phone = accounts.member(password="member-pw-1")
    answers = at_once(base_url, 20, lambda s: s.post(base_url + MEMBER_LOGIN,
                                                     json={"phone": phone, "password": "guess"}, timeout=60).json())
    assert Counter(a["msg"] for a in answers) == {"密码错误": 5, MEMBER_LOCKED["msg"]: 15}
    assert rds.get(MEMBER_FAIL + phone) == "5"
    assert 890 <= rds.ttl(MEMBER_FAIL + phone) <= 900

    assert accounts.member_login(api, phone) == MEMBER_LOCKED
    # A checked right password would have replaced the older stored form by bcrypt.
    assert accounts.member_row(phone)["PASSWORD"] == md5("member-pw-1")

    rds.delete(MEMBER_FAIL + phone)
    assert accounts.member_login(api, phone)["code"] == 0
    assert not rds.exists(MEMBER_FAIL + phone)


def test_simultaneous_right_administrator_logins_all_succeed(api, base_url, rds, admin_token, accounts):
    """More right logins at once than free places: they wait for a place instead of being told locked."""
    id_, account = accounts.admin(type_=2)
    # Stored as bcrypt by the back office, as every account's password is after its first login.
    assert api.post("/vemo/admin/user/update", json={"id": id_, "password": "admin-pw-1"},
                    token=admin_token).json() == OK
    answers = at_once(base_url, 8, lambda s: s.post(base_url + ADMIN_LOGIN,
                                                    json={"account": account, "password": "admin-pw-1"},
                                                    timeout=60).json())
    assert [a["code"] for a in answers] == [0] * 8, answers
    accounts.tokens.extend(a["data"]["token"] for a in answers)
    assert not rds.exists(ADMIN_FAIL + account)
    assert rds.zcard(ADMIN_PENDING + account) == 0
    assert rds.scard(ADMIN_INDEX + id_) == 8


def test_unreadable_counter_refuses_the_attempt(api, rds, accounts):
    """A counter Redis cannot work with refuses the attempt without checking the secret."""
    phone = accounts.member(BALANCE="100.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD="246810")
    token = accounts.member_login(api, phone)["data"]["token"]
    rds.set(PIN_PENDING + phone, "not a sorted set", ex=60)
    assert api.post(WITHDRAW, json={"withdrawalPwd": "246810"}, token=token).json() == SYS_ERR
    assert accounts.member_row(phone)["BALANCE"] == 100

    id_, account = accounts.admin()
    rds.set(ADMIN_PENDING + account, "not a sorted set", ex=60)
    assert accounts.admin_login(api, account) == SYS_ERR
    assert accounts.admin_row(id_)["PASSWORD"] == md5("admin-pw-1")  # never checked


# --- code limits -----------------------------------------------------------------------------------------


def test_e_mail_codes_once_a_minute_and_ten_a_day(api, rds, accounts):
    address = f"Limit{secrets.randbelow(10**9)}@access-test.example.com"
    accounts.member(EMAIL=address, EMAIL_VERIFIED=1)
    sent = "email:code:sent:RESET:" + address.lower()
    day = "email:code:day:RESET:" + address.lower()
    send = "/vemo/web/email/sendResetCode"

    def stored():
        return [r["ID"] for r in accounts.sql("SELECT ID FROM EMAIL_VERIFICATION WHERE EMAIL=%s", address)]

    try:
        assert api.post(send, json={"email": address}).json()["msg"] == "ok"
        first = stored()
        assert len(first) == 1
        assert 55 <= rds.ttl(sent) <= 60 and rds.get(day) == "1"
        assert 86390 <= rds.ttl(day) <= 86400
        # Again within the minute, in another letter case: refused, nothing stored.
        assert api.post(send, json={"email": address.upper()}).json() == TOO_MANY
        assert stored() == first and rds.get(day) == "1"
        for n in range(2, 11):
            rds.delete(sent)  # a minute has passed
            assert api.post(send, json={"email": address}).json()["msg"] == "ok"
            assert rds.get(day) == str(n)
        rds.delete(sent)
        assert api.post(send, json={"email": address}).json() == TOO_MANY
        assert rds.get(day) == "10"
        # The bind codes of the address count on their own.
        assert not rds.exists("email:code:day:BIND:" + address.lower())
    finally:
        rds.delete(sent, day)


def test_phone_code_once_a_minute(api, rds):
    phone = "179" + "".join(str(secrets.randbelow(10)) for _ in range(8))
    keys = ["global:phone:code:" + phone, "global:phone:sent:" + phone]
    try:
        first = api.post("/vemo/web/member/login/phoneCode", json={"phone": phone}).json()
        assert first["code"] == 0
        assert 55 <= rds.ttl(keys[1]) <= 60
        for path in ("/vemo/web/member/login/phoneCode", "/vemo/web/member/register/phoneCode"):
            assert api.post(path, json={"phone": phone}).json() == {"code": 7000, "msg": "验证码发送过于频繁，请稍后再试"}
        assert json.loads(rds.get(keys[0])) == {"phoneCode": first["data"]}
        rds.delete(keys[1])
        assert api.post("/vemo/web/member/register/phoneCode", json={"phone": phone}).json()["code"] == 0
    finally:
        rds.delete(*keys)


# --- Redis unreachable -----------------------------------------------------------------------------------


def test_logins_fail_closed_without_redis(api, rds, accounts, services):
    """No password is checked and no token handed out while Redis is away."""
    id_, account = accounts.admin()
    phone = accounts.member()
    address = f"down{secrets.randbelow(10**9)}@access-test.example.com"
    accounts.sql("UPDATE MEMBER_INFO SET EMAIL=%s WHERE ID=%s", address, phone)
    services.stop("redis")
    try:
        r = api.post(ADMIN_LOGIN, json={"account": account, "password": "admin-pw-1"})
        assert r.json() == SYS_ERR and "Set-Cookie" not in r.headers
        assert api.post(MEMBER_LOGIN, json={"phone": phone, "password": "member-pw-1"}).json() == SYS_ERR
        assert api.post("/vemo/web/email/sendResetCode", json={"email": address}).json() == SYS_ERR
        assert api.post("/vemo/web/member/login/phoneCode", json={"phone": phone}).json() == SYS_ERR
    finally:
        services.start("redis")
    # Neither password was checked: a matching older form would have been replaced by bcrypt.
    assert accounts.admin_row(id_)["PASSWORD"] == md5("admin-pw-1")
    assert accounts.member_row(phone)["PASSWORD"] == md5("member-pw-1")
    assert accounts.sql("SELECT * FROM ADMIN_LOGIN_LOG WHERE ACCOUNT=%s", account) == []
    assert accounts.sql("SELECT * FROM EMAIL_VERIFICATION WHERE EMAIL=%s", address) == []
    assert not rds.exists(ADMIN_INDEX + id_) and not rds.exists(MEMBER_INDEX + phone)


def test_bind_codes_once_a_minute(api, rds, accounts):
    """Bind codes count per address and type as reset codes do; a refused send stores no code."""
    phone = accounts.member()
    token = accounts.member_login(api, phone)["data"]["token"]
    address = f"bind{secrets.randbelow(10**9)}@access-test.example.com"
    keys = ["email:code:sent:BIND:" + address, "email:code:day:BIND:" + address]
    try:
        assert api.post("/vemo/web/email/sendBindCode", json={"email": address}, token=token).json()["msg"] == "ok"
        [first] = accounts.sql("SELECT ID FROM EMAIL_VERIFICATION WHERE MEMBER_ID=%s", phone)
        assert api.post("/vemo/web/email/sendBindCode", json={"email": address}, token=token).json() == TOO_MANY
        assert accounts.sql("SELECT ID FROM EMAIL_VERIFICATION WHERE MEMBER_ID=%s", phone) == [first]
        assert not rds.exists("email:code:sent:RESET:" + address)
    finally:
        rds.delete(*keys)


def test_windows_follow_their_settings(spawn_server, rds, accounts):
    """GUESS_WINDOW_SECONDS and CODE_INTERVAL_SECONDS set the windows, and the lock message names the minutes."""
    s = spawn_server({"GUESS_WINDOW_SECONDS": "120", "CODE_INTERVAL_SECONDS": "7"})
    phone = accounts.member()
    for _ in range(5):
        body = requests.post(s.base_url + MEMBER_LOGIN, json={"phone": phone, "password": "guess"}, timeout=30).json()
        assert body == {"code": 7000, "msg": "密码错误"}
    assert 110 <= rds.ttl(MEMBER_FAIL + phone) <= 120
    body = requests.post(s.base_url + MEMBER_LOGIN, json={"phone": phone, "password": "member-pw-1"}, timeout=30)
    assert body.json() == {"code": 7000, "msg": "登录失败次数过多，账号已锁定，请 2 分钟后再试"}
    try:
        assert requests.post(s.base_url + "/vemo/web/member/login/phoneCode", json={"phone": phone},
                             timeout=30).json()["code"] == 0
        assert 1 <= rds.ttl("global:phone:sent:" + phone) <= 7
    finally:
        rds.delete("global:phone:code:" + phone, "global:phone:sent:" + phone)
