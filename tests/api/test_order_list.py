"""Back-office listings: orders, instalments, the repayment summary with pinned orders first, and pins."""

from datetime import datetime

import pytest

from backoffice_rows import (OK, PIN_KEY, SYS_ERR, days, db_today, order_tables, phone, post,  # noqa: F401
                             put_member, put_order, put_plan)
from conftest import Api

ORDER_LIST = "/vemo/admin/order/list"
PLAN_LIST = "/vemo/admin/order/repayPlan/list"
SUMMARY = "/vemo/admin/order/repayPlan/orderList"
PIN = "/vemo/admin/order/pin"
PINNED = "/vemo/admin/order/pinnedList"

pytestmark = pytest.mark.usefixtures("order_tables")


def ids(answer, key="orderId"):
    return [row[key] for row in answer["data"]["items"]]


def month_plan(db, order_id, created, n=3, paid=0, phone_=None):
    periods = [(created + days(30 * i), 1 if i <= paid else 0, created + days(30 * i) if i <= paid else None)
               for i in range(1, n + 1)]
    put_plan(db, order_id, periods, phone_=phone_, create_time=created)


# --- order list --------------------------------------------------------------------------------


def test_order_list_rows_and_member_columns(api, db, admin_token):
    """Orders list newest first with the member's name, money and login columns; deleted ones are hidden."""
    put_member(db, phone(1), balance="12.5", withdrawal="0.00", NAME="Member Name", DEVICE_TYPE="ios",
               LAST_LOGIN_IP="10.0.0.1", LAST_LOGIN_COUNTRY="CN", LAST_LOGIN_CITY="SZ")
    put_order(db, "0101000000001", PHONE=phone(1), NAME="Order Name", CREATE_DATE=datetime(2024, 1, 2, 3, 4, 5))
    put_order(db, "0101000000002", PHONE=phone(2), NAME="Orphan", CREATE_DATE=datetime(2024, 1, 3), WALLET=None)
    put_order(db, "0101000000003", PHONE=phone(1), CREATE_DATE=datetime(2024, 1, 4), DELETED=1)
    body = post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 10})
    assert {k: body[k] for k in ("code", "msg", "allCount", "pageCount", "pageNum", "pageSize")} == \
        {"code": 0, "msg": "success", "allCount": 2, "pageCount": 1, "pageNum": 1, "pageSize": 10}
    assert ids(body) == ["0101000000002", "0101000000001"]
    orphan, mine = body["data"]["items"]
    assert (mine["phone"], mine["name"], mine["balance"], mine["withdrawal"], mine["wallet"]) == \
        (phone(1), "Member Name", 12.5, 0.0, 0.0)
    assert (mine["deviceType"], mine["lastLoginIp"], mine["lastLoginCountry"], mine["lastLoginCity"]) == \
        ("ios", "10.0.0.1", "CN", "SZ")
    assert mine["createDate"] == "2024-01-02 03:04:05"
    assert (orphan["phone"], orphan["name"], orphan["balance"], orphan["wallet"], orphan["deviceType"]) == \
        (phone(2), "Orphan", None, None, None)
    assert '"balance":12.50' in api.post(ORDER_LIST, json={"pageNum": 1, "pageSize": 10}, token=admin_token).text


@pytest.mark.parametrize("page,want", [
    ({"pageNum": 0, "pageSize": 10}, None), ({"pageNum": 1, "pageSize": -1}, None),
    ({"pageNum": -3, "pageSize": 5}, None), ({"pageNum": 1, "pageSize": 0}, (0, [])),
    ({"pageNum": 0, "pageSize": 0}, (0, [])), ({"pageNum": 2, "pageSize": 2}, (2, ["0101000000001"])),
    ({"pageNum": 2**63 - 1, "pageSize": 2**62}, (1, [])), ({"pageNum": "1", "pageSize": 10}, None),
])
def test_order_list_takes_the_page_as_sent(api, db, admin_token, page, want):
    """No defaults: page 0 of 10 or a negative size fails (8000); size 0 is an empty page, pageCount 0."""
    for n in (1, 2, 3):
        put_order(db, f"010100000000{n}", CREATE_DATE=datetime(2024, 1, n))
    body = post(api, admin_token, ORDER_LIST, page)
    if want is None:
        assert body == SYS_ERR
        return
    page_count, listed = want
    assert (body["code"], body["allCount"], body["pageCount"], ids(body)) == (0, 3, page_count, listed)
    assert (body["pageNum"], body["pageSize"]) == (page["pageNum"], page["pageSize"])


def test_order_list_filters(api, db, admin_token):
    """Phone or name (order's or member's), status and channel exactly, a creation-time window."""
    put_member(db, phone(1), NAME="Zhao Member")
    put_order(db, "0201000000001", PHONE=phone(1), NAME="Order One", STATUS="2", CHANNEL_CODE="CH1",
              CREATE_DATE=datetime(2024, 3, 1, 0, 0, 0))
    put_order(db, "0201000000002", PHONE=phone(2), NAME="Zhao Two", STATUS="2", CHANNEL_CODE="CH2",
              CREATE_DATE=datetime(2024, 3, 2, 12, 0, 0))
    put_order(db, "0201000000003", PHONE=phone(3), NAME="Qian", STATUS="22", CHANNEL_CODE="CH1",
              CREATE_DATE=datetime(2024, 3, 3, 0, 0, 0))

    def found(body):
        return ids(post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 10, **body}))

    assert found({"phone": "0000003", "name": "Zhao"}) == ["0201000000003", "0201000000002", "0201000000001"]
    assert found({"name": "Member"}) == ["0201000000001"]
    assert found({"name": "One"}) == ["0201000000001"]  # the order's own name counts too
    assert found({"status": "2"}) == ["0201000000002", "0201000000001"]
    assert found({"channelCode": "CH1"}) == ["0201000000003", "0201000000001"]
    assert found({"startTime": "2024-03-02", "endTime": "2024-03-03"}) == ["0201000000003", "0201000000002"]
    assert found({"endTime": "2024-03-02"}) == ["0201000000001"]
    assert found({"orderId": "0201000000001", "dueToday": "1"}) == ["0201000000003", "0201000000002",
                                                                    "0201000000001"]


@pytest.mark.parametrize("body,listed", [
    ({"param": {"phone": 138}}, 2),
    ({"param": {"phone": "0000001"}}, 1),
    ({"phone": "0000002", "param": {"phone": "0000001"}}, 1),
    ({"param": {"status": 2, "channelCode": True}}, 2),
    ({"param": {"status": "2"}}, 1),
])
def test_order_list_filters_from_param(api, db, admin_token, body, listed):
    """param fills an empty filter only with a JSON string; a top-level value wins."""
    put_order(db, "0301000000001", PHONE=phone(1), STATUS="2")
    put_order(db, "0301000000002", PHONE=phone(2), STATUS="1")
    answer = post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 10, **body})
    assert answer["allCount"] == listed


# --- instalment list ---------------------------------------------------------------------------


def test_plan_list_rows_order_and_clamped_paging(api, db, admin_token):
    """Instalments list newest order first, by number within an order; page 0 / size 0 mean 1 / 10."""
    old, new = datetime(2024, 1, 1, 9, 0, 0), datetime(2024, 2, 1, 9, 0, 0)
    put_order(db, "0101000000001", PHONE=phone(1), NAME="Old", CREATE_DATE=old)
    put_order(db, "0201000000002", PHONE=phone(2), NAME="New", CREATE_DATE=new, SUM_LOAN="800",
              LOAN_DEADLINE="2", REPAYMENT_AMOUNT="804.80")
    month_plan(db, "0101000000001", old, n=2, phone_=phone(1))
    month_plan(db, "0201000000002", new, n=2, paid=1, phone_=phone(2))

    body = post(api, admin_token, PLAN_LIST, {"pageNum": 0, "pageSize": 0})
    assert {k: body[k] for k in ("code", "msg", "allCount", "pageCount", "pageNum", "pageSize")} == \
        {"code": 0, "msg": "success", "allCount": 4, "pageCount": 1, "pageNum": 1, "pageSize": 10}
    items = body["data"]["items"]
    assert [(i["orderId"], i["periodNo"]) for i in items] == [
        ("0201000000002", 1), ("0201000000002", 2), ("0101000000001", 1), ("0101000000001", 2)]
    first = items[0]
    assert list(first) == ["id", "orderId", "phone", "periodNo", "deadlineType", "amount", "dueDate", "status",
                           "repayDate", "createTime", "name", "sumLoan", "loanDeadline", "repaymentAmount",
                           "totalPeriods", "paidCount"]
    assert first["amount"] == 838.33 and first["status"] == 1 and first["repayDate"] == "2024-03-02 09:00:00"
    assert (first["name"], first["sumLoan"], first["loanDeadline"], first["repaymentAmount"]) == \
        ("New", "800", "2", "804.80")
    assert first["dueDate"] == "2024-03-02 09:00:00" and first["createTime"] == "2024-02-01 09:00:00"
    assert first["totalPeriods"] is None and first["paidCount"] is None

    page2 = post(api, admin_token, PLAN_LIST, {"pageNum": 2, "pageSize": 3})
    assert (page2["allCount"], page2["pageCount"], len(page2["data"]["items"])) == (4, 2, 1)
    far = post(api, admin_token, PLAN_LIST, {"pageNum": 2**63 - 1, "pageSize": 2**63 - 1})
    assert far["code"] == 0 and far["data"]["items"] == []


def test_plan_list_filters_deleted_and_orphans(api, db, admin_token):
    """Filters match by contains (status exactly); deleted orders are hidden, orphan instalments shown."""
    created = datetime(2024, 3, 1, 8, 0, 0)
    put_order(db, "0301000000001", PHONE=phone(1), NAME="Alice", CREATE_DATE=created)
    put_order(db, "0301000000002", PHONE=phone(2), NAME="Bob", CREATE_DATE=created, DELETED=1)
    month_plan(db, "0301000000001", created, n=2, paid=1, phone_=phone(1))
    month_plan(db, "0301000000002", created, n=2, phone_=phone(2))
    month_plan(db, "0301000000099", created, n=1, phone_=phone(9))  # its order row is gone

    def plan_ids(body):
        return sorted((i["orderId"], i["periodNo"]) for i in post(api, admin_token, PLAN_LIST, body)["data"]["items"])

    assert plan_ids({}) == [("0301000000001", 1), ("0301000000001", 2), ("0301000000099", 1)]
    assert plan_ids({"phone": "0000001"}) == [("0301000000001", 1), ("0301000000001", 2)]
    assert plan_ids({"name": "lic"}) == [("0301000000001", 1), ("0301000000001", 2)]
    assert plan_ids({"orderId": "099"}) == [("0301000000099", 1)]
    assert plan_ids({"status": "1"}) == [("0301000000001", 1)]
    assert plan_ids({"param": {"status": "0", "orderId": 1}}) == [("0301000000001", 2), ("0301000000099", 1)]
    assert plan_ids({"status": "1", "param": {"status": "0"}}) == [("0301000000001", 1)]
    assert plan_ids({"name": "Bob"}) == []
    assert plan_ids({"name": "%"}) == [("0301000000001", 1), ("0301000000001", 2)]


# --- repayment summary -------------------------------------------------------------------------


def test_summary_figures(api, db, admin_token):
    """Paid count, next due date, last repay date and overdue days follow the database's today."""
    today = db_today(db)
    put_order(db, "0401000000001", PHONE=phone(1), NAME="Late", CREATE_DATE=today - days(40), DEADLINE_TYPE=1,
              LOAN_DEADLINE="3", SUM_LOAN="3000", REPAYMENT_AMOUNT="3018.00")
    put_plan(db, "0401000000001", [
        (today - days(10) + days(0.5), 1, today - days(9)),   # repaid
        (today - days(1) + days(0.9), 0, None),               # due yesterday 21:36, unpaid
        (today + days(29), 0, None),
    ], phone_=phone(1), create_time=today - days(40))
    put_order(db, "0401000000002", PHONE=phone(2), NAME="Done", CREATE_DATE=today - days(50))
    put_plan(db, "0401000000002", [(today - days(20), 1, today - days(21)), (today - days(5), 1, today - days(6))],
             phone_=phone(2), create_time=today - days(50))
    put_order(db, "0401000000003", PHONE=phone(3), CREATE_DATE=today - days(60))
    put_plan(db, "0401000000003", [(today - days(3), None, None), (today, 0, None)], create_time=today - days(60))
    put_order(db, "0401000000004", PHONE=phone(4), CREATE_DATE=today)  # no instalments: not listed

    body = post(api, admin_token, SUMMARY, {})
    assert (body["code"], body["msg"], body["allCount"], body["pageNum"], body["pageSize"]) == (0, "success", 3, 1, 10)
    rows = {r["orderId"]: r for r in body["data"]["items"]}
    assert ids(body) == ["0401000000001", "0401000000002", "0401000000003"]
    late = rows["0401000000001"]
    assert list(late) == ["id", "orderId", "phone", "periodNo", "deadlineType", "amount", "dueDate", "status",
                          "repayDate", "createTime", "name", "sumLoan", "loanDeadline", "repaymentAmount",
                          "totalPeriods", "paidCount", "nextDueDate", "lastRepayDate", "overdueDays"]
    assert (late["totalPeriods"], late["paidCount"], late["overdueDays"]) == (3, 1, 1)
    assert late["nextDueDate"] == (today - days(1) + days(0.9)).strftime("%Y-%m-%d %H:%M:%S")
    assert late["lastRepayDate"] == (today - days(9)).strftime("%Y-%m-%d %H:%M:%S")
    assert (late["phone"], late["name"], late["sumLoan"], late["loanDeadline"], late["deadlineType"],
            late["repaymentAmount"]) == (phone(1), "Late", "3000", "3", 1, "3018.00")
    assert all(late[k] is None for k in ("id", "periodNo", "amount", "dueDate", "status", "repayDate", "createTime"))
    done = rows["0401000000002"]
    assert (done["paidCount"], done["overdueDays"], done["nextDueDate"]) == (2, None, None)
    assert done["lastRepayDate"] == (today - days(6)).strftime("%Y-%m-%d %H:%M:%S")
    # A NULL status is unpaid for the next due date but not overdue; an instalment due today is not overdue.
    nulls = rows["0401000000003"]
    assert nulls["nextDueDate"] == (today - days(3)).strftime("%Y-%m-%d %H:%M:%S")
    assert (nulls["paidCount"], nulls["overdueDays"], nulls["lastRepayDate"]) == (0, None, None)


@pytest.mark.parametrize("due_today,listed", [
    ("1", ["0501000000001"]), ("true", ["0501000000001"]), ("True", None), ("yes", None), ("", None),
    (1, None), (True, None)])
def test_summary_due_today(api, db, admin_token, due_today, listed):
    """dueToday keeps orders with an unpaid instalment due today, only for the texts 1 and true."""
    today = db_today(db)
    put_order(db, "0501000000001", CREATE_DATE=today - days(30))
    put_plan(db, "0501000000001", [(today + days(0.99), 0, None)], create_time=today - days(30))
    put_order(db, "0501000000002", CREATE_DATE=today - days(31))
    put_plan(db, "0501000000002", [(today + days(0.5), 1, today)], create_time=today - days(31))
    put_order(db, "0501000000003", CREATE_DATE=today - days(32))
    put_plan(db, "0501000000003", [(today + days(1), 0, None)], create_time=today - days(32))
    everything = ["0501000000001", "0501000000002", "0501000000003"]
    assert ids(post(api, admin_token, SUMMARY, {"dueToday": due_today})) == (listed or everything)
    assert ids(post(api, admin_token, SUMMARY, {"param": {"dueToday": due_today}})) == (listed or everything)


def test_summary_filters(api, db, admin_token):
    """Phone or name (either matches), order ID contains; deleted orders and status filters are ignored."""
    created = datetime(2024, 5, 1, 8, 0, 0)
    for n, name, deleted in ((1, "Zhang", 0), (2, "Wang", 0), (3, "Zhang", 1)):
        put_order(db, f"060100000000{n}", PHONE=phone(n), NAME=name, CREATE_DATE=created + days(n), DELETED=deleted)
        month_plan(db, f"060100000000{n}", created + days(n), n=1)

    def found(body):
        return ids(post(api, admin_token, SUMMARY, body))

    assert found({"phone": "0000002", "name": "Zhang"}) == ["0601000000002", "0601000000001"]
    assert found({"param": {"phone": "0000002"}}) == ["0601000000002"]
    assert found({"orderId": "00001"}) == ["0601000000001"]
    assert found({"status": "9", "channelCode": "x", "startTime": "2030-01-01"}) == ["0601000000002", "0601000000001"]


def test_pinned_orders_come_first(api, db, rds, admin_token):
    """A pinned old order leads page 1; unpinned it returns to its place; pins never change the count."""
    base = datetime(2023, 1, 1, 8, 0, 0)
    for n in range(1, 13):
        put_order(db, f"07010000000{n:02d}", CREATE_DATE=base + days(n))
        month_plan(db, f"07010000000{n:02d}", base + days(n), n=1)
    newest_first = [f"07010000000{n:02d}" for n in range(12, 0, -1)]
    assert ids(post(api, admin_token, SUMMARY, {"pageSize": 5})) == newest_first[:5]

    for order_id in ("0701000000001", "0701000000003", "0999999999999"):
        assert post(api, admin_token, PIN, {"orderId": order_id, "pinned": True}) == OK
    assert rds.smembers(PIN_KEY) == {"0701000000001", "0701000000003", "0999999999999"}
    page1 = post(api, admin_token, SUMMARY, {"pageSize": 5})
    assert ids(page1) == ["0701000000003", "0701000000001"] + newest_first[:3]
    assert (page1["allCount"], page1["pageCount"]) == (12, 3)
    page3 = post(api, admin_token, SUMMARY, {"pageNum": 3, "pageSize": 5})
    assert ids(page3) == ["0701000000004", "0701000000002"]

    # The summary dropped the pin of an order that does not exist.
    assert rds.smembers(PIN_KEY) == {"0701000000001", "0701000000003"}
    assert post(api, admin_token, PIN, {"orderId": "0701000000003", "pinned": False}) == OK
    assert post(api, admin_token, PIN, {"orderId": "0701000000001"}) == OK  # absent pinned unpins
    assert rds.smembers(PIN_KEY) == set()
    assert ids(post(api, admin_token, SUMMARY, {"pageSize": 12})) == newest_first


# --- pins --------------------------------------------------------------------------------------


def test_pin_and_pinned_list(api, db, rds, admin_token):
    """Pins are a Redis set; pinning twice or unpinning an unknown ID is harmless; the pinned list drops
    the IDs of orders that no longer exist (deleted rows stay pinned)."""
    put_order(db, "A1")
    put_order(db, "B2", DELETED=1)
    assert post(api, admin_token, PINNED, {}) == {**OK, "data": {"items": []}}
    for _ in range(2):
        assert post(api, admin_token, PIN, {"orderId": "A1", "pinned": True}) == OK
    assert post(api, admin_token, PIN, {"orderId": "B2", "pinned": True}) == OK
    assert post(api, admin_token, PIN, {"orderId": "nope", "pinned": False}) == OK
    assert rds.smembers(PIN_KEY) == {"A1", "B2"}
    body = post(api, admin_token, PINNED, {})
    assert body["code"] == 0 and sorted(body["data"]["items"]) == ["A1", "B2"]
    assert rds.type(PIN_KEY) == "set" and rds.ttl(PIN_KEY) == -1
    assert post(api, admin_token, PIN, {"orderId": "C3", "pinned": True}) == OK
    with db.cursor() as cur:
        cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID = 'A1'")
    body = post(api, admin_token, PINNED, {})
    assert body["code"] == 0 and body["data"]["items"] == ["B2"]
    assert rds.smembers(PIN_KEY) == {"B2"}


@pytest.mark.parametrize("body", [{}, {"orderId": ""}, {"orderId": 12, "pinned": True}, {"orderId": None},
                                  {"pinned": True}])
def test_pin_requires_order_id(api, rds, admin_token, body):
    """Pin without an order ID text answers code 1 and changes nothing."""
    assert post(api, admin_token, PIN, body) == {"code": 1, "msg": "orderId required"}
    assert not rds.exists(PIN_KEY)


@pytest.mark.parametrize("pinned", ["true", 1, None, {"a": 1}])
def test_pin_with_a_non_boolean_unpins(api, rds, admin_token, pinned):
    """Only the JSON value true pins; any other value counts as absent and removes the pin."""
    rds.sadd(PIN_KEY, "C3")
    assert post(api, admin_token, PIN, {"orderId": "C3", "pinned": pinned}) == OK
    assert not rds.sismember(PIN_KEY, "C3")


def test_pinned_list_of_a_key_of_another_type(api, rds, admin_token):
    """A pin key that is not a set reads as an error: the list is empty and the summary still answers."""
    rds.set(PIN_KEY, "not a set")
    assert post(api, admin_token, PINNED, {}) == {**OK, "data": {"items": []}}
    assert post(api, admin_token, SUMMARY, {})["code"] == 0


# --- hostile input -----------------------------------------------------------------------------


def test_order_list_with_bad_input(api, db, admin_token):
    """Bodies that do not decode read as page 0 of size 0, an empty page; never a crash."""
    put_order(db, "0401000000001")
    for raw in ('{"pageNum": 1e309, "pageSize": 10}', "[1]", "", '{"pageNum": "NaN", "pageSize": "10"}'):
        body = api.post(ORDER_LIST, raw=raw, token=admin_token).json()
        assert (body["code"], body["allCount"], body["pageCount"], body["data"]) == (0, 1, 0, {"items": []})
    huge = "9" * 10000
    body = post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 10, "phone": huge, "name": huge,
                                                  "status": huge, "startTime": huge, "endTime": "NaN"})
    assert (body["code"], body["allCount"]) == (0, 0)


@pytest.mark.parametrize("raw", [
    '{"pageNum": "1e309", "pageSize": "NaN"}', '{"pageNum": 1e309}', '{"pageNum": -5, "pageSize": -7}',
    '{"pageNum": 1.5, "pageSize": 2.5}', '[1, 2]', 'null', '', '{"param": "phone"}', '{"param": [1]}',
    '{"phone": ["1"], "name": {"a": 1}, "orderId": true}', '{"pageNum": 99999999999999999999999}'])
@pytest.mark.parametrize("path", [PLAN_LIST, SUMMARY])
def test_clamped_listings_take_bad_input_as_defaults(api, db, admin_token, raw, path):
    """Bodies that do not decode, or keys of the wrong type, fall back to page 1 of 10 without filters."""
    put_order(db, "0801000000001", CREATE_DATE=datetime(2024, 1, 1))
    month_plan(db, "0801000000001", datetime(2024, 1, 1), n=1)
    r = api.post(path, raw=raw, token=admin_token)
    body = r.json()
    assert (body["code"], body["pageNum"], body["pageSize"], body["allCount"]) == (0, 1, 10, 1)


@pytest.mark.parametrize("path", [PLAN_LIST, SUMMARY])
def test_listings_with_huge_filter_texts(api, db, admin_token, path):
    """A 10,000-digit filter text is a plain bound value: no match, no failure."""
    put_order(db, "0901000000001", CREATE_DATE=datetime(2024, 1, 1))
    month_plan(db, "0901000000001", datetime(2024, 1, 1), n=1)
    huge = "9" * 10000
    body = post(api, admin_token, path, {"phone": huge, "name": huge, "orderId": huge, "param": {"name": huge}})
    assert (body["code"], body["allCount"], body["data"]["items"]) == (0, 0, [])


def test_a_page_too_large_for_memory_fails_alone(spawn_server, api, db, admin_token):
    """A page whose rows pass DB_MAX_RESULT_MB in memory answers 8000 (logged) instead of being read whole;
    the connection cut in the middle of the result is dropped, and the next page of the same worker is
    answered."""
    with db.cursor() as cur:  # about 2 KB per order row in memory: 1 MiB is some 500 rows
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, DELETED, BANK_CARD) "
                    "SELECT CONCAT('1001', LPAD(seq, 9, '0')), %s, REPEAT('n', 40), "
                    "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq MINUTE, '1', 0, REPEAT('6', 19) "
                    "FROM seq_1_to_2000", (phone(1),))
    s = spawn_server({"DB_MAX_RESULT_MB": "1", "HTTP_WORKERS": "1"})
    small = Api(s.base_url)

    def page(size, num=1):
        return post(small, admin_token, ORDER_LIST, {"pageNum": num, "pageSize": size})

    assert page(2000) == SYS_ERR
    assert "result larger than 1 MiB" in s.log_path.read_text(errors="replace")
    body = page(100, 3)
    assert (body["code"], body["allCount"], len(body["data"]["items"])) == (0, 2000, 100)
    assert body["data"]["items"][0]["orderId"] == "1001000001800"
    # The service's own instance has the default bound: the whole list is one page there.
    assert len(post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 2000})["data"]["items"]) == 2000


@pytest.mark.parametrize("path", [ORDER_LIST, PLAN_LIST, SUMMARY, PIN, PINNED])
def test_listings_need_an_administrator(api, path):
    """Every listing and pin endpoint refuses a caller without a session."""
    assert api.post(path, json={}).json() == {"code": 401, "msg": "请先登录"}
