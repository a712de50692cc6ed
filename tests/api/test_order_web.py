"""Loan application, the member's orders, withdrawal and contracts against the real server, MariaDB and Redis."""

import ctypes
import ctypes.util
import datetime
import json
import secrets
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import db_connect

APPLY = "/vemo/web/order/add"
LIST = "/vemo/web/order/list"
DETAIL = "/vemo/web/order/detail"
WITHDRAW = "/vemo/web/order/withdrawal"
CONTRACT = "/vemo/web/order/contract/info"
SIGN = "/vemo/web/order/contract/sign"
ADMIN_CONTRACT = "/vemo/admin/order/contract/info"

ABNORMAL = "账户异常，请联系客服！"
INCOMPLETE = "请先完善资料！"
LIVE_ORDER = "您还有订单未处理完，不能重复申请！"
BAD_AMOUNT = "借款金额不正确"
BAD_TERM = "借款期限超出范围"
BAD_REQUEST = "参数格式错误"
TOO_LONG = "参数过长"
CANNOT_WITHDRAW = "账户暂时不能提现"
WRONG_PIN = "提现密码错误"

DEFAULT_PIN = "135790"

_libcrypt = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_crypt_lock = threading.Lock()
_SALT = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def bcrypt(plain, setting=None):
    """bcrypt of plain with a fresh salt, or checked against an existing hash given as setting."""
    setting = setting or "$2a$10$" + "".join(secrets.choice(_SALT) for _ in range(22))
    with _crypt_lock:
        out = _libcrypt.crypt(plain.encode(), setting.encode())
    return out.decode() if out else None


def call(api, path, token, body=None, raw=None):
    r = api.post(path, json=body, raw=raw, token=token)
    assert r.status_code == 200, r.text
    return r.json()


def query(db, sql, *args):
    with db.cursor() as c:
        c.execute(sql, args)
        return c.fetchall()


def one(db, sql, *args):
    rows = query(db, sql, *args)
    return rows[0] if rows else None


def orders_of(db, phone):
    return query(db, "SELECT * FROM ORDER_INFO WHERE PHONE=%s ORDER BY CREATE_DATE", phone)


def plan_of(db, order_id):
    return query(db, "SELECT * FROM ORDER_REPAY_PLAN WHERE ORDER_ID=%s ORDER BY PERIOD_NO", order_id)


def member_row(db, phone):
    return one(db, "SELECT * FROM MEMBER_INFO WHERE ID=%s", phone)


def words(db, code):
    return one(db, "SELECT TIPS_NAME, LOAN_ORDER_CONTENT FROM CONFIG_ORDER_WORDS WHERE TIPS_ID=%s", code)


def meet_at_member_lock(phone, request, n=10, meanwhile=None):
    """Fires n requests at once while a transaction of the test holds the member row, and lets it go once n
    statements of the service wait for that lock (or the requests have answered): every request then reaches
    its money step at the same moment. meanwhile(cursor), when given, changes the member row in the holding
    transaction before it commits, as a concurrent back-office change would."""
    holder = db_connect()
    holder.autocommit(False)
    try:
        with holder.cursor() as c:
            c.execute("SELECT ID FROM MEMBER_INFO WHERE ID=%s FOR UPDATE", (phone,))
        with ThreadPoolExecutor(n) as pool, db_connect() as watcher:
            futures = [pool.submit(request) for _ in range(n)]
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not all(f.done() for f in futures):
                with watcher.cursor() as c:
                    c.execute("SELECT COUNT(*) AS n FROM information_schema.INNODB_TRX WHERE trx_state='LOCK WAIT'")
                    if c.fetchone()["n"] >= n:
                        break
                # Polling for the waits, not waiting for time to pass; the server refreshes its view of the
                # transactions only when it was not read for 0.1 s.
                time.sleep(0.15)
            if meanwhile:
                with holder.cursor() as c:
                    meanwhile(c)
            holder.commit()
            return [f.result() for f in futures]
    finally:
        holder.close()


# --- settings fixtures: each restores what it changed -------------------------------------------


@pytest.fixture
def fee_rates(db, loan_settings_kept):
    """fee_rates(text) sets CONFIG_LOAN.FEE_RATES for the test."""
    return lambda text: query(db, "UPDATE CONFIG_LOAN SET FEE_RATES=%s WHERE L_ID='1'", text)


@pytest.fixture
def day_band(db, loan_settings_kept):
    """A day-loan band 777000-777999 with fees 50 (7 days) and 90 (14 days)."""
    query(db, "INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) VALUES (777000, 777999, 50, 90)")


@pytest.fixture
def channel(db):
    code = "A" + secrets.token_hex(4).upper()[:7]
    query(db, "INSERT INTO CONFIG_CHANNEL (CHANNEL_CODE, CHANNEL_NAME, ORDER_COUNT, DELETED) VALUES (%s,'推广一',5,0)",
          code)
    yield code
    query(db, "DELETE FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=%s", code)


def order_count(db, code):
    return one(db, "SELECT ORDER_COUNT FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=%s", code)["ORDER_COUNT"]


@pytest.fixture
def default_pin(db):
    before = one(db, "SELECT C_VALUE FROM CONFIG_SYSTEM WHERE C_KEY='DEFAULT_WITHDRAWAL_PWD'")
    query(db, "INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE) VALUES ('DEFAULT_WITHDRAWAL_PWD', %s) "
              "ON DUPLICATE KEY UPDATE C_VALUE=VALUES(C_VALUE)", DEFAULT_PIN)
    yield DEFAULT_PIN
    if before is None:
        query(db, "DELETE FROM CONFIG_SYSTEM WHERE C_KEY='DEFAULT_WITHDRAWAL_PWD'")
    else:
        query(db, "UPDATE CONFIG_SYSTEM SET C_VALUE=%s WHERE C_KEY='DEFAULT_WITHDRAWAL_PWD'", before["C_VALUE"])


@pytest.fixture
def without_words_6(db):
    saved = one(db, "SELECT * FROM CONFIG_ORDER_WORDS WHERE TIPS_ID='6'")
    query(db, "DELETE FROM CONFIG_ORDER_WORDS WHERE TIPS_ID='6'")
    yield
    if saved:
        query(db, f"INSERT INTO CONFIG_ORDER_WORDS ({', '.join(saved)}) VALUES ({', '.join(['%s'] * len(saved))})",
              *saved.values())


# --- loan application ----------------------------------------------------------------------------


@pytest.mark.parametrize("member, live_order, msg", [
    (None, False, ABNORMAL),
    ({"STATUS": 1, "ID_INFO": 0}, True, ABNORMAL),
    ({"STATUS": 2}, False, ABNORMAL),
    ({"DELETED": 1, "BASIC_INFO": 0}, True, ABNORMAL),
    ({"ID_INFO": 0}, True, INCOMPLETE),
    ({"BASIC_INFO": None}, True, INCOMPLETE),
    ({"BANK_INFO": 0}, False, INCOMPLETE),
    ({}, True, LIVE_ORDER),
])
def test_application_refusals_in_their_order(api, db, web_members, member, live_order, msg):
    """Account state, then the profile stages, then a live order refuse, ahead of any check of the request."""
    if member is None:
        phone, token = "17100000000", web_members.session("17100000000")
    else:
        phone, token = web_members.add(**member)
    if live_order:
        web_members.order(phone, STATUS="9")
    before = len(orders_of(db, phone))
    assert call(api, APPLY, token, {"sumLoan": "not a number"}) == {"code": 7000, "msg": msg}
    assert len(orders_of(db, phone)) == before


def test_null_flags_and_deleted_orders_do_not_stop_an_application(api, db, web_members, fee_rates):
    """A NULL status or deleted flag counts as 0, and a deleted earlier order is not a live one."""
    fee_rates('{"6": 0.6}')
    phone, token = web_members.add(STATUS=None, DELETED=None)
    web_members.order(phone, DELETED=1)
    assert call(api, APPLY, token, {"sumLoan": "5000", "loanDeadline": "6"})["code"] == 0
    assert len(orders_of(db, phone)) == 2


def test_month_loan_is_priced_stored_with_its_plan_and_counted_for_the_channel(api, db, web_members, fee_rates,
                                                                                 channel):
    """The worked example: 5000 over 6 months at 0.6 % gives 5030.00, instalments of 838.33 and a stored plan."""
    fee_rates('{"3": "1.5", "6": 0.6}')
    phone, token = web_members.add(NAME="钱七", CHANNEL_CODE=channel)
    query(db, "UPDATE MEMBER_INFO_DETAIL SET BANK_NAME='招商银行', BANK_CARD='6225880011112222' WHERE ID=%s", phone)
    answer = call(api, APPLY, token, {"sumLoan": "5000", "loanDeadline": "6", "loanPurpose": "装修"})
    assert answer["code"] == 0 and answer["msg"] == "SUCCESS"
    assert list(answer["data"]) == ["orderId"]
    order_id = answer["data"]["orderId"]
    assert len(order_id) == 14 and order_id.isdigit()

    o = one(db, "SELECT * FROM ORDER_INFO WHERE ORDER_ID=%s", order_id)
    w = words(db, "1")
    expected = {"PHONE": phone, "NAME": "钱七", "LOAN_DEADLINE": "6", "DEADLINE_TYPE": 1, "LOAN_DEADLINE_DAY": None,
                "LOAN_PURPOSE": "装修", "LOAN_RATE": "0.6", "SUM_LOAN": "5000", "SUM_LOAN_INIT": "5000",
                "REPAYMENT_AMOUNT": "5030.00", "MONTHLY_PAYMENTS": "838.33", "STATUS": "1",
                "STATUS_NAME": w["TIPS_NAME"], "STATUS_CONTENT": w["LOAN_ORDER_CONTENT"], "EVER_APPROVED": None,
                "DELETED": 0, "DRAW_CODE": "318062", "BANK_NAME": "招商银行", "BANK_CARD": "6225880011112222",
                "BANK_CARD_INIT": "6225880011112222", "BANK_CARD_UPDATE": 0, "SUM_LOAN_UPDATE": 0,
                "CHANNEL_CODE": channel, "CHANNEL_NAME": "推广一", "WITHDRAWAL_DATE": None}
    assert {k: o[k] for k in expected} == expected
    assert o["WALLET"] == 0
    created = o["CREATE_DATE"]
    assert abs((datetime.datetime.now() - created).total_seconds()) < 60
    assert o["REPAYMENT_DATE"] == created + datetime.timedelta(days=180)
    assert o["MONTH_PAY_DAY"] == str((created + datetime.timedelta(days=30)).day)
    assert order_count(db, channel) == 6

    plan = plan_of(db, order_id)
    assert [str(p["AMOUNT"]) for p in plan] == ["838.33"] * 5 + ["838.35"]
    assert [p["DUE_DATE"] for p in plan] == [created + datetime.timedelta(days=30 * i) for i in range(1, 7)]
    assert {(p["PHONE"], p["DEADLINE_TYPE"], p["STATUS"], p["CREATE_TIME"]) for p in plan} == {(phone, 1, 0, created)}


@pytest.mark.parametrize("days, total", [(None, "777150.00"), (14, "777190.00"), (30, "777150.00")])
def test_day_loan_is_priced_from_its_band(api, db, web_members, day_band, days, total):
    """A day loan pays the 14-day fee for exactly 14 days and the 7-day fee otherwise; no days means 7."""
    phone, token = web_members.add()
    body = {"sumLoan": "777100", "deadlineType": 2}
    if days is not None:
        body["loanDeadlineDay"] = days
    assert call(api, APPLY, token, body)["code"] == 0
    [o] = orders_of(db, phone)
    assert (o["REPAYMENT_AMOUNT"], o["MONTHLY_PAYMENTS"], o["LOAN_RATE"]) == (total, total, "0")
    assert (o["LOAN_DEADLINE"], o["LOAN_DEADLINE_DAY"]) == (None, days)
    assert o["REPAYMENT_DATE"] == o["CREATE_DATE"] + datetime.timedelta(days=days or 7)
    assert o["MONTH_PAY_DAY"] == str(o["REPAYMENT_DATE"].day)
    [p] = plan_of(db, o["ORDER_ID"])
    assert (str(p["AMOUNT"]), p["DEADLINE_TYPE"], p["DUE_DATE"]) == (total, 2, o["REPAYMENT_DATE"])


@pytest.mark.parametrize("term, months", [("12个月", 12), (None, 1)])
def test_month_loan_without_rate_keeps_the_initial_rate(api, db, web_members, fee_rates, term, months):
    """A term without a configured rate stores LOAN_RATE 0.6, no repayment amounts and a plan of zeros."""
    fee_rates('{"12": 1.2}')
    phone, token = web_members.add()
    body = {"sumLoan": "3000"}
    if term is not None:
        body["loanDeadline"] = term
    assert call(api, APPLY, token, body)["code"] == 0
    [o] = orders_of(db, phone)
    assert (o["LOAN_RATE"], o["REPAYMENT_AMOUNT"], o["MONTHLY_PAYMENTS"], o["LOAN_DEADLINE"]) == \
        ("0.6", None, None, term)
    assert o["REPAYMENT_DATE"] == o["CREATE_DATE"] + datetime.timedelta(days=30 * months)
    assert [str(p["AMOUNT"]) for p in plan_of(db, o["ORDER_ID"])] == ["0.00"] * months


def test_principal_decimals_set_the_scale_and_no_channel_is_attributed(api, db, web_members, fee_rates):
    """1000.125 keeps three decimals in the total, two in the instalment; a member without channel adds none."""
    fee_rates('{"1": "0"}')
    phone, token = web_members.add()
    assert call(api, APPLY, token, {"sumLoan": "1000.125", "loanDeadline": "1"})["code"] == 0
    [o] = orders_of(db, phone)
    assert (o["REPAYMENT_AMOUNT"], o["MONTHLY_PAYMENTS"], o["LOAN_RATE"]) == ("1000.125", "1000.13", "0")
    assert (o["CHANNEL_CODE"], o["CHANNEL_NAME"]) == (None, None)


@pytest.mark.parametrize("body, msg", [
    ({}, BAD_AMOUNT),
    ({"sumLoan": "1e309"}, BAD_AMOUNT),
    ({"sumLoan": "1e13"}, BAD_AMOUNT),
    ({"sumLoan": "NaN"}, BAD_AMOUNT),
    ({"sumLoan": "  "}, BAD_AMOUNT),
    ({"sumLoan": "5000 yuan"}, BAD_AMOUNT),
    ({"sumLoan": "1/3"}, BAD_AMOUNT),
    ({"sumLoan": "3/0"}, BAD_AMOUNT),
    ({"sumLoan": "-3/4"}, BAD_AMOUNT),
    ({"sumLoan": "1e-11"}, BAD_AMOUNT),
    ({"sumLoan": "-0"}, BAD_AMOUNT),
    ({"sumLoan": "-5000"}, BAD_AMOUNT),
    ({"sumLoan": "0"}, BAD_AMOUNT),
    ({"sumLoan": "0.00"}, BAD_AMOUNT),
    ({"sumLoan": "0e5"}, BAD_AMOUNT),
    ({"sumLoan": "0x10"}, BAD_AMOUNT),
    ({"sumLoan": "10000000000000"}, BAD_AMOUNT),
    ({"sumLoan": "1.12345678901"}, BAD_AMOUNT),
    ({"sumLoan": "9" * 10000}, BAD_AMOUNT),
    ({"sumLoan": "0" * 61 + "5000"}, BAD_AMOUNT),
    ({"sumLoan": 5000}, BAD_REQUEST),
    ({"sumLoan": "5000", "deadlineType": "2"}, BAD_REQUEST),
    ({"sumLoan": "5000", "deadlineType": 2.5}, BAD_REQUEST),
    ({"sumLoan": "5000", "deadlineType": 2 ** 40}, BAD_REQUEST),
    ({"sumLoan": "5000", "deadlineType": 10 ** 30}, BAD_REQUEST),
    ({"sumLoan": "5000", "loanDeadlineDay": "7"}, BAD_REQUEST),
    ({"sumLoan": "5000", "loanPurpose": ["x"]}, BAD_REQUEST),
    ({"sumLoan": "5000", "deadlineType": 2, "loanDeadlineDay": -1}, BAD_TERM),
    ({"sumLoan": "5000", "deadlineType": 2, "loanDeadlineDay": 10 ** 6}, BAD_TERM),
    ({"sumLoan": "5000", "loanDeadlineDay": 2 ** 40}, BAD_TERM),
    ({"sumLoan": "5000", "loanDeadline": "6", "loanDeadlineDay": -3}, BAD_TERM),
    ({"sumLoan": "5000", "loanDeadline": "361"}, BAD_TERM),
    ({"sumLoan": "5000", "loanDeadline": "9" * 10000}, TOO_LONG),
    ({"sumLoan": "5000", "loanDeadline": "个" * 65}, TOO_LONG),
    ({"sumLoan": "5000", "loanPurpose": "用" * 513}, TOO_LONG),
])
def test_bad_application_input_is_refused_and_nothing_stored(api, db, web_members, channel, body, msg):
    """Malformed, huge, negative or wrongly typed values are refused before any order or count is written."""
    phone, token = web_members.add(CHANNEL_CODE=channel)
    assert call(api, APPLY, token, body) == {"code": 7000, "msg": msg}
    assert orders_of(db, phone) == ()
    assert order_count(db, channel) == 5


def test_a_body_that_is_not_json_has_no_principal(api, db, web_members):
    """An undecodable body reads as no fields, so the missing principal is refused."""
    phone, token = web_members.add()
    assert call(api, APPLY, token, raw="{not json") == {"code": 7000, "msg": BAD_AMOUNT}
    assert orders_of(db, phone) == ()


@pytest.mark.parametrize("sent, stored, total", [
    (" 5000 ", "5000", "5075.00"),
    ("\t2000\n", "2000", "2030.00"),
    ("1e3", "1e3", "1015.00"),
    ("+1000", "+1000", "1015.00"),
    ("12.", "12.", "12.18"),
    (".5", ".5", "0.51"),
    ("3/4", "3/4", "0.76"),
    ("1.5E2", "1.5E2", "152.250"),
    ("9999999999999.99", "9999999999999.99", "10149999999999.99"),
    ("1e-10", "1e-10", "0.00"),
])
def test_principals_the_exact_reader_takes_are_accepted(api, db, web_members, fee_rates, sent, stored, total):
    """Any amount parseDec reads, once trimmed, above zero and fitting the columns, is priced exactly; the
    order keeps the trimmed text."""
    fee_rates('{"3": 1.5}')
    phone, token = web_members.add()
    assert call(api, APPLY, token, {"sumLoan": sent, "loanDeadline": "3"})["code"] == 0
    [o] = orders_of(db, phone)
    assert (o["SUM_LOAN"], o["SUM_LOAN_INIT"], o["REPAYMENT_AMOUNT"]) == (stored, stored, total)


@pytest.mark.parametrize("amount", ["0.01", "9999999999999.9999999999", "0005000", "0" * 60 + "5000"])
def test_principals_at_the_bounds_are_accepted(api, db, web_members, amount):
    """The smallest amount, thirteen digits with ten decimals and leading zeros all pass unchanged."""
    phone, token = web_members.add()
    assert call(api, APPLY, token, {"sumLoan": amount, "loanDeadline": "3"})["code"] == 0
    assert orders_of(db, phone)[0]["SUM_LOAN"] == amount


def test_simultaneous_applications_store_one_order_and_one_plan(api, db, web_members, fee_rates, channel):
    """Ten applications of one member at once: one order, one plan of six instalments, nine refusals."""
    fee_rates('{"6": 0.6}')
    phone, token = web_members.add(CHANNEL_CODE=channel)
    answers = meet_at_member_lock(phone, lambda: call(api, APPLY, token, {"sumLoan": "5000", "loanDeadline": "6"}))
    assert sorted(a["code"] for a in answers) == [0] + [7000] * 9
    assert {a["msg"] for a in answers if a["code"]} == {LIVE_ORDER}
    [o] = orders_of(db, phone)
    assert len(plan_of(db, o["ORDER_ID"])) == 6
    assert order_count(db, channel) == 6


# --- order list and detail ----------------------------------------------------------------------


def test_order_list_and_detail_show_only_own_orders(api, db, web_members):
    """The list holds the member's live orders with the member's money; other members' orders stay unseen."""
    phone, token = web_members.add(NAME="孙八", BALANCE="12.50", DEVICE_TYPE="ios", LAST_LOGIN_IP="1.2.3.4")
    live = web_members.order(phone, NAME="旧名", SUM_LOAN="100", WALLET="0.00")
    deleted = web_members.order(phone, DELETED=1)
    other_phone, other_token = web_members.add()
    other = web_members.order(other_phone)

    r = api.post(LIST, token=token)
    answer = r.json()
    assert answer["code"] == 0 and list(answer["data"]) == ["items"]
    [item] = answer["data"]["items"]
    assert (item["orderId"], item["phone"], item["name"], item["sumLoan"]) == (live, phone, "孙八", "100")
    assert (item["deviceType"], item["lastLoginIp"], item["lastLoginCountry"], item["lastLoginCity"]) == \
        (None, None, None, None)
    assert '"wallet":0.00,' in r.text and '"balance":12.50,' in r.text

    assert call(api, DETAIL, token, {"orderId": deleted})["data"]["orderId"] == deleted
    for order_id in (other, "00000000000000", "", "9" * 10000, "1e309"):
        assert call(api, DETAIL, token, {"orderId": order_id}) == {"code": 0, "msg": "SUCCESS", "data": None}
    assert call(api, DETAIL, token) == {"code": 0, "msg": "SUCCESS", "data": None}
    assert call(api, DETAIL, token, {"orderId": 12345}) == {"code": 7000, "msg": BAD_REQUEST}
    assert [i["orderId"] for i in call(api, LIST, other_token)["data"]["items"]] == [other]


# --- withdrawal ----------------------------------------------------------------------------------


@pytest.mark.parametrize("balance, withdrawn, after", [
    ("0.99", "0.00", None),
    ("-0.99", "0.00", None),
    ("0.00", "3.00", None),
    (None, "0.00", None),
    ("1.00", "0.00", "1.00"),
    ("-1.00", "0.00", "-1.00"),
    ("-5.00", "20.00", "15.00"),
    ("5000.00", "0.00", "5000.00"),
])
def test_withdrawal_balance_bounds(api, db, web_members, balance, withdrawn, after):
    """Balances strictly between -1 and 1 are refused; others move whole to the withdrawn amount."""
    phone, token = web_members.add(BALANCE=balance, WITHDRAWAL=withdrawn, WITHDRAWAL_PWD="112233")
    answer = call(api, WITHDRAW, token, {"withdrawalPwd": "112233"})
    m = member_row(db, phone)
    if after is None:
        assert answer == {"code": 7000, "msg": CANNOT_WITHDRAW}
        assert (m["BALANCE"], str(m["WITHDRAWAL"])) == (None if balance is None else type(m["BALANCE"])(balance),
                                                        withdrawn)
    else:
        assert answer == {"code": 0, "msg": "SUCCESS"}
        assert (str(m["BALANCE"]), str(m["WITHDRAWAL"])) == ("0.00", after)


PIN_HASH = bcrypt("135791")


@pytest.mark.parametrize("stored, sent, ok", [
    (PIN_HASH, "135791", True),
    (PIN_HASH, "135790", False),
    (PIN_HASH, None, False),
    (PIN_HASH, "135791" * 20, False),
    ("112233", "112233", True),
    ("112233", "112233 ", False),
    (" 112233 ", "112233", False),
    (" 112233 ", " 112233 ", True),
])
def test_stored_pin_forms(api, db, web_members, default_pin, stored, sent, ok):
    """A bcrypt PIN is checked by bcrypt, an older PIN byte for byte (blanks included); the PIN stays as stored."""
    phone, token = web_members.add(BALANCE="100.00", WITHDRAWAL_PWD=stored)
    body = {} if sent is None else {"withdrawalPwd": sent}
    answer = call(api, WITHDRAW, token, body)
    m = member_row(db, phone)
    assert answer == ({"code": 0, "msg": "SUCCESS"} if ok else {"code": 7000, "msg": WRONG_PIN})
    assert str(m["BALANCE"]) == ("0.00" if ok else "100.00")
    assert m["WITHDRAWAL_PWD"] == stored


@pytest.mark.parametrize("stored", [None, "", "  "])
@pytest.mark.parametrize("sent, ok", [(DEFAULT_PIN, True), ("000000", False), (None, False)])
def test_member_without_pin_gets_the_default_pin_even_when_refused(api, db, web_members, default_pin, stored, sent,
                                                                   ok):
    """Without a stored PIN the default PIN is stored (as a bcrypt hash) first and must be the one sent."""
    phone, token = web_members.add(BALANCE="100.00", WITHDRAWAL_PWD=stored)
    answer = call(api, WITHDRAW, token, {} if sent is None else {"withdrawalPwd": sent})
    assert answer == ({"code": 0, "msg": "SUCCESS"} if ok else {"code": 7000, "msg": WRONG_PIN})
    pin = member_row(db, phone)["WITHDRAWAL_PWD"]
    assert pin.startswith("$2a$10$") and bcrypt(DEFAULT_PIN, pin) == pin
    assert DEFAULT_PIN not in json.dumps(answer)


@pytest.mark.parametrize("member", [None, {"STATUS": 1}, {"DELETED": 1}])
def test_closed_accounts_cannot_withdraw(api, db, web_members, member):
    """No member row, a cancelled or a deleted account is refused before any money or PIN is touched."""
    if member is None:
        token = web_members.session("17200000000")
        assert call(api, WITHDRAW, token, {"withdrawalPwd": "112233"}) == {"code": 7000, "msg": CANNOT_WITHDRAW}
        return
    phone, token = web_members.add(BALANCE="50.00", WITHDRAWAL_PWD=None, **member)
    assert call(api, WITHDRAW, token, {"withdrawalPwd": DEFAULT_PIN}) == {"code": 7000, "msg": CANNOT_WITHDRAW}
    m = member_row(db, phone)
    assert (str(m["BALANCE"]), m["WITHDRAWAL_PWD"]) == ("50.00", None)


def test_withdrawal_of_a_member_with_status_2(api, db, web_members):
    """Only status 1 is refused: a member with status 2 withdraws."""
    phone, token = web_members.add(STATUS=2, BALANCE="10.00", WITHDRAWAL_PWD="112233")
    assert call(api, WITHDRAW, token, {"withdrawalPwd": "112233"}) == {"code": 0, "msg": "SUCCESS"}


def test_wrongly_typed_pin_is_refused_and_nothing_stored(api, db, web_members, default_pin):
    """A PIN sent as a number is refused before the default PIN is stored or money moves."""
    phone, token = web_members.add(BALANCE="100.00", WITHDRAWAL_PWD=None)
    assert call(api, WITHDRAW, token, {"withdrawalPwd": int(DEFAULT_PIN)}) == {"code": 7000, "msg": BAD_REQUEST}
    m = member_row(db, phone)
    assert (str(m["BALANCE"]), m["WITHDRAWAL_PWD"]) == ("100.00", None)


@pytest.mark.parametrize("with_words", [True, False])
def test_withdrawal_moves_every_live_order_to_status_6(api, db, web_members, request, with_words):
    """Every live order takes the words of status 6 (or the fixed fallback) and a withdrawal date."""
    if not with_words:
        request.getfixturevalue("without_words_6")
    expected = words(db, "6") if with_words else {"TIPS_NAME": "提现中",
                                                  "LOAN_ORDER_CONTENT": "转账申请已提交，预计15分钟内到账，请耐心等待..."}
    phone, token = web_members.add(BALANCE="800.00", WITHDRAWAL_PWD="112233")
    live = [web_members.order(phone, STATUS="2"), web_members.order(phone, STATUS="7")]
    deleted = web_members.order(phone, STATUS="3", DELETED=1)
    other_phone, _ = web_members.add()
    other = web_members.order(other_phone, STATUS="2")
    assert call(api, WITHDRAW, token, {"withdrawalPwd": "112233"}) == {"code": 0, "msg": "SUCCESS"}
    for order_id in live:
        o = one(db, "SELECT * FROM ORDER_INFO WHERE ORDER_ID=%s", order_id)
        assert (o["STATUS"], o["STATUS_NAME"], o["STATUS_CONTENT"]) == \
            ("6", expected["TIPS_NAME"], expected["LOAN_ORDER_CONTENT"])
        assert o["WITHDRAWAL_DATE"] is not None
    for order_id, status in ((deleted, "3"), (other, "2")):
        o = one(db, "SELECT * FROM ORDER_INFO WHERE ORDER_ID=%s", order_id)
        assert (o["STATUS"], o["WITHDRAWAL_DATE"]) == (status, None)


@pytest.mark.parametrize("stored", [PIN_HASH, None])
def test_simultaneous_withdrawals_move_the_balance_once(api, db, web_members, default_pin, stored):
    """Ten withdrawals at once: one moves 5000.00, nine are refused; nothing is lost or doubled."""
    phone, token = web_members.add(BALANCE="5000.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD=stored)
    pin = "135791" if stored else DEFAULT_PIN
    answers = meet_at_member_lock(phone, lambda: call(api, WITHDRAW, token, {"withdrawalPwd": pin}))
    assert sorted(a["code"] for a in answers) == [0] + [7000] * 9
    assert {a["msg"] for a in answers if a["code"]} == {CANNOT_WITHDRAW}
    m = member_row(db, phone)
    assert (str(m["BALANCE"]), str(m["WITHDRAWAL"])) == ("0.00", "5000.00")


def test_pin_set_while_a_first_withdrawal_stores_the_default_is_kept(api, db, web_members, default_pin):
    """A PIN the back office sets while a first withdrawal is storing the default PIN is neither overwritten
    nor bypassed with the default PIN."""
    phone, token = web_members.add(BALANCE="300.00", WITHDRAWAL_PWD=None)
    new_pin = bcrypt("246810")
    [answer] = meet_at_member_lock(
        phone, lambda: call(api, WITHDRAW, token, {"withdrawalPwd": DEFAULT_PIN}), n=1,
        meanwhile=lambda c: c.execute("UPDATE MEMBER_INFO SET WITHDRAWAL_PWD=%s WHERE ID=%s", (new_pin, phone)))
    assert answer == {"code": 7000, "msg": WRONG_PIN}
    m = member_row(db, phone)
    assert (m["WITHDRAWAL_PWD"], str(m["BALANCE"]), str(m["WITHDRAWAL"])) == (new_pin, "300.00", "0.00")


@pytest.mark.parametrize("closing", [{"STATUS": 1}, {"DELETED": 1}])
def test_account_closed_during_a_withdrawal_keeps_its_balance(api, db, web_members, closing):
    """An account frozen or deleted while its withdrawal waits for the member row moves no money."""
    phone, token = web_members.add(BALANCE="300.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD="112233")
    order_id = web_members.order(phone, STATUS="2")
    [(column, value)] = closing.items()
    [answer] = meet_at_member_lock(
        phone, lambda: call(api, WITHDRAW, token, {"withdrawalPwd": "112233"}), n=1,
        meanwhile=lambda c: c.execute(f"UPDATE MEMBER_INFO SET {column}=%s WHERE ID=%s", (value, phone)))
    assert answer == {"code": 7000, "msg": CANNOT_WITHDRAW}
    m = member_row(db, phone)
    assert (str(m["BALANCE"]), str(m["WITHDRAWAL"])) == ("300.00", "0.00")
    assert one(db, "SELECT STATUS FROM ORDER_INFO WHERE ORDER_ID=%s", order_id)["STATUS"] == "2"


# --- contracts -----------------------------------------------------------------------------------


def contract(db, order_id, status=0, agreement="合同正文 6222", sign="签名数据"):
    query(db, "INSERT INTO ORDER_CONTRACT (ORDER_ID, STATUS, AGREEMENT, SIGN) VALUES (%s,%s,%s,%s)",
          order_id, status, agreement, sign)


def contract_status(db, order_id):
    return one(db, "SELECT STATUS FROM ORDER_CONTRACT WHERE ORDER_ID=%s", order_id)["STATUS"]


def test_member_contract_view_and_signature(api, db, web_members):
    """The member sees and signs only the contract of an own order; anything else shows nothing."""
    phone, token = web_members.add()
    own = web_members.order(phone)
    no_contract = web_members.order(phone, DELETED=1)
    contract(db, own)
    data = call(api, CONTRACT, token, {"orderId": own})["data"]
    assert list(data) == ["agreement", "orderId", "sign", "status"]
    assert data == {"agreement": "合同正文 6222", "orderId": own, "sign": "签名数据", "status": 0}
    for order_id in (no_contract, "00000000000000", "9" * 10000):
        assert call(api, CONTRACT, token, {"orderId": order_id}) == {"code": 0, "msg": "SUCCESS", "data": None}
    assert call(api, CONTRACT, token, {"orderId": 1}) == {"code": 7000, "msg": BAD_REQUEST}

    for body in ({}, {"orderId": ""}, {"orderId": "00000000000000"}, {"orderId": "9" * 10000}):
        assert call(api, SIGN, token, body) == {"code": 0, "msg": "SUCCESS"}
    assert call(api, SIGN, token, {"orderId": -1}) == {"code": 7000, "msg": BAD_REQUEST}
    assert call(api, SIGN, token, {"orderId": own, "agreement": "x", "sign": "y"}) == {"code": 0, "msg": "SUCCESS"}
    row = one(db, "SELECT * FROM ORDER_CONTRACT WHERE ORDER_ID=%s", own)
    assert (row["STATUS"], row["AGREEMENT"], row["SIGN"]) == (1, "合同正文 6222", "签名数据")
    assert call(api, SIGN, token, {"orderId": own})["code"] == 0
    assert contract_status(db, own) == 1


def test_other_members_orders_stay_hidden_and_unchanged_under_concurrent_probing(api, db, web_members):
    """Another member probing an order at once through every member endpoint sees nothing and changes nothing."""
    owner, owner_token = web_members.add(BALANCE="300.00", WITHDRAWAL_PWD="112233")
    order_id = web_members.order(owner, STATUS="7", EVER_APPROVED=1, SUM_LOAN="900", REPAYMENT_AMOUNT="900.00",
                                 MONTHLY_PAYMENTS="900.00", LOAN_DEADLINE="1")
    contract(db, order_id)
    _, token = web_members.add(BALANCE="0.00", WITHDRAWAL_PWD="112233")
    probes = [(DETAIL, {"orderId": order_id}), (CONTRACT, {"orderId": order_id}), (SIGN, {"orderId": order_id}),
              (WITHDRAW, {"withdrawalPwd": "112233"}), (LIST, None),
              ("/vemo/web/member/repayment/list", None)] * 5
    with ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(lambda p: (p[0], call(api, p[0], token, p[1])), probes))
    for path, answer in answers:
        assert order_id not in json.dumps(answer), (path, answer)
        assert answer.get("data") in (None, {"items": []}), (path, answer)
    assert contract_status(db, order_id) == 0
    assert plan_of(db, order_id) == ()
    o = one(db, "SELECT STATUS FROM ORDER_INFO WHERE ORDER_ID=%s", order_id)
    assert o["STATUS"] == "7"
    assert str(member_row(db, owner)["BALANCE"]) == "300.00"


def test_administrator_contract_view_never_shows_the_signature(api, db, web_members, admin_token):
    """The administrator sees any order's contract without its signature; no contract answers data null."""
    phone, _ = web_members.add()
    order_id = web_members.order(phone)
    contract(db, order_id, status=1)
    data = call(api, ADMIN_CONTRACT, admin_token, {"orderId": order_id})["data"]
    assert list(data) == ["orderId", "status", "agreement", "sign"]
    assert data == {"orderId": order_id, "status": 1, "agreement": "合同正文 6222", "sign": None}
    assert call(api, ADMIN_CONTRACT, admin_token, {"orderId": "00000000000000"}) == \
        {"code": 0, "msg": "SUCCESS", "data": None}
    assert call(api, ADMIN_CONTRACT, admin_token) == {"code": 0, "msg": "SUCCESS", "data": None}
    assert call(api, ADMIN_CONTRACT, admin_token, {"orderId": ["x"]}) == {"code": 7000, "msg": BAD_REQUEST}
    member_token = web_members.session(phone)
    assert call(api, ADMIN_CONTRACT, member_token, {"orderId": order_id})["code"] == 401
