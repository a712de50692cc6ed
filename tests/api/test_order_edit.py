"""Back-office order edits: generic update, deletion, bank card, amount, name, phone, principal, term, and the
member's withdrawn amount."""

import json
import threading
from datetime import datetime, timedelta

import pytest

from backoffice_rows import (OK, PIN_KEY, member_money, order_row, order_tables, phone, plan_rows,  # noqa: F401
                             post, put_member, put_order, put_plan, refused)

UPDATE = "/vemo/admin/order/update"
DELETE = "/vemo/admin/order/delete"
BANK_CARD = "/vemo/admin/order/updateBankCard"
AMOUNT = "/vemo/admin/order/updateAmount"
NAME = "/vemo/admin/order/updateName"
PHONE = "/vemo/admin/order/updatePhone"
SUM_LOAN = "/vemo/admin/order/updateSumLoan"
WITHDRAWAL = "/vemo/admin/order/updateWithdrawal"
TERM = "/vemo/admin/order/updateLoanDeadline"
LOAN_INFO = "/vemo/admin/order/updateLoanInfo"
ORDER_LIST = "/vemo/admin/order/list"
SUMMARY = "/vemo/admin/order/repayPlan/orderList"

CREATED = datetime(2024, 1, 31, 10, 0, 0)
OID = "3001000000001"

pytestmark = pytest.mark.usefixtures("order_tables")


@pytest.fixture(autouse=True)
def loan_settings(db, loan_settings_kept):
    """Fee rates 3/6/12 months and one day-loan band (7 days 50, 14 days 90)."""
    with db.cursor() as cur:
        cur.execute("INSERT INTO CONFIG_LOAN (L_ID, FEE_RATES) VALUES ('1', %s) "
                    "ON DUPLICATE KEY UPDATE FEE_RATES=VALUES(FEE_RATES)", ('{"3": 0.3, "6": 0.6, "12": "1.2"}',))
        cur.execute("DELETE FROM CONFIG_DAY_LOAN")
        cur.execute("INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) "
                    "VALUES (0, 100000, 50, 90)")


def ts(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def month_order(db, order_id=OID, phone_=None, **cols):
    """A six-month loan of 5000 at 0.6 percent with its plan, the second instalment marked repaid."""
    put_order(db, order_id, PHONE=phone_, CREATE_DATE=CREATED, **cols)
    put_plan(db, order_id, [(CREATED + timedelta(days=30 * i), 1 if i == 2 else 0,
                             CREATED + timedelta(days=31) if i == 2 else None) for i in range(1, 7)],
             phone_=phone_, create_time=CREATED)


def terms(db, order_id=OID):
    row = order_row(db, order_id)
    return {k: row[k] for k in ("SUM_LOAN", "LOAN_DEADLINE", "DEADLINE_TYPE", "LOAN_DEADLINE_DAY", "LOAN_RATE",
                                "REPAYMENT_AMOUNT", "MONTHLY_PAYMENTS", "MONTH_PAY_DAY", "REPAYMENT_DATE")}


def plan_summary(db, order_id=OID):
    return [(r["PERIOD_NO"], str(r["AMOUNT"]), r["DUE_DATE"], r["STATUS"], r["REPAY_DATE"])
            for r in plan_rows(db, order_id)]


def unchanged(db, before, order_id=OID):
    return order_row(db, order_id) == before


# --- generic update and deletion ---------------------------------------------------------------


def test_update_writes_present_fields_and_approval(api, db, admin_token):
    """Status "2" sets EVER_APPROVED 1 whatever the body says; no words, no money, no recalculation."""
    put_member(db, phone(1), balance="1.00")
    month_order(db, phone_=phone(1))
    body = {"orderId": OID, "status": "2", "everApproved": 0, "name": "", "sumLoan": "9000", "wallet": 12.5,
            "deadlineType": "x", "loanDeadlineDay": 3}
    assert post(api, admin_token, UPDATE, body) == OK
    row = order_row(db, OID)
    assert (row["STATUS"], row["EVER_APPROVED"], row["NAME"], row["SUM_LOAN"], str(row["WALLET"])) == \
        ("2", 1, "", "9000", "12.50")
    assert (row["STATUS_NAME"], row["REPAYMENT_AMOUNT"], row["DEADLINE_TYPE"], row["LOAN_DEADLINE_DAY"]) == \
        ("审核中", "5030.00", 1, 3)
    assert member_money(db, phone(1)) == ("1.00", "0.00")


@pytest.mark.parametrize("sent,stored", [
    ("9999999999999999.99", "9999999999999999.99"), ("12345678901234567", "12345678901234567.00"),
    ("1.005", "1.01"), ("-0.125", "-0.13"), ("999999999999999999.99", "999999999999999999.99"),
    ("999999999999999999.995", None), ("1e18", None),
])
def test_wallet_is_stored_exactly_and_kept_by_later_edits(api, db, admin_token, sent, stored):
    """The wallet reaches its column as sent (refused beyond it), and an edit that saves the whole order
    afterwards writes it back unchanged instead of rounding it through a double."""
    month_order(db)
    before = order_row(db, OID)
    answer = api.post(UPDATE, raw='{"orderId": "%s", "wallet": %s}' % (OID, sent), token=admin_token).json()
    if stored is None:
        assert answer == refused("更新失败")
        assert unchanged(db, before)
        return
    assert answer == OK
    assert str(order_row(db, OID)["WALLET"]) == stored
    assert post(api, admin_token, NAME, {"orderId": OID, "name": "after"}) == OK
    assert post(api, admin_token, SUM_LOAN, {"orderId": OID, "sumLoan": "6000"}) == OK
    row = order_row(db, OID)
    assert (row["NAME"], str(row["WALLET"])) == ("after", stored)


def test_day_loan_fee_from_overlapping_bands_takes_the_smallest_lower_bound(api, db, admin_token):
    """Two stored bands hold the principal: the fee comes from the one with the smallest lower bound, not
    from the one stored first."""
    with db.cursor() as cur:
        cur.execute("INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) "
                    "VALUES (-1, 100000, 11, 22)")
    month_order(db)
    assert post(api, admin_token, TERM, {"orderId": OID, "loanDeadline": "14"}) == OK
    assert terms(db)["REPAYMENT_AMOUNT"] == "5022.00"


@pytest.mark.parametrize("body", [{}, {"orderId": OID}, {"orderId": ""}, {"name": "x"}, "garbage"])
def test_update_without_order_or_fields_writes_nothing(api, db, admin_token, body):
    """Without an order ID or without any field the update answers SUCCESS and writes nothing."""
    month_order(db)
    before = order_row(db, OID)
    r = api.post(UPDATE, json=body, token=admin_token) if body != "garbage" else \
        api.post(UPDATE, raw="{not json", token=admin_token)
    assert r.json() == OK
    assert unchanged(db, before)


@pytest.mark.parametrize("path,msg", [(UPDATE, "更新失败"), (DELETE, "删除失败")])
@pytest.mark.parametrize("raw", [
    '{"orderId": "%s", "name": "new", "wallet": "12.5"}', '{"orderId": "%s", "name": "new", "wallet": true}',
    '{"orderId": "%s", "name": "new", "wallet": 1e300}', '{"orderId": "%s", "name": "%s"}',
    '{"orderId": "%s", "deadlineType": 99999999999999}'])
def test_update_and_delete_refuse_bad_values_whole(api, db, admin_token, path, msg, raw):
    """An unreadable wallet or a value the columns cannot hold refuses the whole edit: nothing is written."""
    month_order(db)
    before = order_row(db, OID)
    text = raw % (OID, "n" * 10000) if raw.count("%s") == 2 else raw % OID
    assert api.post(path, raw=text, token=admin_token).json() == refused(msg)
    assert unchanged(db, before)
    assert len(plan_rows(db, OID)) == 6


def test_delete_hides_the_order_and_drops_its_plan(api, db, rds, admin_token):
    """Deletion is soft: listings lose the order, its plan goes, contract and pin stay, edits still load it."""
    month_order(db)
    with db.cursor() as cur:
        cur.execute("INSERT INTO ORDER_CONTRACT (ORDER_ID, STATUS, AGREEMENT) VALUES (%s, 1, 'text')", (OID,))
    rds.sadd(PIN_KEY, OID)
    assert post(api, admin_token, DELETE, {"orderId": OID, "status": "2"}) == OK
    row = order_row(db, OID)
    assert (row["DELETED"], row["STATUS"], row["EVER_APPROVED"]) == (1, "2", 1)
    assert plan_rows(db, OID) == []
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) N FROM ORDER_CONTRACT WHERE ORDER_ID=%s", (OID,))
        assert cur.fetchone()["N"] == 1
    assert rds.sismember(PIN_KEY, OID)
    assert post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 10})["allCount"] == 0
    assert post(api, admin_token, SUMMARY, {})["allCount"] == 0
    assert post(api, admin_token, NAME, {"orderId": OID, "name": "still there"}) == OK
    assert order_row(db, OID)["NAME"] == "still there"


def test_delete_without_order_id(api, db, admin_token):
    """Deletion without an order ID answers SUCCESS and changes nothing."""
    month_order(db)
    before = order_row(db, OID)
    assert post(api, admin_token, DELETE, {"orderId": ""}) == OK
    assert unchanged(db, before) and len(plan_rows(db, OID)) == 6


# --- bank card ---------------------------------------------------------------------------------


def card_state(db, member_id):
    with db.cursor() as cur:
        cur.execute("SELECT BANK_CARD FROM MEMBER_INFO_DETAIL WHERE ID=%s", (member_id,))
        detail = cur.fetchone()["BANK_CARD"]
        cur.execute("SELECT AGREEMENT FROM ORDER_CONTRACT WHERE ORDER_ID=%s", (OID,))
        contract = cur.fetchone()
    row = order_row(db, OID)
    return row["BANK_CARD"], row["BANK_CARD_INIT"], row["BANK_CARD_UPDATE"], detail, contract and contract["AGREEMENT"]


def test_bank_card_reaches_member_and_contract(api, db, admin_token):
    """A new card changes the order, the member's detail and every occurrence in the contract text."""
    put_member(db, phone(1))
    month_order(db, phone_=phone(1), BANK_CARD="6222000011112222")
    with db.cursor() as cur:
        cur.execute("INSERT INTO ORDER_CONTRACT (ORDER_ID, AGREEMENT) VALUES (%s, %s)",
                    (OID, "card 6222000011112222; again 6222000011112222."))
    assert post(api, admin_token, BANK_CARD, {"orderId": OID, "bankCard": "6222000011112222"}) == \
        refused("修改卡号与原卡号相同")
    assert post(api, admin_token, BANK_CARD, {"orderId": OID, "bankCard": "6333"}) == OK
    assert card_state(db, phone(1)) == ("6333", "6222000011112222", 0, "6333", "card 6333; again 6333.")


def test_bank_card_of_an_order_without_card(api, db, admin_token):
    """Without an old card the card is set and the contract text stays as it is."""
    put_member(db, phone(1))
    month_order(db, phone_=phone(1), BANK_CARD=None)
    with db.cursor() as cur:
        cur.execute("INSERT INTO ORDER_CONTRACT (ORDER_ID, AGREEMENT) VALUES (%s, 'no card here')", (OID,))
    assert post(api, admin_token, BANK_CARD, {"orderId": OID, "bankCard": ""}) == refused("修改卡号与原卡号相同")
    assert post(api, admin_token, BANK_CARD, {"orderId": OID, "bankCard": "6444"}) == OK
    assert card_state(db, phone(1))[0::3] == ("6444", "6444")
    assert card_state(db, phone(1))[4] == "no card here"


@pytest.mark.parametrize("body", [{"orderId": "nope", "bankCard": "1"}, {"orderId": OID}, {"bankCard": "1"},
                                  {"orderId": OID, "bankCard": 6444}, {"orderId": OID, "bankCard": None}])
def test_bank_card_without_order_or_card_changes_nothing(api, db, admin_token, body):
    """An unknown order or a missing card answers SUCCESS without any change."""
    put_member(db, phone(1))
    month_order(db, phone_=phone(1))
    before = order_row(db, OID)
    assert post(api, admin_token, BANK_CARD, body) == OK
    assert unchanged(db, before)


def test_bank_card_too_long_is_refused_whole(api, db, admin_token):
    """A card the column cannot hold is refused; the member's detail and the contract stay too."""
    put_member(db, phone(1))
    month_order(db, phone_=phone(1), BANK_CARD="6222")
    with db.cursor() as cur:
        cur.execute("INSERT INTO ORDER_CONTRACT (ORDER_ID, AGREEMENT) VALUES (%s, 'card 6222')", (OID,))
    before = card_state(db, phone(1))
    assert post(api, admin_token, BANK_CARD, {"orderId": OID, "bankCard": "9" * 10000}) == refused("修改卡号失败")
    assert card_state(db, phone(1)) == before


# --- amount ------------------------------------------------------------------------------------


@pytest.mark.parametrize("status,money", [("2", ("6000.00", "0.00")), ("6", ("0.00", "6000.00")),
                                          ("1", ("0.00", "0.00")), ("3", ("6000.00", "0.00")),
                                          ("4", ("0.00", "0.00")), ("5", ("6000.00", "0.00")),
                                          ("9", ("0.00", "6000.00")), (None, ("0.00", "6000.00"))])
def test_amount_sets_member_money_by_status(api, db, admin_token, status, money):
    """The member's money is set from the new principal by the order's status, not adjusted."""
    put_member(db, phone(1), balance="123.00", withdrawal="45.00")
    month_order(db, phone_=phone(1), STATUS=status)
    before = plan_summary(db)
    assert post(api, admin_token, AMOUNT, {"orderId": OID, "sumLoanAdd": 1500, "sumLoanDel": 500}) == OK
    row = order_row(db, OID)
    assert (row["SUM_LOAN"], row["SUM_LOAN_UPDATE"], row["SUM_LOAN_INIT"], row["REPAYMENT_AMOUNT"]) == \
        ("6000", 1, "5000", "5030.00")
    assert plan_summary(db) == before
    assert member_money(db, phone(1)) == money


def test_amount_edge_principals(api, db, admin_token):
    """An empty principal counts as 0; removing more than the principal stores a negative one."""
    put_member(db, phone(1))
    month_order(db, phone_=phone(1), SUM_LOAN="", STATUS="2")
    assert post(api, admin_token, AMOUNT, {"orderId": OID, "sumLoanAdd": 300}) == OK
    assert order_row(db, OID)["SUM_LOAN"] == "300"
    assert post(api, admin_token, AMOUNT, {"orderId": OID, "sumLoanDel": 1000}) == OK
    assert order_row(db, OID)["SUM_LOAN"] == "-700"
    assert member_money(db, phone(1)) == ("-700.00", "0.00")


@pytest.mark.parametrize("principal", ["5000.50", "5000.00", "1e3", "abc", "9223372036854775808"])
def test_amount_refuses_a_principal_with_decimals(api, db, admin_token, principal):
    """Only a whole stored principal can be added to; anything else is refused and nothing changes."""
    put_member(db, phone(1), balance="1.00")
    month_order(db, phone_=phone(1), SUM_LOAN=principal, STATUS="2")
    before = order_row(db, OID)
    assert post(api, admin_token, AMOUNT, {"orderId": OID, "sumLoanAdd": 1}) == refused("借款金额格式错误")
    assert unchanged(db, before) and member_money(db, phone(1)) == ("1.00", "0.00")


@pytest.mark.parametrize("raw,msg", [
    ('{"orderId": "%s", "sumLoanAdd": "1000"}', "借款金额格式错误"),
    ('{"orderId": "%s", "sumLoanAdd": -5}', "借款金额格式错误"),
    ('{"orderId": "%s", "sumLoanDel": 1.5}', "借款金额格式错误"),
    ('{"orderId": "%s", "sumLoanAdd": 9223372036854775808}', "借款金额格式错误"),
    ('{"orderId": "%s", "sumLoanDel": true}', "借款金额格式错误"),
    ('{"orderId": "%s", "sumLoanAdd": "NaN"}', "借款金额格式错误"),
    ('{"orderId": "%s", "sumLoanAdd": 9223372036854775807}', "借款金额超出范围"),
    ('{"orderId": "%s", "sumLoanAdd": 999999999999995000}', "借款金额超出范围"),
    ('{"orderId": "nope%s", "sumLoanAdd": 1}', "订单不存在"),
    ('{"sumLoanAdd": 1, "x": "%s"}', "订单不存在"),
])
def test_amount_bad_input(api, db, admin_token, raw, msg):
    """Amounts of the wrong type or sign, results the money columns cannot hold and unknown orders are refused."""
    put_member(db, phone(1), balance="1.00")
    month_order(db, phone_=phone(1), STATUS="2")
    before = order_row(db, OID)
    assert api.post(AMOUNT, raw=raw % OID, token=admin_token).json() == refused(msg)
    assert unchanged(db, before) and member_money(db, phone(1)) == ("1.00", "0.00")


def test_amount_without_member_changes_only_the_order(api, db, admin_token):
    """An order whose phone names no member changes its principal; no money moves anywhere."""
    put_member(db, phone(2), balance="7.00")
    month_order(db, phone_=phone(1), STATUS="2")
    assert post(api, admin_token, AMOUNT, {"orderId": OID, "sumLoanAdd": 1}) == OK
    assert order_row(db, OID)["SUM_LOAN"] == "5001"
    assert member_money(db, phone(2)) == ("7.00", "0.00")


def test_concurrent_amount_edits_add_up(api, db, admin_token):
    """Ten additions to one order at once: every one counts, and the member's money matches the result."""
    put_member(db, phone(1))
    month_order(db, phone_=phone(1), STATUS="2")
    start = threading.Barrier(10)
    answers = []

    def add():
        start.wait()
        answers.append(post(api, admin_token, AMOUNT, {"orderId": OID, "sumLoanAdd": 100}))

    threads = [threading.Thread(target=add) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [OK] * 10
    assert order_row(db, OID)["SUM_LOAN"] == "6000"
    assert member_money(db, phone(1)) == ("6000.00", "0.00")


# --- name and phone ----------------------------------------------------------------------------


@pytest.mark.parametrize("path,key,column", [(NAME, "name", "NAME"), (PHONE, "phone", "PHONE")])
def test_name_and_phone(api, db, admin_token, path, key, column):
    """The value is written as given (an empty text too); an absent key keeps the column. The order's
    instalments carry the new value, and the name and overdue lists find them by it."""
    month_order(db, phone_=phone(1), NAME="Old")
    assert post(api, admin_token, path, {"orderId": OID, key: "new value"}) == OK
    assert order_row(db, OID)[column] == "new value"
    with db.cursor() as cur:
        cur.execute("SELECT DISTINCT ORDER_" + column + " V FROM ORDER_REPAY_PLAN WHERE ORDER_ID = %s", (OID,))
        assert list(cur.fetchall()) == [{"V": "new value"}]
    if key == "name":
        found = post(api, admin_token, "/vemo/admin/order/repayPlan/list",
                     {"pageNum": 1, "pageSize": 10, "name": "w val"})
        assert (found["allCount"], {r["orderId"] for r in found["data"]["items"]}) == (6, {OID})
    assert post(api, admin_token, path, {"orderId": OID, key: ""}) == OK
    assert order_row(db, OID)[column] == ""
    assert post(api, admin_token, path, {"orderId": OID, key: 12}) == OK
    assert order_row(db, OID)[column] == ""
    assert post(api, admin_token, path, {"orderId": "nope", key: "x"}) == refused("订单不存在")
    assert post(api, admin_token, path, {key: "x"}) == refused("订单不存在")
    before = order_row(db, OID)
    assert post(api, admin_token, path, {"orderId": OID, key: "x" * 10000}) == refused("修改失败")
    assert unchanged(db, before)


# --- principal and term ------------------------------------------------------------------------


def test_sum_loan_recomputes_and_rebuilds(api, db, admin_token):
    """A new principal recomputes the terms and rebuilds the plan, every instalment unpaid; no money moves."""
    put_member(db, phone(1), balance="5.00")
    month_order(db, phone_=phone(1), LOAN_DEADLINE="6", STATUS="2")
    assert plan_summary(db)[1][3] == 1
    assert post(api, admin_token, SUM_LOAN, {"orderId": OID, "sumLoan": "8000"}) == OK
    assert terms(db) == {"SUM_LOAN": "8000", "LOAN_DEADLINE": "6", "DEADLINE_TYPE": 1, "LOAN_DEADLINE_DAY": None,
                         "LOAN_RATE": "0.6", "REPAYMENT_AMOUNT": "8048.00", "MONTHLY_PAYMENTS": "1341.33",
                         "MONTH_PAY_DAY": "1", "REPAYMENT_DATE": CREATED + timedelta(days=180)}
    plan = plan_summary(db)
    assert [p[1] for p in plan] == ["1341.33"] * 5 + ["1341.35"]
    assert all(p[3] == 0 and p[4] is None for p in plan)
    assert order_row(db, OID)["SUM_LOAN_UPDATE"] == 0
    assert member_money(db, phone(1)) == ("5.00", "0.00")


def test_many_principal_edits_at_once(api, db, admin_token):
    """More simultaneous recalculating edits than pooled connections all finish: none waits on the pool
    while holding a connection."""
    ids = [f"31010000000{n:02d}" for n in range(30)]
    for order_id in ids:
        put_order(db, order_id, CREATE_DATE=CREATED, LOAN_DEADLINE="6")
    start = threading.Barrier(len(ids))
    answers = []

    def edit(order_id):
        start.wait()
        answers.append(post(api, admin_token, SUM_LOAN, {"orderId": order_id, "sumLoan": "8000"}))

    threads = [threading.Thread(target=edit, args=(o,)) for o in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [OK] * len(ids)
    assert {terms(db, o)["REPAYMENT_AMOUNT"] for o in ids} == {"8048.00"}
    assert all(len(plan_rows(db, o)) == 6 for o in ids)


@pytest.mark.parametrize("monthly,plan", [
    ("0", ["33.33", "33.33", "33.34"]),
    ("60", ["60.00", "60.00", "33.33"]),
    ("40", ["40.00", "40.00", "20.00"]),
    ("abc", ["33.33", "33.33", "33.34"]),
])
@pytest.mark.parametrize("body", [{}, {"sumLoan": "  "}, {"sumLoan": ""}, {"sumLoan": None}])
def test_sum_loan_absent_keeps_the_stored_terms(api, db, admin_token, monthly, plan, body):
    """Without a principal (absent or blank) the order is not priced again, although the fee rate of its
    term changed: the stored values stay and the plan is rebuilt from the stored amount and instalment."""
    with db.cursor() as cur:
        cur.execute("UPDATE CONFIG_LOAN SET FEE_RATES=%s WHERE L_ID='1'", ('{"3": 1.5}',))
    month_order(db, SUM_LOAN="100", LOAN_DEADLINE="3", DEADLINE_TYPE=1, LOAN_RATE="0", REPAYMENT_AMOUNT="100",
                MONTHLY_PAYMENTS=monthly)
    before = order_row(db, OID)
    assert post(api, admin_token, SUM_LOAN, {"orderId": OID, **body}) == OK
    after = order_row(db, OID)
    # The kept instalment counts follow the rebuilt plan (six stored instalments, one repaid; three rebuilt,
    # none repaid).
    assert (before.pop("PLAN_COUNT"), after.pop("PLAN_COUNT")) == (6, 3)
    assert (before.pop("PAID_COUNT"), after.pop("PAID_COUNT")) == (1, 0)
    assert after == before
    rows = plan_summary(db)
    assert [r[1] for r in rows] == plan
    assert [(r[0], r[2], r[3], r[4]) for r in rows] == [(n, CREATED + timedelta(days=30 * n), 0, None)
                                                        for n in (1, 2, 3)]


def test_sum_loan_absent_rebuilds_from_the_stored_terms(api, db, admin_token):
    """Without a principal the stored terms stand and the plan is rebuilt, marks included."""
    month_order(db, LOAN_DEADLINE="6")
    before = terms(db)
    assert post(api, admin_token, SUM_LOAN, {"orderId": OID}) == OK
    assert terms(db) == {**before, "REPAYMENT_DATE": CREATED + timedelta(days=180)}
    assert [p[3] for p in plan_summary(db)] == [0] * 6


@pytest.mark.parametrize("path,body,msg", [
    (SUM_LOAN, {"sumLoan": "abc"}, "借款金额格式错误"), (SUM_LOAN, {"sumLoan": "NaN"}, "借款金额格式错误"),
    (SUM_LOAN, {"sumLoan": "1e309"}, "借款金额格式错误"),
    (SUM_LOAN, {"sumLoan": "9" * 10000}, "借款金额格式错误"), (SUM_LOAN, {"sumLoan": "1" * 30}, "借款金额格式错误"),
    (LOAN_INFO, {"sumLoan": "abc"}, "借款金额格式错误"), (LOAN_INFO, {"sumLoan": "1e309"}, "借款金额格式错误"),
    (LOAN_INFO, {"loanDeadline": "NaN"}, "借款期限格式错误"),
    (LOAN_INFO, {"loanDeadline": "9" * 10000}, "借款期限格式错误"),
    (LOAN_INFO, {"loanDeadline": "400", "deadlineType": 1}, "借款期限超出范围"),
    (TERM, {"loanDeadline": "abc"}, "借款期限格式错误"), (TERM, {"loanDeadline": "1e309"}, "借款期限超出范围"),
    (TERM, {"loanDeadline": "20", "deadlineType": 2, "loanDeadlineDay": "99999"}, "借款期限超出范围"),
    (TERM, {"loanDeadline": "x" * 10000, "deadlineType": 2}, "借款期限格式错误"),
    (TERM, {"orderId": "nope", "loanDeadline": "3"}, "订单不存在"),
    (SUM_LOAN, {"orderId": "", "sumLoan": "1"}, "订单不存在"),
    (LOAN_INFO, {"orderId": None}, "订单不存在"),
])
def test_principal_and_term_bad_input(api, db, admin_token, path, body, msg):
    """Unreadable principals and terms, terms beyond the bound and unknown orders change nothing."""
    month_order(db)
    before = order_row(db, OID)
    plan = plan_summary(db)
    assert post(api, admin_token, path, {"orderId": OID, **body}) == refused(msg)
    assert unchanged(db, before) and plan_summary(db) == plan


def test_term_bare_14_makes_a_day_loan(api, db, admin_token):
    """A bare term of 14 turns a month loan into a 14-day loan priced with the band's 14-day fee."""
    month_order(db, SUM_LOAN="1000")
    assert post(api, admin_token, TERM, {"orderId": OID, "loanDeadline": "14"}) == OK
    assert terms(db) == {"SUM_LOAN": "1000", "LOAN_DEADLINE": "14", "DEADLINE_TYPE": 2, "LOAN_DEADLINE_DAY": 14,
                         "LOAN_RATE": "0", "REPAYMENT_AMOUNT": "1090.00", "MONTHLY_PAYMENTS": "1090.00",
                         "MONTH_PAY_DAY": "1", "REPAYMENT_DATE": CREATED + timedelta(days=14)}
    assert plan_summary(db) == [(1, "1090.00", CREATED + timedelta(days=14), 0, None)]


@pytest.mark.parametrize("body,want", [
    ({"loanDeadline": "10", "deadlineType": 2}, ("10", 2, 10, "1050.00", 10)),
    ({"deadlineType": 2, "loanDeadlineDay": " 21 "}, ("21", 2, 21, "1050.00", 21)),
    ({"loanDeadline": "10", "deadlineType": 2, "loanDeadlineDay": "0"}, ("0", 2, 0, "1050.00", 0)),
    ({"loanDeadline": "3"}, ("3", 1, None, "1003.00", 90)),
    ({"loanDeadline": "12 months", "deadlineType": 1}, ("12", 1, None, "1012.00", 360)),
    ({"deadlineType": 1}, ("6", 1, None, "1006.00", 180)),
    ({}, ("6", 1, None, "1006.00", 180)),
])
def test_term_edits_of_a_month_loan(api, db, admin_token, body, want):
    """Day terms from the term or the day count; a month loan keeps its term unless one is given."""
    month_order(db, SUM_LOAN="1000", REPAYMENT_AMOUNT="9", MONTHLY_PAYMENTS="9")
    assert post(api, admin_token, TERM, {"orderId": OID, **body}) == OK
    t = terms(db)
    term, kind, days, total, span = want
    assert (t["LOAN_DEADLINE"], t["DEADLINE_TYPE"], t["LOAN_DEADLINE_DAY"], t["REPAYMENT_AMOUNT"]) == \
        (term, kind, days, total)
    assert t["REPAYMENT_DATE"] == CREATED + timedelta(days=span)
    assert all(p[3] == 0 for p in plan_summary(db))


@pytest.mark.parametrize("body,want", [
    ({"loanDeadline": "30"}, ("30", 30, "1050.00")),
    ({"loanDeadline": "0"}, ("0", 0, "1050.00")),
    ({}, ("14", 14, "1090.00")),
    ({"loanDeadline": "7"}, ("7", 7, "1050.00")),
])
def test_term_edits_of_a_day_loan(api, db, admin_token, body, want):
    """A day loan takes the term's digits as days; without a term it keeps its days."""
    month_order(db, SUM_LOAN="1000", DEADLINE_TYPE=2, LOAN_DEADLINE="14", LOAN_DEADLINE_DAY=14)
    assert post(api, admin_token, TERM, {"orderId": OID, **body}) == OK
    t = terms(db)
    assert (t["LOAN_DEADLINE"], t["LOAN_DEADLINE_DAY"], t["REPAYMENT_AMOUNT"], t["DEADLINE_TYPE"]) == (*want, 2)
    assert t["REPAYMENT_DATE"] == CREATED + timedelta(days=want[1])


def test_loan_info_worked_example(api, db, admin_token):
    """5000 over 6 months becomes 8000 over 12 at the 12-month rate with twelve unpaid instalments."""
    month_order(db, LOAN_DEADLINE="6")
    assert post(api, admin_token, LOAN_INFO, {"orderId": OID, "sumLoan": " 8000 ", "loanDeadline": "12",
                                              "deadlineType": 1}) == OK
    assert terms(db) == {"SUM_LOAN": "8000", "LOAN_DEADLINE": "12", "DEADLINE_TYPE": 1, "LOAN_DEADLINE_DAY": None,
                         "LOAN_RATE": "1.2", "REPAYMENT_AMOUNT": "8096.00", "MONTHLY_PAYMENTS": "674.67",
                         "MONTH_PAY_DAY": "1", "REPAYMENT_DATE": CREATED + timedelta(days=360)}
    plan = plan_summary(db)
    assert len(plan) == 12 and all(p[3] == 0 and p[4] is None for p in plan)
    assert plan[-1][1] == "674.63" and plan[-1][2] == CREATED + timedelta(days=360)


def test_loan_info_blank_term_ignores_the_kind(api, db, admin_token):
    """A blank term with type 2 changes nothing but recomputes and rebuilds."""
    month_order(db, LOAN_DEADLINE="6", REPAYMENT_AMOUNT="1", MONTHLY_PAYMENTS="1")
    assert post(api, admin_token, LOAN_INFO, {"orderId": OID, "loanDeadline": " ", "deadlineType": 2}) == OK
    t = terms(db)
    assert (t["DEADLINE_TYPE"], t["LOAN_DEADLINE"], t["REPAYMENT_AMOUNT"], t["MONTHLY_PAYMENTS"]) == \
        (1, "6", "5030.00", "838.33")
    assert [p[3] for p in plan_summary(db)] == [0] * 6


# --- the member's withdrawn amount -------------------------------------------------------------


def test_withdrawal_sets_the_withdrawn_amount(api, db, admin_token):
    """The amount is written with two decimals and UPDATE_TIME is stamped."""
    put_member(db, phone(1), balance="3.00", withdrawal="9.00", UPDATE_TIME=datetime(2020, 1, 1))
    assert post(api, admin_token, WITHDRAWAL, {"id": phone(1), "withdrawal": " 123.456 "}) == OK
    assert member_money(db, phone(1)) == ("3.00", "123.46")
    with db.cursor() as cur:
        cur.execute("SELECT UPDATE_TIME FROM MEMBER_INFO WHERE ID=%s", (phone(1),))
        assert cur.fetchone()["UPDATE_TIME"] > datetime(2020, 1, 1)


@pytest.mark.parametrize("amount,stored", [
    ("-0.50", "-0.50"), ("-2.005", "-2.01"), ("-0.004", "0.00"), ("2.005", "2.01"), ("1e3", "1000.00"),
    (" -7 ", "-7.00"), ("0", "0.00"), ("9999999999999999.99", "9999999999999999.99"),
    ("-999999999999999999.99", "-999999999999999999.99"), ("0.1", "0.10"), ("3/4", "0.75"),
])
def test_withdrawal_amounts(api, db, admin_token, amount, stored):
    """Every readable amount the column can hold is stored rounded half away from zero, negative ones too."""
    put_member(db, phone(1), balance="3.00", withdrawal="9.00")
    assert post(api, admin_token, WITHDRAWAL, {"id": phone(1), "withdrawal": amount}) == OK
    assert member_money(db, phone(1)) == ("3.00", stored)


@pytest.mark.parametrize("body,msg", [
    ({}, "用户ID不能为空"), ({"id": ""}, "用户ID不能为空"), ({"id": 17700000001, "withdrawal": "1"}, "用户ID不能为空"),
    ({"id": "17700009999", "withdrawal": "1"}, "用户不存在"), ({"id": "x" * 10000, "withdrawal": "1"}, "用户不存在"),
    ({"id": phone(1)}, "提现金额格式错误"), ({"id": phone(1), "withdrawal": "abc"}, "提现金额格式错误"),
    ({"id": phone(1), "withdrawal": "NaN"}, "提现金额格式错误"),
    ({"id": phone(1), "withdrawal": "1e309"}, "提现金额格式错误"),
    ({"id": phone(1), "withdrawal": "-1e18"}, "提现金额格式错误"),
    ({"id": phone(1), "withdrawal": "999999999999999999.995"}, "提现金额格式错误"),
    ({"id": phone(1), "withdrawal": "9" * 10000}, "提现金额格式错误"),
    ({"id": phone(1), "withdrawal": 12}, "提现金额格式错误"), ({"id": phone(1), "withdrawal": ""}, "提现金额格式错误"),
])
def test_withdrawal_refusals(api, db, admin_token, body, msg):
    """Missing IDs, unknown members and amounts that are absent, unreadable or too large change nothing."""
    put_member(db, phone(1), balance="3.00", withdrawal="9.00")
    assert post(api, admin_token, WITHDRAWAL, body) == refused(msg)
    assert member_money(db, phone(1)) == ("3.00", "9.00")


@pytest.mark.parametrize("path", [UPDATE, DELETE, BANK_CARD, AMOUNT, NAME, PHONE, SUM_LOAN, WITHDRAWAL, TERM,
                                  LOAN_INFO])
def test_edits_need_an_administrator(api, path):
    """Every edit endpoint refuses a caller without a session."""
    assert api.post(path, json={}).json() == {"code": 401, "msg": "请先登录"}


def test_edit_answers_are_json_envelopes(api, admin_token):
    """Refusals are ordinary envelopes with a line feed, never an error page."""
    r = api.post(AMOUNT, json={"orderId": "nope"}, token=admin_token)
    assert r.headers["Content-Type"].startswith("application/json") and r.text.endswith("\n")
    assert json.loads(r.text) == refused("订单不存在")
