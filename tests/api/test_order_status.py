"""Order status changes with their words and money moves, the batch change and instalment marking."""

import threading
from datetime import datetime, timedelta
from decimal import Decimal

import pytest

from conftest import Api, db_connect
from backoffice_rows import (OK, member_money, order_row, order_tables, phone, plan_rows, post,  # noqa: F401
                             put_member, put_order, put_plan, refused)

UPDATE = "/vemo/admin/order/updateStatus"
BATCH = "/vemo/admin/order/batchUpdateStatus"
MARK = "/vemo/admin/order/repayPlan/mark"
WITHDRAW = "/vemo/web/order/withdrawal"
PIN = "112233"  # the members' withdrawal PIN, stored in its older plain form

WORD_COLS = ("TIPS_ID", "TIPS_NAME", "LOAN_ORDER_STATUS", "LOAN_ORDER_CONTENT", "DELETED")
# Status words the tests rely on: code -> (name, content). 907 has no name, 908 no row at all.
WORDS = {str(c): (f"name {c}", f"content {c}") for c in range(1, 8)}
WORDS["907"] = (None, "content 907")

pytestmark = pytest.mark.usefixtures("order_tables")
STATUS_FAILED = "更新状态失败: 系统繁忙，请稍后重试"


@pytest.fixture(autouse=True)
def words(db):
    """Puts the test's status words in place and the deployment's rows back afterwards."""
    codes = list(WORDS) + ["908"]
    marks = ",".join(["%s"] * len(codes))
    with db.cursor() as cur:
        cur.execute(f"SELECT * FROM CONFIG_ORDER_WORDS WHERE TIPS_ID IN ({marks})", codes)
        saved = cur.fetchall()
        cur.execute(f"DELETE FROM CONFIG_ORDER_WORDS WHERE TIPS_ID IN ({marks})", codes)
        for code, (name, content) in WORDS.items():
            cur.execute("INSERT INTO CONFIG_ORDER_WORDS (TIPS_ID, TIPS_NAME, LOAN_ORDER_CONTENT, DELETED) "
                        "VALUES (%s, %s, %s, %s)", (code, name, content, 1 if code == "5" else 0))
    yield
    with db.cursor() as cur:
        cur.execute(f"DELETE FROM CONFIG_ORDER_WORDS WHERE TIPS_ID IN ({marks})", codes)
        for row in saved:
            cols = ", ".join(row)
            cur.execute(f"INSERT INTO CONFIG_ORDER_WORDS ({cols}) VALUES ({','.join(['%s'] * len(row))})",
                        list(row.values()))


def set_status(api, token, order_id, status, **extra):
    return post(api, token, UPDATE, {"orderId": order_id, "status": status, **extra})


# --- the money table ---------------------------------------------------------------------------


@pytest.mark.parametrize("status,balance,withdrawal,principal,want,approved", [
    ("2", "100.00", "50.00", "5000", ("5150.00", "0.00"), 1),
    ("2", "100.00", "-20.00", "5000", ("5100.00", "0.00"), 1),
    ("2", "0.00", "0.00", "5000.505", ("5000.51", "0.00"), 1),
    ("6", "3000.00", "0.00", "5000", ("0.00", "5000.00"), None),
    ("6", "7000.00", "10.00", "5000", ("2000.00", "5000.00"), None),
    ("1", "100.00", "50.00", "5000", ("0.00", "0.00"), None),
    ("3", "100.00", "-50.00", "5000", ("0.00", "0.00"), None),
    ("4", "0.00", "5000.00", "5000", ("5000.00", "0.00"), None),
    ("7", "12.50", "0.00", "5000", ("12.50", "0.00"), None),
    ("5", "10.00", "-3.00", "5000", ("10.00", "-3.00"), None),
    ("907", "1.00", "2.00", "5000", ("3.00", "0.00"), None),
    ("02", "10.00", "5.00", "5000", ("15.00", "0.00"), None),
    (" 2", "10.00", "5.00", "5000", ("15.00", "0.00"), None),
    ("2 ", "10.00", "0.00", "5000", ("10.00", "0.00"), None),
    ("6.0", "10.00", "0.00", "5000", ("10.00", "0.00"), None),
    ("2", "0.00", "0.00", "", ("0.00", "0.00"), 1),
    ("6", "40.00", "0.00", "  ", ("40.00", "0.00"), None),
    ("6", "40.00", "0.00", "abc", ("40.00", "0.00"), None),
])
def test_money_table(api, db, admin_token, status, balance, withdrawal, principal, want, approved):
    """Each status code moves the member's money by its row of the table; codes compare as exact texts."""
    put_member(db, phone(1), balance=balance, withdrawal=withdrawal)
    # The order starts in a status none of the rows asks for: a change to the same status moves nothing.
    put_order(db, "1001000000001", PHONE=phone(1), SUM_LOAN=principal, STATUS="0")
    assert set_status(api, admin_token, "1001000000001", status) == OK
    assert member_money(db, phone(1)) == want
    row = order_row(db, "1001000000001")
    assert (row["STATUS"], row["EVER_APPROVED"]) == (status, approved)


def withdraw(api, token):
    return api.post(WITHDRAW, json={"withdrawalPwd": PIN}, token=token).json()


def test_worked_example(api, db, admin_token, web_members):
    """Principal 5000 through 2, the borrower's withdrawal, 4, 6, 5, 2 again and 3 ends as documented."""
    member, token = web_members.add(BALANCE="0.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD=PIN)
    put_order(db, "1101000000001", PHONE=member, SUM_LOAN="5000")
    steps = [("2", ("5000.00", "0.00")), ("withdraw", ("0.00", "5000.00")), ("4", ("5000.00", "0.00")),
             ("6", ("0.00", "5000.00")), ("5", ("5000.00", "0.00")), ("2", ("10000.00", "0.00")),
             ("3", ("0.00", "0.00"))]
    for step, money in steps:
        if step == "withdraw":
            assert withdraw(api, token) == OK
            assert order_row(db, "1101000000001")["STATUS"] == "6"
        else:
            assert set_status(api, admin_token, "1101000000001", step) == OK
        assert member_money(db, member) == money, step


# --- words, content and the order row ----------------------------------------------------------


def test_words_and_content(api, db, admin_token):
    """Words fill name and content; a NULL name keeps the old one; no words row empties both."""
    put_order(db, "1201000000001", STATUS_NAME="old name", STATUS_CONTENT="old content")
    assert set_status(api, admin_token, "1201000000001", "5") == OK  # a deleted word is still found
    row = order_row(db, "1201000000001")
    assert (row["STATUS"], row["STATUS_NAME"], row["STATUS_CONTENT"]) == ("5", "name 5", "content 5")

    assert set_status(api, admin_token, "1201000000001", "907") == OK
    row = order_row(db, "1201000000001")
    assert (row["STATUS_NAME"], row["STATUS_CONTENT"]) == ("name 5", "content 907")

    assert set_status(api, admin_token, "1201000000001", "908") == OK
    row = order_row(db, "1201000000001")
    assert (row["STATUS"], row["STATUS_NAME"], row["STATUS_CONTENT"]) == ("908", "", "")

    assert set_status(api, admin_token, "1201000000001", "4", statusContent="call us") == OK
    assert order_row(db, "1201000000001")["STATUS_CONTENT"] == "call us"
    assert set_status(api, admin_token, "1201000000001", "3", statusContent="") == OK
    assert order_row(db, "1201000000001")["STATUS_CONTENT"] == "content 3"


def test_status_keeps_the_other_columns(api, db, admin_token):
    """The load-modify-save writes the other columns back as they were."""
    put_order(db, "1301000000001", PHONE=phone(1), WITHDRAWAL_DATE=datetime(2024, 2, 2, 3, 4, 5), WALLET="12.34")
    before = order_row(db, "1301000000001")
    assert set_status(api, admin_token, "1301000000001", "7") == OK
    after = order_row(db, "1301000000001")
    changed = {k for k in before if before[k] != after[k]}
    assert changed == {"STATUS", "STATUS_NAME", "STATUS_CONTENT"}


def test_without_member_no_money_moves(api, db, admin_token):
    """An order whose phone names no member (or no phone) changes status without money or approval."""
    put_member(db, phone(2), balance="1.00")
    put_order(db, "1401000000001", PHONE=phone(1))
    put_order(db, "1401000000002", PHONE=None)
    put_order(db, "1401000000003", PHONE="")
    for order_id in ("1401000000001", "1401000000002", "1401000000003"):
        assert set_status(api, admin_token, order_id, "2") == OK
        row = order_row(db, order_id)
        assert (row["STATUS"], row["EVER_APPROVED"]) == ("2", None)
    assert member_money(db, phone(2)) == ("1.00", "0.00")


def test_deleted_order_changes_and_approval_stays(api, db, admin_token):
    """A deleted order is changed like any other; EVER_APPROVED never goes back."""
    put_member(db, phone(1))
    put_order(db, "1501000000001", PHONE=phone(1), DELETED=1)
    assert set_status(api, admin_token, "1501000000001", "2") == OK
    assert set_status(api, admin_token, "1501000000001", "3") == OK
    row = order_row(db, "1501000000001")
    assert (row["STATUS"], row["EVER_APPROVED"], row["DELETED"]) == ("3", 1, 1)


@pytest.mark.parametrize("body,msg", [
    ({"orderId": "1601000000001"}, "状态不能为空"),
    ({"orderId": "1601000000001", "status": ""}, "状态不能为空"),
    ({"orderId": "1601000000001", "status": 2}, "状态不能为空"),
    ({"orderId": "nope", "status": "2"}, "订单不存在"),
    ({"status": "2"}, "订单不存在"),
    ({"orderId": "", "status": "2"}, "订单不存在"),
    ({"orderId": ["1601000000001"], "status": "2"}, "订单不存在"),
    ({"orderId": "1" * 10000, "status": "2"}, "订单不存在"),
])
def test_update_refusals(api, db, admin_token, body, msg):
    """Missing or wrong-typed status and unknown orders are refused; nothing changes."""
    put_member(db, phone(1))
    put_order(db, "1601000000001", PHONE=phone(1))
    assert post(api, admin_token, UPDATE, body) == refused(msg)
    assert order_row(db, "1601000000001")["STATUS"] == "1"
    assert member_money(db, phone(1)) == ("0.00", "0.00")


@pytest.mark.parametrize("principal", ["1e30", "1e309", "9" * 10000, "999999999999999999.99"])
def test_money_beyond_the_columns_is_refused_whole(api, db, admin_token, principal):
    """A principal the money columns cannot hold fails the change: neither money nor status moves."""
    put_member(db, phone(1), balance="0.01")
    put_order(db, "1701000000001", PHONE=phone(1), SUM_LOAN=principal[:64] if len(principal) > 64 else principal)
    body = set_status(api, admin_token, "1701000000001", "2")
    assert body == {"code": 7000, "msg": STATUS_FAILED}  # the database's text stays in the log
    row = order_row(db, "1701000000001")
    assert (row["STATUS"], row["EVER_APPROVED"]) == ("1", None)
    assert member_money(db, phone(1)) == ("0.01", "0.00")


def test_failed_order_write_keeps_the_money(api, db, admin_token):
    """When the order cannot be written the member's money is not moved either (one transaction)."""
    put_member(db, phone(1))
    put_order(db, "1801000000001", PHONE=phone(1))
    body = set_status(api, admin_token, "1801000000001", "2", statusContent="x" * 70000)  # beyond TEXT
    assert body == {"code": 7000, "msg": STATUS_FAILED}  # the database's text stays in the log
    assert member_money(db, phone(1)) == ("0.00", "0.00")
    assert order_row(db, "1801000000001")["STATUS"] == "1"


@pytest.mark.parametrize("server_mode", ["", "NO_ENGINE_SUBSTITUTION"])
def test_strict_mode_does_not_depend_on_the_server(spawn_server, db, admin_token, server_mode):
    """A server whose global sql_mode is not strict would cut the content to fit and answer SUCCESS with
    the money moved; the service sets its own strict mode on every connection, so the change fails whole."""
    with db.cursor() as cur:
        cur.execute("SELECT @@GLOBAL.sql_mode AS m")
        saved = cur.fetchone()["m"]
        cur.execute("SET GLOBAL sql_mode = %s", (server_mode,))
    try:
        server = spawn_server()  # its connections are opened now, under the lax global mode
        put_member(db, phone(1))
        put_order(db, "1851000000001", PHONE=phone(1))
        body = Api(server.base_url).post(UPDATE, json={"orderId": "1851000000001", "status": "2",
                                                       "statusContent": "x" * 70000}, token=admin_token).json()
        with db.cursor() as cur:
            cur.execute("SELECT @@GLOBAL.sql_mode AS m")
            assert cur.fetchone()["m"] == server_mode
    finally:
        with db.cursor() as cur:
            cur.execute("SET GLOBAL sql_mode = %s", (saved,))
    assert body["code"] == 7000 and body["msg"].startswith("更新状态失败: "), body
    assert member_money(db, phone(1)) == ("0.00", "0.00")
    assert order_row(db, "1851000000001")["STATUS"] == "1"


# --- batch -------------------------------------------------------------------------------------


def test_batch_answers_failures_in_order(api, db, admin_token):
    """Each order changes on its own; failures are listed in request order with their messages."""
    put_member(db, phone(1))
    put_order(db, "1901000000001", PHONE=phone(1), SUM_LOAN="100")
    put_order(db, "1901000000002", PHONE=phone(1), SUM_LOAN="1e30")  # its money cannot be stored
    put_order(db, "1901000000003", PHONE=phone(1), SUM_LOAN="200")
    r = api.post(BATCH, json={"orderIds": ["missing-b", "1901000000001", "1901000000002", "missing-a",
                                           "1901000000003", "1901000000001"], "status": 2}, token=admin_token)
    text = r.text
    body = r.json()
    assert text.index('"failed"') < text.index('"failedCount"') < text.index('"successCount"')
    assert text.index('"msg"') < text.index('"orderId"')
    assert (body["code"], body["msg"]) == (0, "SUCCESS")
    data = body["data"]
    assert (data["successCount"], data["failedCount"]) == (3, 3)
    assert [f["orderId"] for f in data["failed"]] == ["missing-b", "1901000000002", "missing-a"]
    assert data["failed"][0] == {"msg": "订单不存在", "orderId": "missing-b"}
    assert data["failed"][1]["msg"] == STATUS_FAILED
    # Listed twice, the first order is credited once: the second change finds it in status 2 already.
    assert member_money(db, phone(1)) == ("300.00", "0.00")
    assert [order_row(db, f"190100000000{n}")["STATUS"] for n in (1, 2, 3)] == ["2", "1", "2"]


@pytest.mark.parametrize("status,code", [(2, "2"), (2.9, "2"), (-1.5, "-1"), ("2", "2"), (" 2", " 2"),
                                         (True, "true"), ({"a": 1}, '{"a":1}'), ([2], "[2]")])
def test_batch_status_values(api, db, admin_token, status, code):
    """A number is truncated toward zero, a string used as it is, anything else taken as its JSON text."""
    put_order(db, "2001000000001")
    body = post(api, admin_token, BATCH, {"orderIds": ["2001000000001"], "status": status})
    assert body == {**OK, "data": {"failed": [], "failedCount": 0, "successCount": 1}}
    assert order_row(db, "2001000000001")["STATUS"] == code


def test_batch_with_empty_status_text(api, db, admin_token):
    """An empty status text fails every order with the empty-status message."""
    put_order(db, "2101000000001")
    body = post(api, admin_token, BATCH, {"orderIds": ["2101000000001"], "status": ""})
    assert body["data"] == {"failed": [{"msg": "状态不能为空", "orderId": "2101000000001"}], "failedCount": 1,
                            "successCount": 0}


@pytest.mark.parametrize("body", [{}, {"status": "2"}, {"orderIds": [], "status": "2"}, {"orderIds": ["x"]},
                                  {"orderIds": ["x"], "status": None}, {"orderIds": "x", "status": "2"},
                                  {"orderIds": [1, 2], "status": "2"}, {"orderIds": ["x", None], "status": "2"}])
def test_batch_refusals(api, db, admin_token, body):
    """Without order IDs (as a list of strings) or without a status the batch is refused as a whole."""
    put_order(db, "x")
    assert post(api, admin_token, BATCH, body) == refused("请先选择订单和新状态")
    assert order_row(db, "x")["STATUS"] == "1"


# --- concurrency -------------------------------------------------------------------------------


def run_together(jobs):
    start = threading.Barrier(len(jobs))
    errors = []

    def run(job):
        try:
            start.wait()
            job()
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors


def test_concurrent_status_changes_of_one_member(api, db, admin_token):
    """Ten approvals of one member's orders at once credit every principal exactly once."""
    put_member(db, phone(1))
    ids = [f"22010000000{n:02d}" for n in range(10)]
    for n, order_id in enumerate(ids):
        put_order(db, order_id, PHONE=phone(1), SUM_LOAN=str(100 + n))
    answers = []
    run_together([lambda o=o: answers.append(set_status(api, admin_token, o, "2")) for o in ids])
    assert answers == [OK] * 10
    assert member_money(db, phone(1)) == ("1045.00", "0.00")


def test_concurrent_status_changes_and_withdrawals(api, db, admin_token, web_members):
    """Approvals racing withdrawals never lose or double money: balance + withdrawn = credited principals."""
    member, token = web_members.add(BALANCE="0.00", WITHDRAWAL="0.00", WITHDRAWAL_PWD=PIN)
    ids = [f"23010000000{n:02d}" for n in range(10)]
    for order_id in ids:
        put_order(db, order_id, PHONE=member, SUM_LOAN="100")
    withdrawals = []
    jobs = [lambda o=o: set_status(api, admin_token, o, "2") for o in ids]
    jobs += [lambda: withdrawals.append(withdraw(api, token))] * 5
    run_together(jobs)
    balance, withdrawn = member_money(db, member)
    assert float(balance) + float(withdrawn) == 1000.0
    assert all(w in (OK, refused("账户暂时不能提现")) for w in withdrawals), withdrawals

    # Two batches over the same orders at once: each order is approved, and credited, once.
    with db.cursor() as cur:
        cur.execute("UPDATE MEMBER_INFO SET BALANCE=0, WITHDRAWAL=0 WHERE ID=%s", (member,))
        cur.execute("UPDATE ORDER_INFO SET STATUS='1' WHERE PHONE=%s", (member,))
    batch = {"orderIds": ids, "status": "2"}
    run_together([lambda: post(api, admin_token, BATCH, batch)] * 2)
    assert member_money(db, member) == ("1000.00", "0.00")


# --- the same status twice -------------------------------------------------------------------


@pytest.mark.parametrize("status,start,once", [
    ("2", ("100.00", "50.00"), ("5150.00", "0.00")),
    ("2", ("100.00", "-20.00"), ("5100.00", "0.00")),
    ("6", ("12000.00", "0.00"), ("7000.00", "5000.00")),
])
def test_same_status_twice_moves_money_once(api, db, admin_token, status, start, once):
    """A change to the status the order already has moves no money, but still applies words and content."""
    put_member(db, phone(1), balance=start[0], withdrawal=start[1])
    put_order(db, "2401000000001", PHONE=phone(1), SUM_LOAN="5000", STATUS="9")
    assert set_status(api, admin_token, "2401000000001", status) == OK
    assert member_money(db, phone(1)) == once
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET STATUS_NAME='old', STATUS_CONTENT='old' WHERE ORDER_ID=%s",
                    ("2401000000001",))
    assert set_status(api, admin_token, "2401000000001", status, statusContent="again") == OK
    assert member_money(db, phone(1)) == once
    row = order_row(db, "2401000000001")
    assert (row["STATUS"], row["STATUS_NAME"], row["STATUS_CONTENT"]) == (status, f"name {status}", "again")


def test_another_status_and_back_moves_money(api, db, admin_token):
    """Status 2, then 5, then 2 again credits the principal twice, as the table says."""
    put_member(db, phone(1))
    put_order(db, "2501000000001", PHONE=phone(1), SUM_LOAN="5000")
    for status, money in [("2", "5000.00"), ("2", "5000.00"), ("5", "5000.00"), ("2", "10000.00"),
                          ("2", "10000.00")]:
        assert set_status(api, admin_token, "2501000000001", status) == OK
        assert member_money(db, phone(1)) == (money, "0.00"), status


@pytest.mark.parametrize("status,balance,want", [("2", "0.00", ("5000.00", "0.00")),
                                                  ("6", "12000.00", ("7000.00", "5000.00"))])
def test_simultaneous_identical_changes_move_money_once(api, db, admin_token, status, balance, want):
    """Ten identical changes of one order sent at once all succeed and move the principal once."""
    put_member(db, phone(1), balance=balance)
    put_order(db, "2601000000001", PHONE=phone(1), SUM_LOAN="5000")
    answers = []
    run_together([lambda: answers.append(set_status(api, admin_token, "2601000000001", status))] * 10)
    assert answers == [OK] * 10
    assert member_money(db, phone(1)) == want
    row = order_row(db, "2601000000001")
    assert (row["STATUS"], row["EVER_APPROVED"]) == (status, 1 if status == "2" else None)


def test_batch_listing_an_order_twice_credits_once(api, db, admin_token):
    """An ID listed twice in one batch counts two successes and credits its principal once."""
    put_member(db, phone(1))
    put_order(db, "2701000000001", PHONE=phone(1), SUM_LOAN="5000")
    put_order(db, "2701000000002", PHONE=phone(1), SUM_LOAN="0.10")
    ids = ["2701000000001", "2701000000002", "2701000000001", "2701000000002"]
    body = post(api, admin_token, BATCH, {"orderIds": ids, "status": "2"})
    assert body == {**OK, "data": {"failed": [], "failedCount": 0, "successCount": 4}}
    assert member_money(db, phone(1)) == ("5000.10", "0.00")


# --- instalment marking ------------------------------------------------------------------------


def test_mark_twice_keeps_the_first_repay_date(api, db, admin_token):
    """Marking is idempotent: the second mark answers SUCCESS and keeps the first repay date."""
    put_member(db, phone(1), balance="5.00")
    put_order(db, "2401000000001", PHONE=phone(1), STATUS="2")
    created = datetime(2024, 1, 1, 9, 0, 0)
    put_plan(db, "2401000000001", [(created + timedelta(days=30 * i), 0, None) for i in (1, 2, 3)],
             create_time=created)
    assert post(api, admin_token, MARK, {"orderId": "2401000000001", "periodNo": 2}) == OK
    rows = plan_rows(db, "2401000000001")
    assert [r["STATUS"] for r in rows] == [0, 1, 0] and rows[1]["REPAY_DATE"] is not None
    long_ago = datetime(2020, 5, 5, 5, 5, 5)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_REPAY_PLAN SET REPAY_DATE=%s WHERE ORDER_ID=%s AND PERIOD_NO=2",
                    (long_ago, "2401000000001"))
    assert post(api, admin_token, MARK, {"orderId": "2401000000001", "periodNo": 2}) == OK
    assert plan_rows(db, "2401000000001")[1]["REPAY_DATE"] == long_ago
    assert order_row(db, "2401000000001")["STATUS"] == "2"
    assert member_money(db, phone(1)) == ("5.00", "0.00")


def test_concurrent_marks_keep_one_repay_date(api, db, admin_token):
    """Marks of one instalment at the same moment all succeed and the instalment is marked once."""
    put_order(db, "2501000000001")
    put_plan(db, "2501000000001", [(datetime(2024, 2, 1), 0, None)])
    answers = []
    run_together([lambda: answers.append(post(api, admin_token, MARK, {"orderId": "2501000000001",
                                                                       "periodNo": 1}))] * 8)
    assert answers == [OK] * 8
    assert plan_rows(db, "2501000000001")[0]["STATUS"] == 1


def test_mark_takes_the_order_before_the_instalment(api, db, admin_token):
    """A mark locks its order before the instalment, as every instalment write does (the instalment's
    triggers update the order's counts): a writer holding the order that then writes the instalment
    goes on, where locking the other way round ends in a deadlock. The order counts the repayment."""
    put_order(db, "2701000000001")
    put_plan(db, "2701000000001", [(datetime(2024, 2, 1), 0, None), (datetime(2024, 3, 1), 0, None)])
    writer = db_connect()
    try:
        with writer.cursor() as cur:
            cur.execute("START TRANSACTION")
            cur.execute("SELECT ORDER_ID FROM ORDER_INFO WHERE ORDER_ID = '2701000000001' FOR UPDATE")
            answers = []
            marking = threading.Thread(target=lambda: answers.append(
                post(api, admin_token, MARK, {"orderId": "2701000000001", "periodNo": 1})))
            marking.start()
            marking.join(0.5)
            assert marking.is_alive()
            cur.execute("UPDATE ORDER_REPAY_PLAN SET AMOUNT = 1 WHERE ORDER_ID = '2701000000001' AND PERIOD_NO = 1")
            cur.execute("COMMIT")
        marking.join(10)
        assert answers == [OK]
    finally:
        writer.close()
    assert [(r["STATUS"], r["AMOUNT"]) for r in plan_rows(db, "2701000000001")] == [(1, Decimal("1.00")),
                                                                                   (0, Decimal("838.33"))]
    assert order_row(db, "2701000000001")["PAID_COUNT"] == 1


@pytest.mark.parametrize("body,msg", [
    ({"periodNo": 1}, "参数错误"), ({"orderId": "", "periodNo": 1}, "参数错误"),
    ({"orderId": "2601000000001"}, "参数错误"), ({"orderId": "2601000000001", "periodNo": 0}, "参数错误"),
    ({"orderId": "2601000000001", "periodNo": -1}, "参数错误"),
    ({"orderId": "2601000000001", "periodNo": "1"}, "参数错误"),
    ({"orderId": "2601000000001", "periodNo": 1.5}, "参数错误"),
    ({"orderId": "2601000000001", "periodNo": 2**64}, "参数错误"),
    ({"orderId": 2601000000001, "periodNo": 1}, "参数错误"),
    ({"orderId": "2601000000001", "periodNo": 4}, "该期还款计划不存在"),
    ({"orderId": "2601000000001", "periodNo": 2**63 - 1}, "该期还款计划不存在"),
    ({"orderId": "x" * 10000, "periodNo": 1}, "该期还款计划不存在"),
])
def test_mark_refusals(api, db, admin_token, body, msg):
    """Missing or wrong-typed parameters and unknown instalments are refused; nothing is marked."""
    put_order(db, "2601000000001")
    put_plan(db, "2601000000001", [(datetime(2024, 2, 1), 0, None)])
    assert post(api, admin_token, MARK, body) == refused(msg)
    assert plan_rows(db, "2601000000001")[0]["STATUS"] == 0


@pytest.mark.parametrize("path", [UPDATE, BATCH, MARK])
def test_status_endpoints_need_an_administrator(api, path):
    """The status endpoints refuse a caller without a session."""
    assert api.post(path, json={}).json() == {"code": 401, "msg": "请先登录"}
