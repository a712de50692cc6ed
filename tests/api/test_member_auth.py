"""Member registration, login, logout and phone codes against the real server, MariaDB and Redis.

Requests come from the loopback peer, which is a trusted proxy, so X-Forwarded-For picks the client
address. The server's location cache lives for the whole run: every test uses addresses of its own.
"""

import ctypes
import ctypes.util
import hashlib
import http.client
import itertools
import json
import os
import random
import re
import threading
import urllib.parse

import pytest

REGISTER = "/vemo/web/member/register"
LOGIN = "/vemo/web/member/login"
LOGOUT = "/vemo/web/member/logout"
REGISTER_CODE = "/vemo/web/member/register/phoneCode"
LOGIN_CODE = "/vemo/web/member/login/phoneCode"

SESSION_PREFIX = "global:login:token:"
PHONE_CODE_PREFIX = "global:phone:code:"
PHONE_SENT_PREFIX = "global:phone:sent:"

_run = random.randrange(1, 250)
_addresses = itertools.count(1)
_phones = itertools.count(random.randrange(10**6, 9 * 10**6) * 1000)

_libcrypt = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_crypt_lock = threading.Lock()


def bcrypt_matches(plain, stored):
    with _crypt_lock:
        out = _libcrypt.crypt(plain.encode(), stored.encode())
    return out is not None and out.decode() == stored


def new_address():
    n = next(_addresses)
    return f"10.{_run}.{n // 250}.{n % 250 + 1}"


def fwd(address):
    return {"X-Forwarded-For": address}


class Members:
    """Hands out phone numbers and addresses and removes every row and key made with them afterwards."""

    def __init__(self, db, rds):
        self.db = db
        self.rds = rds
        self.phones = []
        self.addresses = []
        self.tokens = []
        self.channels = []

    def phone(self):
        p = f"139{next(_phones):08d}"[-11:]
        self.phones.append(p)
        return p

    def address(self):
        a = new_address()
        self.addresses.append(a)
        return a

    def register(self, api, phone, password="secret123", address=None, **extra):
        body = {"phone": phone, "password": password, **extra}
        r = api.post(REGISTER, json=body, headers=fwd(address or self.address()))
        assert r.status_code == 200, r.text
        out = r.json()
        if out.get("code") == 0:
            self.tokens.append(out["data"]["token"])
        return out

    def login(self, api, phone, password="secret123", address=None, **extra):
        r = api.post(LOGIN, json={"phone": phone, "password": password, **extra},
                     headers=fwd(address or self.address()))
        assert r.status_code == 200, r.text
        out = r.json()
        if out.get("code") == 0:
            self.tokens.append(out["data"]["token"])
        return out

    def insert_member(self, phone, password, status=0, deleted=0):
        with self.db.cursor() as c:
            c.execute("INSERT INTO MEMBER_INFO (ID, PASSWORD, LEVEL, STATUS, DELETED) VALUES (%s,%s,1,%s,%s)",
                      (phone, password, status, deleted))

    def member(self, phone):
        with self.db.cursor() as c:
            c.execute("SELECT * FROM MEMBER_INFO WHERE ID=%s", (phone,))
            return c.fetchone()

    def count(self, sql, *args):
        with self.db.cursor() as c:
            c.execute(sql, args)
            return list(c.fetchone().values())[0]

    def channel(self, name="渠道A", order_count=None, member_count=3, deleted=0):
        code = "T" + "".join(random.choice("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(7))
        with self.db.cursor() as c:
            c.execute("INSERT INTO CONFIG_CHANNEL (CHANNEL_CODE, CHANNEL_NAME, UV_COUNT, MEMBER_COUNT, ORDER_COUNT, "
                      "CHANNEL_PATH, APP_PATH, DELETED, ADD_TIME, UPDATE_TIME) VALUES "
                      "(%s,%s,0,%s,%s,'','',%s,'2020-01-01 00:00:00',NULL)",
                      (code, name, member_count, order_count, deleted))
        self.channels.append(code)
        return code

    def channel_row(self, code):
        with self.db.cursor() as c:
            c.execute("SELECT * FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=%s", (code,))
            return c.fetchone()

    def cleanup(self):
        with self.db.cursor() as c:
            for p in self.phones:
                c.execute("DELETE FROM MEMBER_INFO_DETAIL WHERE ID=%s", (p,))
                c.execute("DELETE FROM MEMBER_INFO WHERE ID=%s", (p,))
                c.execute("DELETE FROM IP_REGISTER_RECORD WHERE MEMBER_ID=%s", (p,))
            for a in self.addresses:
                c.execute("DELETE FROM IP_REGISTER_RECORD WHERE IP_ADDRESS=%s", (a,))
            for code in self.channels:
                c.execute("DELETE FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=%s", (code,))
        keys = [SESSION_PREFIX + t for t in self.tokens] + [PHONE_CODE_PREFIX + p for p in self.phones]
        keys += [PHONE_SENT_PREFIX + p for p in self.phones]
        keys += [key for p in self.phones for key in ("member:login:fail:" + p, "member:login:pending:" + p,
                                                       "global:login:sessions:member:" + p)]
        if keys:
            self.rds.delete(*keys)


@pytest.fixture
def members(db, rds):
    helper = Members(db, rds)
    yield helper
    helper.cleanup()


SETTING_KEYS = ("IP_REGISTER_LIMIT_ENABLED", "IP_REGISTER_LIMIT_DAYS", "DEFAULT_WITHDRAWAL_PWD")


@pytest.fixture
def settings(db):
    """settings(key, value): value None deletes the key. The rows as they were are put back afterwards."""
    with db.cursor() as c:
        c.execute("SELECT * FROM CONFIG_SYSTEM WHERE C_KEY IN (%s,%s,%s)", SETTING_KEYS)
        saved = c.fetchall()

    def put(key, value):
        with db.cursor() as c:
            c.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY=%s", (key,))
            if value is not None:
                c.execute("INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC) VALUES (%s,%s,'test')", (key, value))

    put("IP_REGISTER_LIMIT_ENABLED", "0")
    yield put
    with db.cursor() as c:
        c.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY IN (%s,%s,%s)", SETTING_KEYS)
        for row in saved:
            c.execute("INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
                      "VALUES (%s,%s,%s,%s,%s)",
                      (row["C_KEY"], row["C_VALUE"], row["C_DESC"], row["CREATE_TIME"], row["UPDATE_TIME"]))


def assert_session(rds, data, phone):
    assert set(data) == {"account", "id", "token", "type"}
    assert data["account"] == phone and data["id"] == phone and data["type"] == 1
    assert re.fullmatch(r"[0-9a-f]{32}", data["token"])
    key = SESSION_PREFIX + data["token"]
    assert json.loads(rds.get(key)) == dict(data, kind="member")
    assert 604000 < rds.ttl(key) <= 604800
    assert data["token"] in rds.smembers("global:login:sessions:member:" + phone)


# --- registration -------------------------------------------------------------------------------------


@pytest.mark.parametrize("body, msg", [
    ({}, "手机号不能为空; 密码不能为空"),
    ({"phone": " \t ", "password": "abcdef"}, "手机号不能为空"),
    ({"phone": 13900000000, "password": "abcdef"}, "手机号不能为空"),  # a number is not a phone text
    ({"phone": "P", "password": "      "}, "密码不能为空"),
    ({"phone": "P", "password": "12345"}, "密码长度需在6-32位之间"),
    ({"phone": "P", "password": "a" * 33}, "密码长度需在6-32位之间"),
    ({"phone": "P", "password": "密" * 11}, "密码长度需在6-32位之间"),  # 11 characters, 33 bytes
    ({"password": "1234"}, "手机号不能为空; 密码长度需在6-32位之间"),
], ids=["both-missing", "blank-phone", "numeric-phone", "blank-password", "5-bytes", "33-bytes",
        "33-utf8-bytes", "no-phone-short-password"])
def test_register_validation(api, members, body, msg):
    """Validation answers 400 with the collected messages and creates nothing."""
    phone = members.phone()
    body = {k: (phone if v == "P" else v) for k, v in body.items()}
    r = api.post(REGISTER, json=body, headers=fwd(members.address())).json()
    assert r == {"code": 400, "msg": msg}
    assert members.member(phone) is None


@pytest.mark.parametrize("password", ["123456", "a" * 32, "密" * 10 + "ab", " pass word "],
                         ids=["6-bytes", "32-bytes", "32-utf8-bytes", "blanks-kept"])
def test_register_password_bounds_pass(api, members, password):
    """6 and 32 bytes pass, and the password is kept as typed (untrimmed) for the next login."""
    phone = members.phone()
    assert members.register(api, phone, password)["code"] == 0
    assert bcrypt_matches(password, members.member(phone)["PASSWORD"])
    assert members.login(api, phone, password)["code"] == 0


def test_register_creates_member_detail_record_and_session(api, members, rds, iploc_stubs):
    """A registration writes the member, its bare detail row, the address record and a session."""
    phone = members.phone()
    address = members.address()
    iploc_stubs.primary.set(address, {"status": "success", "country": "中国", "city": "深圳"})
    r = members.register(api, "  " + phone + "\u3000", address=address, deviceType="ios")
    assert r["code"] == 0 and r["msg"] == "SUCCESS", r
    assert_session(rds, r["data"], phone)

    m = members.member(phone)
    assert m["LEVEL"] == 1 and m["STATUS"] == 0 and m["DELETED"] == 0
    assert m["PASSWORD"].startswith("$2a$10$") and bcrypt_matches("secret123", m["PASSWORD"])
    assert m["WITHDRAWAL_PWD"].startswith("$2a$10$")
    assert m["CHANNEL_CODE"] is None and m["CHANNEL_NAME"] is None
    assert m["DEVICE_TYPE"] == "ios" and m["LAST_LOGIN_IP"] == address
    assert (m["LAST_LOGIN_COUNTRY"], m["LAST_LOGIN_CITY"]) == ("中国", "深圳")
    assert m["ADD_TIME"] is not None and m["LAST_LOGIN_TIME"] is not None

    with members.db.cursor() as c:
        c.execute("SELECT * FROM MEMBER_INFO_DETAIL WHERE ID=%s", (phone,))
        detail = c.fetchone()
        c.execute("SELECT * FROM IP_REGISTER_RECORD WHERE MEMBER_ID=%s", (phone,))
        records = c.fetchall()
    assert detail["CREATE_DATE"] is not None
    assert all(v is None for k, v in detail.items() if k not in ("ID", "CREATE_DATE"))
    assert len(records) == 1 and records[0]["IP_ADDRESS"] == address
    assert re.fullmatch(r"[0-9a-f]{32}", records[0]["ID"]) and records[0]["REGISTER_TIME"] is not None

    # The bare phone is the same member.
    again = members.register(api, phone)
    assert again == {"code": 7000, "msg": "手机号已注册，请登录"}
    assert members.count("SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE MEMBER_ID=%s", phone) == 1


def test_register_answer_never_carries_secrets(api, members):
    """Neither the password nor its hash nor the PIN hash appears in the answer."""
    phone = members.phone()
    r = api.post(REGISTER, json={"phone": phone, "password": "topsecret9"}, headers=fwd(members.address()))
    m = members.member(phone)
    for secret in ("topsecret9", m["PASSWORD"], m["WITHDRAWAL_PWD"]):
        assert secret not in r.text


@pytest.mark.parametrize("stored, expected", [
    ("135790", "135790"),
    ("", os.environ.get("INITIAL_WITHDRAWAL_PWD")),
    (None, os.environ.get("INITIAL_WITHDRAWAL_PWD")),
], ids=["from-setting", "empty-setting", "missing-setting"])
def test_register_default_pin(api, members, settings, stored, expected):
    """The new member's PIN is the hashed setting, or the deployment's initial PIN when the setting is empty."""
    assert expected, "INITIAL_WITHDRAWAL_PWD must be set for the API tests"
    settings("DEFAULT_WITHDRAWAL_PWD", stored)
    phone = members.phone()
    assert members.register(api, phone)["code"] == 0
    pin_hash = members.member(phone)["WITHDRAWAL_PWD"]
    assert pin_hash.startswith("$2a$10$") and bcrypt_matches(expected, pin_hash)


# --- same-address limit ----------------------------------------------------------------------------------


@pytest.mark.parametrize("days_setting, days, msg", [
    ("15", 15, "err_ip_limit_period_15"),
    (" 7 ", 7, "err_ip_limit_period_7"),
    ("many", 15, "err_ip_limit_period_15"),
    (None, 15, "err_ip_limit_period_15"),
])
def test_ip_limit_with_days(api, members, settings, days_setting, days, msg):
    """A second registration from one address within the window is refused; after it, it passes."""
    settings("IP_REGISTER_LIMIT_ENABLED", "1")
    settings("IP_REGISTER_LIMIT_DAYS", days_setting)
    address = members.address()
    first, second = members.phone(), members.phone()
    assert members.register(api, first, address=address)["code"] == 0

    refused = members.register(api, second, address=address)
    assert refused == {"code": 400, "msg": msg, "data": None}
    assert members.member(second) is None

    with members.db.cursor() as c:  # just inside the window: still refused
        c.execute("UPDATE IP_REGISTER_RECORD SET REGISTER_TIME = NOW() - INTERVAL %s DAY + INTERVAL 1 HOUR "
                  "WHERE IP_ADDRESS=%s", (days, address))
    assert members.register(api, second, address=address)["msg"] == msg
    with members.db.cursor() as c:
        c.execute("UPDATE IP_REGISTER_RECORD SET REGISTER_TIME = NOW() - INTERVAL %s DAY - INTERVAL 1 HOUR "
                  "WHERE IP_ADDRESS=%s", (days, address))
    assert members.register(api, second, address=address)["code"] == 0


def test_ip_limit_permanent_until_record_deleted(api, members, settings):
    """With 0 days a record blocks for as long as it exists, however old."""
    settings("IP_REGISTER_LIMIT_ENABLED", "1")
    settings("IP_REGISTER_LIMIT_DAYS", "0")
    address = members.address()
    first, second = members.phone(), members.phone()
    assert members.register(api, first, address=address)["code"] == 0
    with members.db.cursor() as c:
        c.execute("UPDATE IP_REGISTER_RECORD SET REGISTER_TIME = NOW() - INTERVAL 3000 DAY WHERE IP_ADDRESS=%s",
                  (address,))
    assert members.register(api, second, address=address) == {"code": 400, "msg": "err_ip_limit_permanent",
                                                               "data": None}
    with members.db.cursor() as c:
        c.execute("DELETE FROM IP_REGISTER_RECORD WHERE IP_ADDRESS=%s", (address,))
    assert members.register(api, second, address=address)["code"] == 0


@pytest.mark.parametrize("enabled", ["0", "true", " 1", None])
def test_ip_limit_off_unless_exactly_one(api, members, settings, enabled):
    """Only the text "1" switches the limit on."""
    settings("IP_REGISTER_LIMIT_ENABLED", enabled)
    settings("IP_REGISTER_LIMIT_DAYS", "15")
    address = members.address()
    assert members.register(api, members.phone(), address=address)["code"] == 0
    assert members.register(api, members.phone(), address=address)["code"] == 0
    assert members.count("SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE IP_ADDRESS=%s", address) == 2


@pytest.mark.parametrize("variant", [str.upper, lambda a: a + " ", lambda a: a.upper() + "\t"])
def test_ip_limit_covers_case_and_blank_variants_of_an_address(api, members, settings, variant):
    """Textual variants of one address share its limit; none gets an allowance of its own."""
    settings("IP_REGISTER_LIMIT_ENABLED", "1")
    settings("IP_REGISTER_LIMIT_DAYS", "15")
    n = next(_addresses)
    address = f"2001:db8:{_run:x}::{n:x}a"
    members.addresses.append(address)
    assert members.register(api, members.phone(), address=address)["code"] == 0
    second = members.phone()
    assert members.register(api, second, address=variant(address)) == {"code": 400, "msg": "err_ip_limit_period_15",
                                                                        "data": None}
    assert members.member(second) is None
    assert members.count("SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE IP_ADDRESS=%s", address) == 1


@pytest.mark.parametrize("days", ["15", "0"])
def test_simultaneous_registrations_from_one_address_create_one_account(api, members, settings, days):
    """Ten registrations fired at once from one address (in any letter case) cannot all pass the limit."""
    settings("IP_REGISTER_LIMIT_ENABLED", "1")
    settings("IP_REGISTER_LIMIT_DAYS", days)
    address = f"2001:db8:{_run:x}::{next(_addresses):x}b"
    members.addresses.append(address)
    phones = [members.phone() for _ in range(10)]
    barrier = threading.Barrier(len(phones))
    answers = []
    lock = threading.Lock()

    def one(i, phone):
        barrier.wait()
        variant = address.upper() if i % 2 else address
        r = api.post(REGISTER, json={"phone": phone, "password": "secret123"}, headers=fwd(variant), timeout=60)
        with lock:
            answers.append(r.json())

    threads = [threading.Thread(target=one, args=(i, p)) for i, p in enumerate(phones)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [a for a in answers if a["code"] == 0]
    members.tokens.extend(a["data"]["token"] for a in winners)
    msg = "err_ip_limit_permanent" if days == "0" else "err_ip_limit_period_15"
    assert len(winners) == 1, answers
    assert [a for a in answers if a["code"] != 0] == [{"code": 400, "msg": msg, "data": None}] * 9
    assert members.count("SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE IP_ADDRESS=%s", address) == 1
    assert members.count("SELECT COUNT(*) FROM MEMBER_INFO WHERE ID IN (%s)" % ",".join(["%s"] * 10), *phones) == 1


def test_registrations_outnumbering_the_pool_do_not_starve_it(api, members, settings, spawn_server, db):
    """40 registrations from one address on 32 workers, more than the 20 pooled connections: each holds one
    connection for its lock and its statements, so they finish one account and 39 refusals, none 8000."""
    settings("IP_REGISTER_LIMIT_ENABLED", "1")
    settings("IP_REGISTER_LIMIT_DAYS", "15")
    server = spawn_server({"HTTP_WORKERS": "32"})
    address = f"2001:db8:{_run:x}::{next(_addresses):x}c"
    members.addresses.append(address)
    phones = [members.phone() for _ in range(40)]
    barrier = threading.Barrier(len(phones))
    answers = []
    lock = threading.Lock()

    def one(phone):
        barrier.wait()
        r = api.session.post(server.base_url + REGISTER, json={"phone": phone, "password": "secret123"},
                             headers=fwd(address), timeout=60)
        with lock:
            answers.append(r.json())

    threads = [threading.Thread(target=one, args=(p,)) for p in phones]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [a for a in answers if a["code"] == 0]
    members.tokens.extend(a["data"]["token"] for a in winners)
    assert len(winners) == 1, answers
    assert [a for a in answers if a["code"] != 0] == [{"code": 400, "msg": "err_ip_limit_period_15", "data": None}] * 39
    assert members.count("SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE IP_ADDRESS=%s", address) == 1
    assert members.count("SELECT COUNT(*) FROM MEMBER_INFO WHERE ID IN (%s)" % ",".join(["%s"] * 40), *phones) == 1
    # The address's lock is a row of the lock table, stamped by its holders; no named lock is involved.
    lock_name = "register_ip:" + hashlib.md5(address.lower().encode()).hexdigest()[:2]
    with db.cursor() as c:
        c.execute("SELECT TAKEN_AT FROM ROW_LOCK WHERE NAME=%s", (lock_name,))
        row = c.fetchone()
    assert row is not None and row["TAKEN_AT"] is not None


@pytest.mark.parametrize("suffix", [" ", "   "])
def test_phone_with_trailing_blanks_is_the_registered_phone(api, members, rds, suffix):
    """A registered phone with blanks behind it gets no phone code and no second account."""
    phone = members.phone()
    assert members.register(api, phone)["code"] == 0
    variant = phone + suffix
    taken = {"code": 7000, "msg": "手机号已注册，请登录"}
    assert api.post(REGISTER_CODE, json={"phone": variant}).json() == taken
    assert not rds.exists(PHONE_CODE_PREFIX + variant)
    assert members.register(api, variant) == taken
    assert members.count("SELECT COUNT(*) FROM MEMBER_INFO WHERE ID LIKE %s", phone + "%") == 1


@pytest.mark.parametrize("refusal", ["ip-limit", "phone-taken"])
def test_refused_registration_still_looks_the_address_up(api, members, settings, iploc_stubs, refusal):
    """The location lookup runs before the refusals, so it is cached for the next attempt."""
    address = members.address()
    phone = members.phone()
    if refusal == "ip-limit":
        settings("IP_REGISTER_LIMIT_ENABLED", "1")
        settings("IP_REGISTER_LIMIT_DAYS", "15")
        with members.db.cursor() as c:
            c.execute("INSERT INTO IP_REGISTER_RECORD (ID, IP_ADDRESS, MEMBER_ID, REGISTER_TIME) "
                      "VALUES (%s,%s,'someone',NOW())", (os.urandom(16).hex(), address))
    else:
        members.insert_member(phone, "x")
    assert members.register(api, phone, address=address)["code"] in (400, 7000)
    assert iploc_stubs.primary.count(address) == 1
    assert iploc_stubs.secondary.count(address) == 1
    iploc_stubs.primary.set(address, {"status": "success", "country": "中国", "city": "上海"})
    assert members.register(api, phone, address=address)["code"] in (400, 7000)
    assert iploc_stubs.primary.count(address) == 1  # cached, also this failed lookup
    assert iploc_stubs.secondary.count(address) == 1


# --- channels --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("order_count, deleted, expected", [(None, 0, 1), (5, 0, 6), (2, 1, 3)],
                         ids=["null-counter", "counter", "closed-channel"])
def test_register_through_known_channel(api, members, order_count, deleted, expected):
    """A known channel (closed ones too) is copied into the member and its ORDER_COUNT rises by one."""
    code = members.channel(order_count=order_count, deleted=deleted)
    phone = members.phone()
    assert members.register(api, phone, channelCode=code)["code"] == 0
    m = members.member(phone)
    assert (m["CHANNEL_CODE"], m["CHANNEL_NAME"]) == (code, "渠道A")
    ch = members.channel_row(code)
    assert ch["ORDER_COUNT"] == expected and ch["MEMBER_COUNT"] == 3 and ch["UPDATE_TIME"] is not None


def test_register_with_unknown_channel(api, members):
    """An unknown channel code registers the member without a channel."""
    phone = members.phone()
    assert members.register(api, phone, channelCode="NOSUCH99")["code"] == 0
    m = members.member(phone)
    assert m["CHANNEL_CODE"] is None and m["CHANNEL_NAME"] is None


def test_concurrent_registrations_through_one_channel_all_count(api, members):
    """Simultaneous registrations through one channel each add one to ORDER_COUNT."""
    code = members.channel(order_count=0)
    phones = [members.phone() for _ in range(8)]
    addresses = [members.address() for _ in phones]
    barrier = threading.Barrier(len(phones))
    results = []

    def one(phone, address):
        barrier.wait()
        results.append(api.post(REGISTER, json={"phone": phone, "password": "secret123", "channelCode": code},
                                headers=fwd(address), timeout=60).json()["code"])

    threads = [threading.Thread(target=one, args=pa) for pa in zip(phones, addresses)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [0] * len(phones)
    assert members.channel_row(code)["ORDER_COUNT"] == len(phones)


# --- concurrency -----------------------------------------------------------------------------------------


def test_twenty_simultaneous_registrations_of_one_phone(api, members):
    """Exactly one member and one detail row; every other attempt is told the phone is taken."""
    phone = members.phone()
    addresses = [members.address() for _ in range(20)]
    barrier = threading.Barrier(len(addresses))
    answers = []
    lock = threading.Lock()

    def one(address):
        barrier.wait()
        r = api.post(REGISTER, json={"phone": phone, "password": "secret123"}, headers=fwd(address), timeout=60)
        with lock:
            answers.append(r.json())

    threads = [threading.Thread(target=one, args=(a,)) for a in addresses]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [a for a in answers if a["code"] == 0]
    assert len(winners) == 1, answers
    members.tokens.append(winners[0]["data"]["token"])
    others = [a for a in answers if a["code"] != 0]
    assert others == [{"code": 7000, "msg": "手机号已注册，请登录"}] * 19
    assert members.count("SELECT COUNT(*) FROM MEMBER_INFO WHERE ID=%s", phone) == 1
    assert members.count("SELECT COUNT(*) FROM MEMBER_INFO_DETAIL WHERE ID=%s", phone) == 1
    assert members.count("SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE MEMBER_ID=%s", phone) == 1


# --- login -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("body, answer", [
    ({}, {"code": 400, "msg": "手机号不能为空; 密码不能为空"}),
    ({"phone": "13900000000"}, {"code": 400, "msg": "密码不能为空"}),
    ({"phone": " ", "password": "x"}, {"code": 400, "msg": "手机号不能为空"}),
    ({"phone": "P", "password": "x"}, {"code": 7000, "msg": "用户未注册"}),  # no length check at login
])
def test_login_validation_and_unknown_member(api, members, body, answer):
    """Login validates presence only, then needs a member."""
    phone = members.phone()
    body = {k: (phone if v == "P" else v) for k, v in body.items()}
    assert api.post(LOGIN, json=body, headers=fwd(members.address())).json() == answer


def test_login_success_updates_device_and_keeps_earlier_sessions(api, members, rds, iploc_stubs):
    """A login records device, address, location and time and adds a session; earlier ones stay."""
    phone = members.phone()
    assert members.register(api, phone)["code"] == 0
    first = members.login(api, phone)
    address = members.address()
    iploc_stubs.primary.set(address, {"status": "success", "country": "中国", "city": "杭州"})
    second = members.login(api, " " + phone + " ", address=address, deviceType="android")
    assert first["code"] == 0 and second["code"] == 0
    assert_session(rds, second["data"], phone)
    assert rds.exists(SESSION_PREFIX + first["data"]["token"])
    m = members.member(phone)
    assert (m["DEVICE_TYPE"], m["LAST_LOGIN_IP"]) == ("android", address)
    assert (m["LAST_LOGIN_COUNTRY"], m["LAST_LOGIN_CITY"]) == ("中国", "杭州")


def test_device_type_longer_than_its_column_is_refused_before_anything_is_written(api, members, rds):
    """One over-long device type would fail the whole device record and hide the login's address and time."""
    phone = members.phone()
    too_long = "设" * 256
    assert members.register(api, phone, deviceType=too_long) == {"code": 7000, "msg": "参数过长"}
    assert members.member(phone) is None
    assert members.register(api, phone, deviceType="d" * 255)["code"] == 0
    sessions = len(rds.keys(SESSION_PREFIX + "*"))
    address = members.address()
    assert members.login(api, phone, address=address, deviceType=too_long) == {"code": 7000, "msg": "参数过长"}
    assert len(rds.keys(SESSION_PREFIX + "*")) == sessions
    assert members.login(api, phone, address=address, deviceType="设" * 255)["code"] == 0
    m = members.member(phone)
    assert (m["DEVICE_TYPE"], m["LAST_LOGIN_IP"]) == ("设" * 255, address)


def test_login_in_other_letter_case_gets_the_session_of_the_stored_id(api, members, rds):
    """IDs compare without regard to case; the session must still name the member's own ID."""
    phone = "Ab" + members.phone()
    members.phones.append(phone)
    assert members.register(api, phone)["code"] == 0
    assert members.register(api, phone.upper()) == {"code": 7000, "msg": "手机号已注册，请登录"}
    out = members.login(api, " " + phone.upper())
    assert out["code"] == 0
    assert_session(rds, out["data"], phone)


def test_login_wrong_password(api, members):
    """A wrong password is refused and the stored hash is left alone."""
    phone = members.phone()
    members.register(api, phone)
    stored = members.member(phone)["PASSWORD"]
    assert members.login(api, phone, "secret124") == {"code": 7000, "msg": "密码错误"}
    assert members.member(phone)["PASSWORD"] == stored


@pytest.mark.parametrize("form", ["md5", "plain"])
@pytest.mark.parametrize("status, deleted, answer", [
    (0, 0, None),
    (1, 0, {"code": 7000, "msg": "您的账户已注销"}),
    (0, 1, {"code": 7000, "msg": "您的账户已注销"}),
], ids=["active", "cancelled", "deleted"])
def test_login_upgrades_older_password_before_status_check(api, members, form, status, deleted, answer):
    """An older stored password that matches is replaced by bcrypt, also when the account is closed."""
    phone = members.phone()
    password = "legacy-pw1"
    stored = hashlib.md5(password.encode()).hexdigest() if form == "md5" else password
    members.insert_member(phone, stored, status, deleted)
    r = members.login(api, phone, password)
    if answer is None:
        assert r["code"] == 0
    else:
        assert r == answer
    upgraded = members.member(phone)["PASSWORD"]
    assert upgraded.startswith("$2a$10$") and bcrypt_matches(password, upgraded)
    if answer is None:  # the next login verifies with bcrypt
        assert members.login(api, phone, password)["code"] == 0
        assert members.member(phone)["PASSWORD"] == upgraded


@pytest.mark.parametrize("stored, given", [
    (lambda pw: hashlib.md5(pw.encode()).hexdigest().upper(), "legacy-pw1"),
    (lambda pw: "", ""),
    (lambda pw: None, "legacy-pw1"),
], ids=["upper-case-md5", "empty-stored", "null-stored"])
def test_login_older_forms_that_do_not_match(api, members, stored, given):
    """Only a lower-case digest matches, and an empty or missing password matches nothing."""
    phone = members.phone()
    members.insert_member(phone, stored("legacy-pw1"))
    assert members.login(api, phone, given or " x") == {"code": 7000, "msg": "密码错误"}


# --- logout ----------------------------------------------------------------------------------------------


def test_logout_ends_the_session_of_header_or_cookie(api, members, rds):
    """Logout removes the session named by the token header, or by the cookie when no header came."""
    phone = members.phone()
    members.register(api, phone)
    by_header = members.login(api, phone)["data"]["token"]
    by_cookie = members.login(api, phone)["data"]["token"]

    assert api.post(LOGOUT, token=by_header).json() == {"code": 0, "msg": "SUCCESS"}
    assert not rds.exists(SESSION_PREFIX + by_header)
    assert api.post(LOGOUT, token=by_header).json()["code"] == 401

    assert api.post(LOGOUT, cookies={"token": by_cookie}).json() == {"code": 0, "msg": "SUCCESS"}
    assert not rds.exists(SESSION_PREFIX + by_cookie)
    assert api.post(LOGOUT, cookies={"token": by_cookie}).json()["code"] == 401


# --- phone codes -----------------------------------------------------------------------------------------


def test_phone_codes(api, members, rds):
    """Both endpoints store a six-digit code for 900 s; registration refuses a registered phone."""
    fresh, registered = members.phone(), members.phone()
    members.register(api, registered)

    r = api.post(LOGIN_CODE, json={"phone": fresh}).json()
    assert r["code"] == 0 and re.fullmatch(r"\d{6}", r["data"])
    assert json.loads(rds.get(PHONE_CODE_PREFIX + fresh)) == {"phoneCode": r["data"]}
    assert 0 < rds.ttl(PHONE_CODE_PREFIX + fresh) <= 900

    rds.delete(PHONE_SENT_PREFIX + fresh)  # the minute between two codes has passed
    r = api.post(REGISTER_CODE, json={"phone": fresh}).json()
    assert r["code"] == 0 and json.loads(rds.get(PHONE_CODE_PREFIX + fresh)) == {"phoneCode": r["data"]}

    assert api.post(REGISTER_CODE, json={"phone": registered}).json() == {"code": 7000, "msg": "手机号已注册，请登录"}
    assert api.post(LOGIN_CODE, json={"phone": registered}).json()["code"] == 0
    assert api.post(LOGIN_CODE, json={}).json() == {"code": 7000, "msg": "请输入手机号码"}
    assert api.post(LOGIN_CODE, json={"phone": ""}).json() == {"code": 7000, "msg": "请输入手机号码"}


@pytest.mark.parametrize("path", [REGISTER_CODE, LOGIN_CODE])
def test_phone_code_for_a_phone_no_member_can_have_is_refused(api, rds, path):
    """These public endpoints must not let anyone store megabyte Redis keys; a member ID has 64 characters."""
    too_long = "1" * 65 + "x" * 1_000_000
    assert api.post(path, json={"phone": too_long}).json() == {"code": 7000, "msg": "参数过长"}
    assert not rds.exists(PHONE_CODE_PREFIX + too_long)
    longest = "号" * 64
    try:
        r = api.post(path, json={"phone": longest}).json()
        assert r["code"] == 0 and json.loads(rds.get(PHONE_CODE_PREFIX + longest)) == {"phoneCode": r["data"]}
    finally:
        rds.delete(PHONE_CODE_PREFIX + longest, PHONE_SENT_PREFIX + longest)


# --- client address and geolocation ------------------------------------------------------------------------


def test_address_without_forwarding_header_is_the_connection(api, members):
    """Without a forwarding header the recorded address is the peer's address with its port."""
    phone = members.phone()
    r = api.post(REGISTER, json={"phone": phone, "password": "secret123"}).json()
    members.tokens.append(r["data"]["token"])
    address = members.member(phone)["LAST_LOGIN_IP"]
    assert re.fullmatch(r"127\.0\.0\.1:\d+", address), address
    members.addresses.append(address)


@pytest.mark.parametrize("headers, expected", [
    ({"X-Forwarded-For": "unknown", "Proxy-Client-IP": "A"}, "A"),
    ({"WL-Proxy-Client-IP": "A , 10.9.9.9"}, "A"),
    ({"X-Real-IP": "10.9.9.8", "HTTP_X_FORWARDED_FOR": "A"}, "A"),  # X-Real-IP is not one of these headers
])
def test_forwarding_header_table(api, members, headers, expected):
    """The headers are tried in their fixed order; "unknown" is skipped and a list gives its first entry."""
    address = members.address()
    headers = {k: v.replace("A", address) for k, v in headers.items()}
    phone = members.phone()
    r = api.post(REGISTER, json={"phone": phone, "password": "secret123"}, headers=headers).json()
    members.tokens.append(r["data"]["token"])
    assert members.member(phone)["LAST_LOGIN_IP"] == expected.replace("A", address)


def test_forwarding_headers_ignored_from_untrusted_peer(spawn_server, members, settings):
    """From a peer that is no trusted proxy the header is ignored, so it cannot dodge the address limit."""
    server = spawn_server({"TRUSTED_PROXIES": "192.0.2.1"})
    settings("IP_REGISTER_LIMIT_ENABLED", "1")
    settings("IP_REGISTER_LIMIT_DAYS", "15")
    first, second = members.phone(), members.phone()
    # One keep-alive connection: both requests come from the same address and port.
    conn = http.client.HTTPConnection(urllib.parse.urlsplit(server.base_url).netloc, timeout=30)
    try:
        answers = []
        for phone in (first, second):
            conn.request("POST", REGISTER, body=json.dumps({"phone": phone, "password": "secret123"}),
                         headers={"Content-Type": "application/json", **fwd(members.address())})
            answers.append(json.loads(conn.getresponse().read()))
    finally:
        conn.close()
    assert answers[0]["code"] == 0, answers
    members.tokens.append(answers[0]["data"]["token"])
    recorded = members.member(first)["LAST_LOGIN_IP"]
    members.addresses.append(recorded)
    assert re.fullmatch(r"127\.0\.0\.1:\d+", recorded), recorded
    assert answers[1] == {"code": 400, "msg": "err_ip_limit_period_15", "data": None}
    assert members.member(second) is None


def test_location_primary_success_and_cache(api, members, iploc_stubs):
    """The first service's names are stored; the second service is not asked; a repeat asks nobody."""
    address = members.address()
    iploc_stubs.primary.set(address, {"status": "success", "country": "中国", "city": None})
    phone = members.phone()
    assert members.register(api, phone, address=address)["code"] == 0
    m = members.member(phone)
    assert (m["LAST_LOGIN_COUNTRY"], m["LAST_LOGIN_CITY"]) == ("中国", None)
    assert iploc_stubs.primary.count(address) == 1 and iploc_stubs.secondary.count(address) == 0
    req = iploc_stubs.primary.received(address)[0]
    assert req["method"] == "GET"
    assert req["path"] == f"/json/{address}?lang=zh-CN&fields=status,country,city"

    iploc_stubs.primary.set(address, {"status": "success", "country": "日本", "city": "东京"})
    assert members.login(api, phone, address=address)["code"] == 0
    assert iploc_stubs.primary.count(address) == 1
    assert members.member(phone)["LAST_LOGIN_COUNTRY"] == "中国"


def test_location_falls_back_to_second_service(api, members, iploc_stubs):
    """A first-service failure asks the second, whose country is used and whose null city stays NULL."""
    address = members.address()
    iploc_stubs.primary.set(address, {"status": "fail"})
    iploc_stubs.secondary.set(address, {"code": 0, "data": {"country": "美国", "city": None}})
    phone = members.phone()
    assert members.register(api, phone, address=address)["code"] == 0
    m = members.member(phone)
    assert (m["LAST_LOGIN_COUNTRY"], m["LAST_LOGIN_CITY"]) == ("美国", None)
    sent = iploc_stubs.secondary.received(address)
    assert len(sent) == 1 and sent[0]["method"] == "POST"
    assert urllib.parse.parse_qs(sent[0]["body"]) == {"accessKey": ["test-key"], "ip": [address]}


def test_location_failure_is_cached(api, members, iploc_stubs):
    """Both services failing stores NULL names, and the remembered failure is not asked again."""
    address = members.address()
    iploc_stubs.primary.set(address, "not json")
    iploc_stubs.secondary.set(address, {"code": 5})
    phone = members.phone()
    assert members.register(api, phone, address=address)["code"] == 0
    m = members.member(phone)
    assert m["LAST_LOGIN_COUNTRY"] is None and m["LAST_LOGIN_CITY"] is None
    iploc_stubs.primary.set(address, {"status": "success", "country": "中国", "city": "上海"})
    assert members.login(api, phone, address=address)["code"] == 0
    assert iploc_stubs.primary.count(address) == 1 and iploc_stubs.secondary.count(address) == 1
    assert members.member(phone)["LAST_LOGIN_COUNTRY"] is None


def test_location_address_is_percent_encoded(api, members, iploc_stubs):
    """Characters that may not stand in a path segment are percent-encoded; a colon is not."""
    base = members.address()
    address = f"{base}:80/x y"
    members.addresses.append(address)
    phone = members.phone()
    assert members.register(api, phone, address=address)["code"] == 0
    sent = iploc_stubs.primary.received(address)
    assert len(sent) == 1
    assert sent[0]["path"].startswith(f"/json/{base}:80%2Fx%20y?")
    assert members.member(phone)["LAST_LOGIN_IP"] == address


def test_slow_first_service_falls_back_after_its_time_out(api, members, iploc_stubs):
    """A first service that does not answer within its 5 s time-out gives way to the second."""
    address = members.address()
    iploc_stubs.primary.set(address, {"status": "success", "country": "迟到", "city": "迟到"}, delay=6.5)
    iploc_stubs.secondary.set(address, {"code": 0, "data": {"country": "新加坡", "city": "新加坡"}})
    phone = members.phone()
    assert members.register(api, phone, address=address)["code"] == 0
    m = members.member(phone)
    assert (m["LAST_LOGIN_COUNTRY"], m["LAST_LOGIN_CITY"]) == ("新加坡", "新加坡")
    assert iploc_stubs.primary.count(address) == 1 and iploc_stubs.secondary.count(address) == 1
