"""The reshaped back-office statements answer exactly what the listings' own statements answer.

Each case runs the listing's original statement directly (PyMySQL) and the endpoint, on a small book with
equal creation times, NULL statuses, channels, names, phones and dates, deleted orders (DELETED 1 and
NULL), instalments without an order and pinned orders (some of them gone), over every combination of the
filters each listing accepts and several pages. The original statements leave the order of rows with
equal sort keys to the plan; the reference adds the tie-break the service uses (the row's ID) and the
verbatim original must give the same sequence of sort keys.

The book is checked as inserted and again after writes that move orders and instalments between states,
so the kept figures (triggers of schema/004_scale.sql) are exercised as well.
"""

import itertools
import os
import subprocess
import threading
from datetime import datetime
from pathlib import Path

import pytest

from backoffice_rows import PHONE_PREFIX, PIN_KEY, days, db_today, insert, order_tables, phone, post, put_member, put_order  # noqa: F401
from conftest import db_connect

pytestmark = pytest.mark.usefixtures("order_tables")

ORDER_LIST = "/vemo/admin/order/list"
PLAN_LIST = "/vemo/admin/order/repayPlan/list"
SUMMARY = "/vemo/admin/order/repayPlan/orderList"
STATS = "/vemo/admin/dashboard/stats"
OVERDUE = "/vemo/admin/dashboard/overdue"
PINNED = "/vemo/admin/order/pinnedList"
LOGIN_LOG = "/vemo/admin/user/loginLog"

PAGES = [(1, 3), (2, 3), (4, 3), (1, 100)]


def pages_of(total):
    """PAGES, and the pages about the middle and the end of a listing of `total` rows (a page in the later
    half is read from the far end), the page past the last one included."""
    last = -(-total // 3)
    ends = {(last - 1, 3), (last, 3), (last + 1, 3), (total // 4 + 1, 2), (total // 4 + 2, 2)}
    return PAGES + sorted(p for p in ends if p[0] >= 1 and p not in PAGES)


def ts(v):
    return None if v is None else v.strftime("%Y-%m-%d %H:%M:%S")


def rows(db, sql, args=()):
    with db.cursor() as cur:
        cur.execute(sql, list(args))
        return list(cur.fetchall())


def count(db, sql, args=()):
    with db.cursor() as cur:
        cur.execute(sql, list(args))
        return list(cur.fetchone().values())[0]


def plan(db, order_id, period, status, due, phone_=None, created=None, repaid=None):
    insert(db, "ORDER_REPAY_PLAN", {"ORDER_ID": order_id, "PHONE": phone_, "PERIOD_NO": period, "DEADLINE_TYPE": 1,
                                    "AMOUNT": "100.50", "DUE_DATE": due, "STATUS": status, "REPAY_DATE": repaid,
                                    "CREATE_TIME": created})


def build_book(db):
    today = db_today(db)
    t = [datetime(2024, 3, 1, 9, 0, 0) + days(n) for n in range(6)]
    put_member(db, phone(1), NAME="Alice Wang")
    put_member(db, phone(2), NAME="Bob")
    put_member(db, phone(3), NAME=None)
    put_member(db, phone(4), NAME="alice-wang", DELETED=1)
    orders = [
        # id, phone, name, created, status, channel, deleted
        ("E01", phone(1), "Carol", t[0], "1", "C1", 0),
        ("E02", phone(1), "Dave", t[0], "2", "C2", 0),
        ("E03", phone(2), None, t[0], None, "C1", 0),
        ("E04", phone(3), "Carol Li", t[1], "1", None, 0),
        ("E05", "19900000001", "Eve", t[1], "1", "C1", 0),
        ("E06", None, "Frank", t[2], "3", "C2", 0),
        ("E07", phone(2), "Gina", t[2], "1", "C1", 1),
        ("E08", phone(1), "Hank", t[3], "2", "C1", None),
        ("E09", phone(4), "Ivy", None, "1", "C1", 0),
        ("E10", phone(2), "Jack", t[4], "a", "C3", 0),
        ("E11", phone(2), "Kim", t[4], "A", "C3", 0),
        ("E12", phone(1), "Lena", t[5], "1", "C1", 0),
        ("E13", phone(3), "Mo", t[5], "1", "C1", 0),
        ("E14", phone(1), "Nina", t[5], "2", "C1", 2),
    ]
    for oid, ph, name, created, status, channel, deleted in orders:
        put_order(db, oid, PHONE=ph, NAME=name, CREATE_DATE=created, STATUS=status, CHANNEL_CODE=channel,
                  DELETED=deleted)
    # Instalments: overdue, due today, future, repaid, NULL status, NULL due date; plan phones that differ
    # from the order's; equal creation times across orders; instalments whose order does not exist.
    y, tod, fut, old = today - days(1) + days(0.4), today + days(0.5), today + days(20), today - days(40)
    plan(db, "E01", 1, 1, old, phone(1), t[0], repaid=old)
    plan(db, "E01", 2, 0, y, phone(1), t[0])
    plan(db, "E01", 3, 0, fut, phone(1), t[0])
    plan(db, "E02", 1, 0, tod, phone(1), t[0])
    plan(db, "E02", 2, None, old, phone(1), t[0])
    plan(db, "E03", 1, 0, y, phone(2), t[0])
    plan(db, "E04", 1, 1, old, "18800000003", t[1], repaid=y)
    plan(db, "E04", 2, 0, None, "18800000003", t[1])
    plan(db, "E05", 1, 0, old, None, t[1])
    plan(db, "E07", 1, 0, y, phone(2), t[2])
    plan(db, "E07", 2, 0, tod, phone(2), t[2])
    plan(db, "E08", 1, 0, old, phone(1), t[3])
    plan(db, "E08", 2, 1, tod, phone(1), t[3], repaid=tod)
    plan(db, "E09", 1, 0, y, phone(4), None)
    plan(db, "E10", 1, 0, tod, phone(2), t[4])
    plan(db, "E11", 1, 0, old, phone(2), t[4])
    plan(db, "E11", 2, 2, y, phone(2), t[4])
    plan(db, "E12", 1, 0, y, phone(1), t[5])
    plan(db, "E14", 1, 0, y, phone(1), t[5])
    plan(db, "GONE1", 1, 0, y, phone(1), t[5])
    plan(db, "GONE1", 2, 0, tod, phone(1), t[5])
    plan(db, "GONE2", 1, None, None, None, t[0])
    return {"t": t, "today": today}


def change_book(db):
    """Writes that move orders and instalments between states: the kept figures must follow."""
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET DELETED = 1 WHERE ORDER_ID = 'E02'")
        cur.execute("UPDATE ORDER_INFO SET DELETED = 0 WHERE ORDER_ID IN ('E07', 'E08')")
        cur.execute("UPDATE ORDER_INFO SET STATUS = '2', CHANNEL_CODE = NULL WHERE ORDER_ID = 'E01'")
        cur.execute("UPDATE ORDER_INFO SET STATUS = NULL WHERE ORDER_ID = 'E12'")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = 1, REPAY_DATE = NOW() WHERE ORDER_ID = 'E01' AND PERIOD_NO = 2")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET DUE_DATE = CURDATE() - INTERVAL 3 DAY WHERE ORDER_ID = 'E10'")
        cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID = 'E03'")
        cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID = 'E05'")
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, CHANNEL_CODE, DELETED) "
                    "VALUES ('GONE1', %s, 'Olga', '2024-03-03 09:00:00', '1', 'C2', 0)", (phone(2),))
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_ID = 'E13', PERIOD_NO = 9 WHERE ORDER_ID = 'GONE2'")
        cur.execute("UPDATE MEMBER_INFO SET NAME = 'Li Bob' WHERE ID = %s", (phone(2),))


@pytest.fixture(params=["as inserted", "after changes"])
def book(request, db):
    info = build_book(db)
    if request.param == "after changes":
        change_book(db)
    return info


def combos(filters):
    keys = list(filters)
    for n in range(len(keys) + 1):
        for chosen in itertools.combinations(keys, n):
            yield {k: filters[k] for k in chosen}


def check_page(answer, expected_count, page_num, page_size):
    assert answer["code"] == 0, answer
    assert answer["allCount"] == expected_count
    assert (answer["pageNum"], answer["pageSize"]) == (page_num, page_size)
    assert answer["pageCount"] == -(-expected_count // page_size)


# --- order list ------------------------------------------------------------------------------------


def order_list_where(f):
    parts, args = ["o.DELETED = 0"], []
    if f.get("phone") or f.get("name"):
        alt = []
        if f.get("phone"):
            alt.append("o.PHONE like %s")
            args.append("%" + f["phone"] + "%")
        if f.get("name"):
            alt.append("(o.NAME like %s OR m.NAME like %s)")
            args += ["%" + f["name"] + "%"] * 2
        parts.append("(" + " OR ".join(alt) + ")")
    for key, cond in (("status", "o.STATUS = %s"), ("channelCode", "o.CHANNEL_CODE = %s"),
                      ("startTime", "o.CREATE_DATE >= %s"), ("endTime", "%s >= o.CREATE_DATE")):
        if f.get(key):
            parts.append(cond)
            args.append(f[key])
    return "WHERE " + " AND ".join(parts), args


ORDER_FILTERS = {"phone": "00001", "name": "li", "status": "1", "channelCode": "C1",
                 "startTime": "2024-03-02 09:00:00", "endTime": "2024-03-04"}


def test_order_list_matches_the_original(api, db, admin_token, book):
    src = "FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID "
    for f in combos(ORDER_FILTERS):
        where, args = order_list_where(f)
        total = count(db, "SELECT COUNT(*) " + src + where, args)
        for page_num, size in pages_of(total):
            limit = [size, (page_num - 1) * size]
            cols = "SELECT o.ORDER_ID, COALESCE(m.ID, o.PHONE) P, COALESCE(m.NAME, o.NAME) N, o.CREATE_DATE "
            ref = rows(db, cols + src + where + " ORDER BY o.CREATE_DATE desc, o.ORDER_ID desc LIMIT %s OFFSET %s",
                       args + limit)
            verbatim = rows(db, cols + src + where + " ORDER BY o.CREATE_DATE desc LIMIT %s OFFSET %s", args + limit)
            # Filters may come at the top level or in param: both forms are sent.
            for body in ({"pageNum": page_num, "pageSize": size, **f},
                         {"pageNum": page_num, "pageSize": size, "param": f}):
                answer = post(api, admin_token, ORDER_LIST, body)
                check_page(answer, total, page_num, size)
                got = answer["data"]["items"]
                assert [(r["orderId"], r["phone"], r["name"]) for r in got] == \
                    [(r["ORDER_ID"], r["P"], r["N"]) for r in ref], (f, page_num)
                assert [r["createDate"] for r in got] == [ts(r["CREATE_DATE"]) for r in verbatim]


def check_order_ids(api, db, admin_token, f, pages=None):
    """The order list's count and its pages' order IDs for filter f against the original statement: by
    default the first, second, middle and last pages of 10 and the first of 100."""
    src = "FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID "
    where, args = order_list_where(f)
    total = count(db, "SELECT COUNT(*) " + src + where, args)
    if pages is None:
        last = max(1, -(-total // 10))
        pages = sorted({(1, 10), (2, 10), (max(1, last // 2), 10), (last, 10), (1, 100)})
    for page_num, size in pages:
        ref = rows(db, "SELECT o.ORDER_ID " + src + where + " ORDER BY o.CREATE_DATE desc, o.ORDER_ID desc "
                   "LIMIT %s OFFSET %s", args + [size, (page_num - 1) * size])
        answer = post(api, admin_token, ORDER_LIST, {"pageNum": page_num, "pageSize": size, **f})
        check_page(answer, total, page_num, size)
        assert [r["orderId"] for r in answer["data"]["items"]] == [r["ORDER_ID"] for r in ref], (f, page_num, size)


# Bounds on the same day as orders and between them, reversed, at the calendar's ends (counted from the
# day figures), and bounds that are not a plain date or date and time (counted by the walk).
TIME_FILTERS = [
    {"startTime": "2024-03-03 08:00:00", "endTime": "2024-03-03 23:59:59"}, {"startTime": "2024-03-03 08:00:01"},
    {"endTime": "2024-03-04"}, {"startTime": "2024-03-01", "endTime": "2024-03-04 00:00:00"},
    {"startTime": "2024-03-05", "endTime": "2024-03-01"}, {"startTime": "1000-01-01", "endTime": "9999-12-31 23:59:59"},
    {"startTime": "9999-12-31"}, {"endTime": "1000-01-01 00:00:00"}, {"startTime": "2024-3-3"},
    {"endTime": "2024-03-03T12:00:00"}, {"startTime": "2024-02-30"}, {"startTime": "2024-03-02 09:00:00.5"},
]


@pytest.mark.parametrize("times", TIME_FILTERS, ids=lambda t: "-".join(t.values()))
def test_order_list_time_filters_match_the_original(api, db, admin_token, book, times):
    """A time filter, alone and beside a status or channel filter, on orders at the first and last second of
    a day, at midnight and at the calendar's ends."""
    for oid, created, status in (("T1", "2024-03-03 08:00:00", "1"), ("T2", "2024-03-03 23:59:59", "1"),
                                 ("T3", "2024-03-04 00:00:00", "2"), ("T4", "9999-12-31 23:59:59", "1"),
                                 ("T5", "1000-01-01 00:00:00", "1")):
        put_order(db, oid, PHONE=phone(1), NAME="Time", CREATE_DATE=created, STATUS=status, CHANNEL_CODE="C1",
                  DELETED=0)
    for f in (times, {**times, "status": "1"}, {**times, "channelCode": "C1"}):
        check_order_ids(api, db, admin_token, f, [(1, 3), (2, 3), (1, 100)])
    assert_figures_exact(db)


def add_many_named_orders(db):
    """45,000 orders of 3,000 members "Many<n>": every other order carries its member's name, the others one of
    50 names "Other<n>"; creation times shared by nine orders each; one order in 97 deleted. And 12,000
    orders of no member, older than all of them, named "Late<n>"; 40 orders without a name of a member
    "CaseMany" whose key their phone equals only in case and a trailing space, and 20 each of two members
    "SpaceMany<n>" whose key of digits their phone equals but for a trailing space on either side."""
    with db.cursor() as cur:
        cur.execute("INSERT INTO MEMBER_INFO (ID, NAME, STATUS, DELETED, BALANCE, WITHDRAWAL) "
                    "SELECT CONCAT(%s, LPAD(1000 + seq, 4, '0')), CONCAT('Many', seq), 0, 0, 0, 0 FROM seq_0_to_2999",
                    (PHONE_PREFIX,))
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, DELETED) "
                    "SELECT CONCAT('M', LPAD(seq, 6, '0')), CONCAT(%s, LPAD(1000 + seq %% 3000, 4, '0')), "
                    "IF(seq %% 2 = 0, CONCAT('Many', seq %% 3000), CONCAT('Other', seq %% 50)), "
                    "'2024-01-01' + INTERVAL (seq %% 5000) MINUTE, '1', seq %% 97 = 0 FROM seq_0_to_44999",
                    (PHONE_PREFIX,))
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, DELETED) "
                    "SELECT CONCAT('L', LPAD(seq, 6, '0')), CONCAT('1990000', LPAD(seq % 500, 4, '0')), "
                    "CONCAT('Late', seq % 100), '2020-01-01' + INTERVAL seq MINUTE, '1', 0 FROM seq_0_to_11999")
        # A member whose key the phone of its orders (without a name) equals only in the collation: case and
        # a trailing space. A walk that checks each phone against the matching members' keys must find them.
        cur.execute("INSERT INTO MEMBER_INFO (ID, NAME, STATUS, DELETED, BALANCE, WITHDRAWAL) "
                    "VALUES (%s, 'CaseMany', 0, 0, 0, 0)", (PHONE_PREFIX + "case",))
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, DELETED) "
                    "SELECT CONCAT('C', LPAD(seq, 6, '0')), %s, NULL, "
                    "'2024-01-01' + INTERVAL (seq * 97 %% 5000) MINUTE, '1', 0 FROM seq_0_to_39",
                    (PHONE_PREFIX + "CASE ",))
        # Keys of digits, compared byte for byte but for trailing spaces, on the key's side or the phone's.
        for n, (key, order_phone) in enumerate(((PHONE_PREFIX + "7777", PHONE_PREFIX + "7777  "),
                                                (PHONE_PREFIX + "8888 ", PHONE_PREFIX + "8888"))):
            cur.execute("INSERT INTO MEMBER_INFO (ID, NAME, STATUS, DELETED, BALANCE, WITHDRAWAL) "
                        "VALUES (%s, %s, 0, 0, 0, 0)", (key, f"SpaceMany{n}"))
            cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, DELETED) "
                        "SELECT CONCAT(%s, LPAD(seq, 6, '0')), %s, NULL, "
                        "'2024-01-01' + INTERVAL (seq * 257 %% 5000) MINUTE, '1', 0 FROM seq_0_to_19",
                        (f"S{n}", order_phone))


# Names alone, and phones beside names (a row matches either) of add_many_named_orders' book. "Space_any" and
# "Case_any": few matches, only through members' names, that the kept grams cannot narrow (walked).
MANY_NAMES_FILTERS = [{"name": text} for text in ("Many", "Other", "Other1", "Many1", "Many12", "y2", "Late", "Late1",
                                                  "%", "_____", "a", "zz", "Space_any", "Case_any")] + \
    [{"phone": "0001", "name": "Many"}, {"phone": "99000", "name": "Other"}, {"phone": "1770000", "name": "Late"},
     {"phone": "00012", "name": "Many1"}, {"phone": "0002", "name": "_____"}, {"phone": "0001", "name": "Many12"},
     {"phone": "%", "name": "Many1"}, {"phone": "_" * 12, "name": "Late"}]


def test_order_list_names_that_many_orders_hold_match_the_original(api, db, admin_token):
    """A name filter that many rows hold is counted from the kept figures (the order names', the members'
    phones' and their pairs with order names), with the phone's candidates when a phone filter is beside it,
    and paged through the listing's index where the matches look dense for the page's depth (and where the
    newest entries do not hold the page after all, "Late"), through the candidates or the walk where they
    are not; a few rows through the candidates alone."""
    add_many_named_orders(db)
    for f in MANY_NAMES_FILTERS:
        check_order_ids(api, db, admin_token, f)
    assert_search_rows_exact(db)


def test_order_list_one_character_names_match_the_original(api, db, admin_token):
    """A name filter of one character that many members' names and many orders' own names hold: the orders
    holding it in both names are counted from the kept figures of the members' characters. Some orders'
    names hold it twice, in either case or as a letter equal to it in the collation ("À" is "a"); a name of
    four-byte characters, one with a space, and orders that are deleted or have no name."""
    add_many_named_orders(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET NAME = CASE CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 5 "
                    "WHEN 0 THEN CONCAT('aAÀ', NAME) WHEN 1 THEN CONCAT(NAME, ' 11') WHEN 2 THEN NULL ELSE NAME END "
                    "WHERE ORDER_ID LIKE 'M%' AND CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 7 = 1")
        cur.execute("INSERT INTO MEMBER_INFO (ID, NAME, STATUS, DELETED, BALANCE, WITHDRAWAL) "
                    "VALUES (%s, 'Emoji😀', 0, 0, 0, 0)", (PHONE_PREFIX + "moji",))
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, STATUS, DELETED) "
                    "SELECT CONCAT('E', LPAD(seq, 6, '0')), %s, ELT(1 + seq %% 3, '𠀀x', 'x😀😁', NULL), "
                    "'2024-01-01' + INTERVAL (seq * 31 %% 5000) MINUTE, '1', seq %% 4 = 3 FROM seq_0_to_29",
                    (PHONE_PREFIX + "moji",))
    for text in ("a", "A", "À", "1", "y", " ", "😀", "𠀀"):
        check_order_ids(api, db, admin_token, {"name": text})
    assert_search_rows_exact(db)


def test_names_only_members_hold_match_the_original(api, db, admin_token):
    """A name that only members' names hold, whose members have many orders: counted from the members'
    figures alone (no order's own name holds it, so none holds it in both names), on the order list and the
    overdue list."""
    add_many_named_orders(db)
    add_overdue_plans(db, every=1)
    with db.cursor() as cur:
        cur.execute("UPDATE MEMBER_INFO SET NAME = CONCAT(NAME, ' Qx') WHERE NAME LIKE 'Many%' AND "
                    "CAST(SUBSTRING(NAME, 5) AS UNSIGNED) % 3 <> 0")
    # "Qx" escaped gives the kept grams nothing to narrow, so the order list counts it from the figures too.
    for text in ("Qx", "\\Q\\x"):
        check_order_ids(api, db, admin_token, {"name": text})
        assert overdue_of_name(api, db, admin_token, text) > 10000


def test_order_list_names_beside_status_channel_and_time_match_the_original(api, db, admin_token):
    """A name filter beside a status, channel or time filter: through the order names and the members holding
    the text while their entries cost less than a walk of the status's or channel's range (status 1 and the
    time filters), walked where the order names alone cost more (status 2, the channel) or the members'
    orders pass what is left of the bound (status 3); texts the kept grams cannot narrow ("%", "_____") and one
    they can ("Many1"). Some orders carry no name, so a member's name alone finds them. A text that nearly
    every order's own name holds ("%", "_____") counts the range less the few orders neither name holds:
    of a name too short for "_____" ("Zed") or of none, whose member has no name."""
    add_many_named_orders(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET STATUS = CASE WHEN CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 9 = 0 "
                    "THEN '2' WHEN CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 3 = 1 THEN '3' ELSE '1' END, "
                    "CHANNEL_CODE = IF(CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 4 = 0, 'C3', NULL), "
                    "NAME = CASE WHEN CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 13 = 5 THEN NULL "
                    "WHEN CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 17 = 2 THEN 'Zed' ELSE NAME END "
                    "WHERE ORDER_ID LIKE 'M%'")
        cur.execute("UPDATE MEMBER_INFO SET NAME = NULL WHERE NAME LIKE 'Many%' AND "
                    "CAST(SUBSTRING(NAME, 5) AS UNSIGNED) % 7 = 3")
    beside = ({"status": "1"}, {"status": "2"}, {"status": "3"}, {"channelCode": "C3"},
              {"startTime": "2024-01-02 10:00:00", "endTime": "2024-01-03 08:00:00"},
              {"status": "1", "startTime": "2024-01-03"}, {"endTime": "2021-01-01"})
    # "Other1" (orders' own names alone) beside a time range that holds a fifth of the orders: its middle page
    # walks the range, which only the range's own count tells from sorting the candidates.
    for f in [{"name": text, **narrow} for text in ("%", "_____", "Many1") for narrow in beside] + \
            [{"name": "Other1", **beside[4]}]:
        check_order_ids(api, db, admin_token, f)
    assert_search_rows_exact(db)


def add_overdue_plans(db, every=3):
    """One instalment for every third order (or every `every`th) of add_many_named_orders: due over the last
    400 days at times of their own, one in seven repaid and one in eleven due next week; the "Late" orders'
    due yesterday, the last of the overdue list."""
    with db.cursor() as cur:
        cur.execute("CREATE TEMPORARY TABLE plan_source SELECT ORDER_ID, PHONE, CREATE_DATE, "
                    "CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) N FROM ORDER_INFO")
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, DEADLINE_TYPE, AMOUNT, DUE_DATE, STATUS, "
                    "CREATE_TIME) SELECT ORDER_ID, PHONE, 1, 1, 100, IF(ORDER_ID LIKE 'L%', CURDATE() - INTERVAL 1 DAY, "
                    "IF(N % 11 = 0, CURDATE() + INTERVAL 7 DAY, CURDATE() - INTERVAL (2 + N % 400) DAY)) "
                    "+ INTERVAL (N % 1440) MINUTE, N % 7 = 0, CREATE_DATE FROM plan_source WHERE N % " + str(int(every)) +
                    " = 0")
        cur.execute("DROP TEMPORARY TABLE plan_source")


def test_overdue_names_that_many_rows_hold_match_the_original(api, db, admin_token):
    """A name filter on the overdue list that many rows hold (the members' orders counted too) is counted
    from the figures kept against the day, with the phone's candidates when a phone filter is beside it,
    and paged through the first entries of the overdue index where the matches look dense for the page's
    depth ("Late": its instalments are the last, so the first entries do not hold its first page), through
    the candidates or the walk where not; a few rows through the candidates alone. Where the order names
    that do not hold the text have few overdue instalments ("a", "%"), those whose member's name holds it are
    read from those names' pairs and the orders without a name; elsewhere the members' figures less the
    part both names hold."""
    add_many_named_orders(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET NAME = NULL WHERE ORDER_ID LIKE 'M%' AND "
                    "CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 13 = 5")
    add_overdue_plans(db, every=1)
    base = ("FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID LEFT JOIN MEMBER_INFO m ON "
            "o.PHONE = m.ID WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE() ")
    for f in MANY_NAMES_FILTERS:
        named = "(o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%'))"
        where = base + ("AND (p.PHONE LIKE CONCAT('%%', %s, '%%') OR " + named + ") " if "phone" in f else
                        "AND " + named + " ")
        args = ([f["phone"]] if "phone" in f else []) + [f["name"]] * 2
        total = count(db, "SELECT COUNT(*) " + where, args)
        last = max(1, -(-total // 10))
        for page_num, size in sorted({(1, 10), (2, 10), (max(1, last // 2), 10), (last, 10), (1, 100)}):
            ref = rows(db, "SELECT p.ID " + where + "ORDER BY p.DUE_DATE ASC, p.ID ASC LIMIT %s OFFSET %s",
                       args + [size, (page_num - 1) * size])
            answer = post(api, admin_token, OVERDUE, {"pageNum": page_num, "pageSize": size, "param": f})
            check_page(answer, total, page_num, size)
            assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref], (f, page_num, size)
    assert_search_rows_exact(db)


# --- instalment list -------------------------------------------------------------------------------


PLAN_FILTERS = {"phone": "0001", "name": "a", "orderId": "E0", "status": "0"}


def plan_list_where(f):
    parts, args = ["1 = 1"], []
    for key, cond in (("phone", "p.PHONE like %s"), ("name", "o.NAME like %s"), ("orderId", "p.ORDER_ID like %s")):
        if f.get(key):
            parts.append(cond)
            args.append("%" + f[key] + "%")
    if f.get("status"):
        parts.append("p.STATUS = %s")
        args.append(f["status"])
    parts.append("(o.DELETED is null or o.DELETED = 0)")
    return "WHERE " + " AND ".join(parts), args


def check_plan_list(api, db, admin_token, f):
    src = "FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID "
    where, args = plan_list_where(f)
    total = count(db, "SELECT COUNT(*) " + src + where, args)
    for page_num, size in pages_of(total):
        limit = [size, (page_num - 1) * size]
        ref = rows(db, "SELECT p.ID, p.ORDER_ID, o.NAME, p.CREATE_TIME, p.PERIOD_NO " + src + where +
                   " ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc, p.ID asc LIMIT %s OFFSET %s", args + limit)
        verbatim = rows(db, "SELECT p.CREATE_TIME, p.PERIOD_NO " + src + where +
                        " ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc LIMIT %s OFFSET %s", args + limit)
        answer = post(api, admin_token, PLAN_LIST, {"pageNum": page_num, "pageSize": size, **f})
        check_page(answer, total, page_num, size)
        got = answer["data"]["items"]
        assert [(r["id"], r["orderId"], r["name"]) for r in got] == \
            [(r["ID"], r["ORDER_ID"], r["NAME"]) for r in ref], (f, page_num)
        assert [(r["createTime"], r["periodNo"]) for r in got] == \
            [(ts(r["CREATE_TIME"]), r["PERIOD_NO"]) for r in verbatim]


@pytest.mark.parametrize("status", ["0", "1", "2", "x"])
def test_instalment_list_matches_the_original(api, db, admin_token, book, status):
    for f in combos({**PLAN_FILTERS, "status": status}):
        check_plan_list(api, db, admin_token, f)
    # Phone texts without grams beside the status or a name: one every phone holds, one the phones of eleven
    # characters hold (all of them), one none holds; instalments of no phone among them.
    for text in ("%", "_" * 11, "_" * 12):
        check_plan_list(api, db, admin_token, {"phone": text, "status": status})
        check_plan_list(api, db, admin_token, {"phone": text, "name": "a" if status != "x" else "%"})


# Status texts as the listing compares them with the column: equal to 0, to 1, or to neither.
PLAN_STATUS_TEXTS = ["0", "1", "0.0", "1e0", " 1", "01", "-0", "abc", "2"]


def test_instalment_names_beside_a_status_match_the_original(api, db, admin_token):
    """A name beside a status filter is counted from the orders' kept counts of instalments and of repaid ones
    (the names' figures for texts the kept grams cannot narrow: "%", "_____") while every instalment a name can
    find is unpaid (0) or repaid (1); after a repayment through the service, a rename, deletions and orders of
    NULL DELETED; and through the candidates once such an instalment holds another status or none (one of a
    deleted order's does not count)."""
    add_many_named_orders(db)
    add_overdue_plans(db)
    with db.cursor() as cur:
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, STATUS, CREATE_TIME) SELECT ORDER_ID, "
                    "PHONE, 2, CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 4 = 0, CREATE_TIME FROM ORDER_REPAY_PLAN "
                    "WHERE CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 5 = 0")
        # One more for every "M" order: enough instalments of status 1 that the middle pages of "Many1" with
        # that status sort its matches, as a walk from either end would pass more entries than it has.
        cur.execute("CREATE TEMPORARY TABLE plan_source SELECT ORDER_ID, PHONE, CREATE_DATE FROM ORDER_INFO "
                    "WHERE ORDER_ID LIKE 'M%'")
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, STATUS, CREATE_TIME) SELECT ORDER_ID, "
                    "PHONE, 3, CAST(SUBSTRING(ORDER_ID, 2) AS UNSIGNED) % 3 = 0, CREATE_DATE FROM plan_source")
        cur.execute("DROP TEMPORARY TABLE plan_source")
        # Instalments whose order number differs from their order's in case or trailing spaces.
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, STATUS, CREATE_TIME) VALUES "
                    "('m000010', NULL, 5, 1, '2024-01-01 00:10:00'), ('M000010 ', NULL, 6, 0, '2024-01-01 00:10:00')")
        cur.execute("UPDATE ORDER_INFO SET DELETED = NULL WHERE ORDER_ID IN ('M000030', 'M000150')")
        cur.execute("UPDATE ORDER_INFO SET DELETED = 1 WHERE ORDER_ID = 'M000060'")
        cur.execute("UPDATE ORDER_INFO SET NAME = 'Many1x' WHERE ORDER_ID = 'M000090'")
    paid = "SELECT PAID_COUNT FROM ORDER_INFO WHERE ORDER_ID = 'M000033'"
    paid_before = count(db, paid)
    marked = post(api, admin_token, "/vemo/admin/order/repayPlan/mark", {"orderId": "M000033", "periodNo": 1})
    assert marked["code"] == 0
    assert count(db, paid) == paid_before + 1

    def check_counts(statuses):
        # The count and first page of each; every page of a few.
        for text in ("Many1", "Late", "Other1", "%", "_____", "zz"):
            for status in statuses:
                f = {"name": text, "status": status}
                where, args = plan_list_where(f)
                src = "FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID "
                ref = rows(db, "SELECT p.ID " + src + where + " ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc, "
                           "p.ID asc LIMIT 10", args)
                answer = post(api, admin_token, PLAN_LIST, {"pageNum": 1, "pageSize": 10, **f})
                check_page(answer, count(db, "SELECT COUNT(*) " + src + where, args), 1, 10)
                assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref], f
        for f in ({"name": "Many1", "status": "1"}, {"name": "%", "status": "0"}):
            check_plan_list(api, db, admin_token, f)

    check_counts(PLAN_STATUS_TEXTS)
    assert_figures_exact(db)
    kept, recounted = TERM_FIGURES_CHECK
    assert count(db, kept) == count(db, recounted)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = 2 WHERE ORDER_ID = 'M000060' AND PERIOD_NO = 1")
    check_counts(("0", "1", "2"))
    for other in ("2", None):
        with db.cursor() as cur:
            cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = %s WHERE ORDER_ID = 'M000030' AND PERIOD_NO = 1",
                        (other,))
        check_counts(("0", "1", "2"))


@pytest.mark.parametrize("orphans", [True, False], ids=["instalments without order", "every order there"])
def test_instalment_list_order_number_and_name_texts_match_the_original(api, db, admin_token, book, orphans):
    # Order numbers are looked up on the orders while every instalment has its order, and a name alone is
    # counted from the orders' kept instalment counts: instalments whose order number differs from their
    # order's in case or trailing spaces, wildcards, spaces and names that match nothing or everything.
    if not orphans:
        with db.cursor() as cur:
            cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_STATE = 3")
    plan(db, "e12", 2, 0, None, phone(1), datetime(2024, 3, 6, 9, 0, 0))
    plan(db, "E13 ", 1, 1, None, phone(3), datetime(2024, 3, 6, 9, 0, 0))
    # Digits other than the ASCII ones, which a text of ASCII digits is compared with byte for byte; numbers
    # of digits alone, which a text holding anything else cannot match and is not looked up in.
    for oid in ("E１3", "E¹3", "E٣", "4131", "013"):
        put_order(db, oid, PHONE=phone(2), NAME="Xi", CREATE_DATE=datetime(2024, 3, 6, 9, 0, 0), STATUS="1", DELETED=0)
        plan(db, oid, 1, 0, None, phone(2), datetime(2024, 3, 6, 9, 0, 0))
    assert [r["ORDER_ID"] for r in rows(db, "SELECT ORDER_ID FROM ORDER_INFO WHERE ORDER_ID_DIGITS = 1 "
                                            "ORDER BY ORDER_ID")] == ["013", "4131"]
    assert (count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_STATE = 3") > 0) == orphans
    # Texts as long as the longest order number (E12, e12; GONE1 once that order exists) or longer (E123)
    # are looked up through the key.
    for order_id, name, status in itertools.product(["E0", "e1", "13", "1", "3 ", "ONE", "E1_", "%", "E12", "e12",
                                                     "E123", "GONE1", "E１", "٣", None],
                                                    ["a", "%", "zz", None], ["0", None]):
        f = {k: v for k, v in (("orderId", order_id), ("name", name), ("status", status)) if v is not None}
        check_plan_list(api, db, admin_token, f)


def test_only_an_ascii_digit_equals_an_ascii_digit_in_the_collation(db):
    """Order number texts of ASCII digits are matched byte for byte: that finds the same rows only while no
    other character equals an ASCII digit in the columns' collation."""
    equal = rows(db, "SELECT d.seq D, GROUP_CONCAT(s.seq) C FROM seq_48_to_57 d JOIN seq_1_to_1114111 s ON "
                     "s.seq NOT BETWEEN 55296 AND 57343 AND CONVERT(CHAR(s.seq USING utf32) USING utf8mb4) COLLATE "
                     "utf8mb4_general_ci = CHAR(d.seq USING utf8mb4) COLLATE utf8mb4_general_ci GROUP BY d.seq")
    assert [(r["D"], r["C"]) for r in equal] == [(d, str(d)) for d in range(48, 58)]


# --- repayment summary -----------------------------------------------------------------------------


SUMMARY_FILTERS = {"phone": "0002", "name": "a", "orderId": "E1", "dueToday": "true"}
SUMMARY_COLUMNS = (
    "SELECT o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT, "
    "count(p.PERIOD_NO) as TOTAL_PERIODS, sum(case when p.STATUS = 1 then 1 else 0 end) as PAID_COUNT, "
    "MIN(CASE WHEN COALESCE(p.STATUS,0) <> 1 THEN p.DUE_DATE END) as NEXT_DUE_DATE, "
    "MAX(CASE WHEN p.STATUS = 1 THEN p.REPAY_DATE END) as LAST_REPAY_DATE, "
    "DATEDIFF(CURDATE(), MIN(CASE WHEN p.STATUS = 0 AND p.DUE_DATE < CURDATE() THEN p.DUE_DATE END)) as OVERDUE_DAYS")


def summary_source(f):
    parts, args = ["1 = 1"], []
    if f.get("phone") or f.get("name"):
        alt = []
        if f.get("phone"):
            alt.append("o.PHONE like %s")
            args.append("%" + f["phone"] + "%")
        if f.get("name"):
            alt.append("o.NAME like %s")
            args.append("%" + f["name"] + "%")
        parts.append("(" + " OR ".join(alt) + ")")
    if f.get("orderId"):
        parts.append("o.ORDER_ID like %s")
        args.append("%" + f["orderId"] + "%")
    if f.get("dueToday") in ("1", "true"):
        parts.append("EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p2 WHERE p2.ORDER_ID = o.ORDER_ID AND p2.STATUS = 0 "
                     "AND DATE(p2.DUE_DATE) = CURDATE())")
    parts.append("o.DELETED = 0")
    src = (" FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID WHERE " + " AND ".join(parts) +
           " GROUP BY o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT")
    return src, args


@pytest.mark.parametrize("pins", [[], ["E04", "E07", "E13", "NOPE", "e10"]], ids=["no pins", "pins"])
def test_summary_matches_the_original(api, db, rds, admin_token, book, pins):
    if pins:
        rds.sadd(PIN_KEY, *pins)
    # Whole numbers through the key; parts of numbers, alone and with a name.
    order_numbers = [{"orderId": text} for text in ("E12", "e07", "E123", "GONE1", "1", "07")] + \
        [{"orderId": "1", "name": "a"}]
    # Phone texts without grams beside a name: every phone, all the phones of eleven characters, none; an
    # order of no phone with instalments among them ("Frank").
    plan(db, "E06", 1, 0, None, None, book["t"][2])
    phones_beside_name = [{"phone": text, "name": "a"} for text in ("%", "_" * 11, "_" * 12)]
    for f in list(combos({**SUMMARY_FILTERS})) + order_numbers + phones_beside_name:
        src, args = summary_source(f)
        total = count(db, "SELECT COUNT(*) FROM (SELECT o.ORDER_ID" + src + ") t", args)
        pin_order = ("CASE WHEN o.ORDER_ID IN (" + ",".join(["%s"] * len(pins)) + ") THEN 0 ELSE 1 END, "
                     if pins else "")
        for page_num, size in pages_of(total):
            limit = [size, (page_num - 1) * size]
            ref = rows(db, SUMMARY_COLUMNS + ", MAX(o.CREATE_DATE) C" + src + " ORDER BY " + pin_order +
                       "o.CREATE_DATE desc, o.ORDER_ID desc LIMIT %s OFFSET %s", args + pins + limit)
            answer = post(api, admin_token, SUMMARY, {"pageNum": page_num, "pageSize": size, **f})
            check_page(answer, total, page_num, size)
            got = [(r["orderId"], r["phone"], r["name"], r["sumLoan"], r["loanDeadline"], r["deadlineType"],
                    r["repaymentAmount"], r["totalPeriods"], r["paidCount"], r["nextDueDate"], r["lastRepayDate"],
                    r["overdueDays"]) for r in answer["data"]["items"]]
            want = [(r["ORDER_ID"], r["PHONE"], r["NAME"], r["SUM_LOAN"], r["LOAN_DEADLINE"], r["DEADLINE_TYPE"],
                     r["REPAYMENT_AMOUNT"], r["TOTAL_PERIODS"], int(r["PAID_COUNT"]), ts(r["NEXT_DUE_DATE"]),
                     ts(r["LAST_REPAY_DATE"]), r["OVERDUE_DAYS"]) for r in ref]
            assert got == want, (f, page_num)
    # The summary dropped the pin of the order that does not exist; the others stay, deleted ones too.
    assert rds.smembers(PIN_KEY) == set(pins) - {"NOPE"}


def test_summary_with_a_hundred_thousand_pins(api, db, rds, admin_token, book):
    """Far more pins than a statement has placeholders: the pinned orders still lead."""
    many = [f"P{n:06d}" for n in range(100_000)]
    with db.cursor() as cur:
        cur.executemany("INSERT INTO ORDER_INFO (ORDER_ID, CREATE_DATE, DELETED) VALUES (%s, '2020-01-01', 0)",
                        [(i,) for i in many[:3]])
    rds.sadd(PIN_KEY, *many, "E04")
    answer = post(api, admin_token, SUMMARY, {"pageSize": 3})
    assert answer["code"] == 0
    assert [r["orderId"] for r in answer["data"]["items"]][0] == "E04"
    assert rds.smembers(PIN_KEY) == {"E04", *many[:3]}


# --- dashboard -------------------------------------------------------------------------------------


def test_dashboard_figures_match_the_original(api, db, admin_token, book):
    join = "FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID WHERE p.STATUS = 0 AND o.DELETED = 0 "
    with db.cursor() as cur:  # today's rows for the day figures
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, CREATE_DATE, DELETED, STATUS) VALUES "
                    "('T1', NOW(), 0, '1'), ('T2', NOW(), 1, '1'), ('T3', CURDATE(), 0, NULL)")
    want = {
        "todayMembers": count(db, "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0 AND DATE(ADD_TIME) = CURDATE()"),
        "todayOrders": count(db, "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0 AND DATE(CREATE_DATE) = CURDATE()"),
        "totalMembers": count(db, "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0"),
        "totalOrders": count(db, "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0"),
        "dueToday": count(db, "SELECT COUNT(*) " + join + "AND DATE(p.DUE_DATE) = CURDATE()"),
        "overdue": count(db, "SELECT COUNT(*) " + join + "AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()"),
        "orderStatusCounts": [{"status": r["status"], "cnt": r["cnt"]} for r in rows(
            db, "SELECT STATUS AS status, COUNT(*) AS cnt FROM ORDER_INFO WHERE DELETED = 0 GROUP BY STATUS ORDER BY STATUS")],
    }
    assert want["dueToday"] > 0 and want["overdue"] > 0 and want["todayOrders"] == 2
    answer = post(api, admin_token, STATS, {})
    assert answer["code"] == 0
    got = answer["data"]
    # 'a' and 'A' are one status for the database: the group shows one of the two spellings.
    for g, w in zip(got["orderStatusCounts"], want["orderStatusCounts"]):
        if w["status"] in ("a", "A"):
            assert g["status"] in ("a", "A")
            g["status"] = w["status"]
    assert got == want


# Phone texts without grams beside a name: one every phone holds, one none holds (all eleven characters
# long), one that holds the phones of ten characters or more.
@pytest.mark.parametrize("f", list(combos({"phone": "0001", "name": "li"})) + [
    {"phone": "%", "name": "li"}, {"phone": "_" * 12, "name": "li"}, {"phone": "_" * 10, "name": "Bob"}], ids=str)
def test_overdue_list_matches_the_original(api, db, admin_token, book, f):
    """The overdue list with an overdue instalment of no phone whose order's name holds "li", and two whose
    own phone is not their order's: one of an order of Alice's, one of Alice's phone on an order of Bob's
    (a member's name is matched through the order's phone)."""
    plan(db, "E04", 3, 0, book["today"] - days(40), None, book["t"][1])
    plan(db, "E12", 2, 0, book["today"] - days(40), "18800000009", book["t"][5])
    plan(db, "E03", 2, 0, book["today"] - days(40), phone(1), book["t"][0])
    base = ("FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID LEFT JOIN MEMBER_INFO m "
            "ON o.PHONE = m.ID WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()")
    alt, args = [], []
    if f.get("phone"):
        alt.append("p.PHONE LIKE CONCAT('%%', %s, '%%')")
        args.append(f["phone"])
    if f.get("name"):
        alt.append("(o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%'))")
        args += [f["name"]] * 2
    if alt:
        base += " AND (" + " OR ".join(alt) + ")"
    total = count(db, "SELECT COUNT(*) " + base, args)
    for page_num, size in pages_of(total):
        limit = [size, (page_num - 1) * size]
        ref = rows(db, "SELECT p.ID, p.ORDER_ID, DATEDIFF(CURDATE(), p.DUE_DATE) D, o.NAME ON_, m.NAME MN, o.STATUS " +
                   base + " ORDER BY p.DUE_DATE ASC, p.ID ASC LIMIT %s OFFSET %s", args + limit)
        answer = post(api, admin_token, OVERDUE, {"pageNum": page_num, "pageSize": size, "param": f})
        check_page(answer, total, page_num, size)
        assert [(r["id"], r["orderId"], r["overdueDays"], r["orderName"], r["memberName"], r["orderStatus"])
                for r in answer["data"]["items"]] == \
            [(r["ID"], r["ORDER_ID"], r["D"], r["ON_"], r["MN"], r["STATUS"]) for r in ref]


def test_dashboard_figures_fail_instead_of_showing_zero(api, db, admin_token, book):
    """A figure that cannot be read answers 8000, not a 0 among the others."""
    with db.cursor() as cur:
        cur.execute("RENAME TABLE PLAN_FIGURES TO PLAN_FIGURES_AWAY")
    try:
        assert post(api, admin_token, STATS, {}) == {"code": 8000, "msg": "系统繁忙，请稍后重试"}
    finally:
        with db.cursor() as cur:
            cur.execute("RENAME TABLE PLAN_FIGURES_AWAY TO PLAN_FIGURES")
    assert post(api, admin_token, STATS, {})["code"] == 0


# --- login log -------------------------------------------------------------------------------------


def test_login_log_pages_match_the_original(api, db, admin_token):
    with db.cursor() as cur:
        cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE 'eqv%%'")
        cur.executemany("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, FAIL_REASON, CREATE_TIME) VALUES "
                        "(%s, '10.0.0.1', %s, NULL, %s)",
                        [(f"eqv{n % 3}", n % 2, datetime(2024, 1, 1) + days(n // 4)) for n in range(23)] +
                        [("eqvnull", 0, None)])
    for f in ({}, {"account": "eqv1"}, {"account": "qvn"}):
        where, args = (" WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%')", [f["account"]]) if f else ("", [])
        total = count(db, "SELECT COUNT(*) FROM ADMIN_LOGIN_LOG" + where, args)
        for page_num, size in [(1, 5), (2, 5), (1, 1000)]:
            ref = rows(db, "SELECT ID FROM ADMIN_LOGIN_LOG" + where + " ORDER BY CREATE_TIME DESC, ID DESC LIMIT %s OFFSET %s",
                       args + [size, (page_num - 1) * size])
            answer = post(api, admin_token, LOGIN_LOG, {"pageNum": page_num, "pageSize": size, "param": f})
            check_page(answer, total, page_num, size)
            assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref]


def kept_accounts_exact(db):
    """Every distinct account of the log (byte for byte) is kept with its number of rows, and no other."""
    recount = ("SELECT ACCOUNT COLLATE utf8mb4_nopad_bin A, COUNT(*) N FROM ADMIN_LOGIN_LOG WHERE ACCOUNT IS NOT NULL "
               "GROUP BY 1")
    assert count(db, "SELECT COUNT(*) FROM (" + recount + ") t LEFT JOIN LOGIN_LOG_ACCOUNT k ON k.ACCOUNT = t.A "
                     "WHERE k.ROWS_KEPT IS NULL OR k.ROWS_KEPT <> t.N") == 0
    assert count(db, "SELECT COUNT(*) FROM LOGIN_LOG_ACCOUNT") == count(db, "SELECT COUNT(*) FROM (" + recount + ") t")


def test_login_log_filters_match_the_original_through_either_index(api, db, admin_token):
    """Accounts that differ only in case or trailing spaces, NULL accounts and times, equal times; a filter
    whose accounts hold few rows (read through the account index) and one whose accounts hold more than
    50,000 (the time index is walked)."""
    with db.cursor() as cur:
        cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE 'eqw%' OR ACCOUNT IS NULL")
        cur.execute("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, CREATE_TIME) "
                    "SELECT ELT(seq % 3 + 1, 'eqwbig', 'EQWBIG', 'eqwbig '), '10.0.0.2', seq % 2, "
                    "IF(seq % 1000 = 0, NULL, '2024-01-01' + INTERVAL seq DIV 7 MINUTE) FROM seq_1_to_50010")
        cur.executemany("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, CREATE_TIME) VALUES (%s, '10.0.0.3', 1, %s)",
                        [(("eqwsmall", "EqwSmall", None)[n % 3], None if n == 5 else datetime(2024, 2, 1) + days(n // 2))
                         for n in range(40)])
    kept_accounts_exact(db)
    for account in ("wbig", "WSMALL", "eqw", "big ", "zz", "%", "w_s"):
        total = count(db, "SELECT COUNT(*) FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%')", [account])
        pages = {(1, 20), (2, 20), (1, 1000), (total // 40 + 1, 20), (total // 40 + 2, 20), (-(-total // 20), 20),
                 (-(-total // 20) + 1, 20)}
        for page_num, size in sorted(p for p in pages if p[0] >= 1):
            ref = rows(db, "SELECT ID FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%') "
                           "ORDER BY CREATE_TIME DESC, ID DESC LIMIT %s OFFSET %s", [account, size, (page_num - 1) * size])
            answer = post(api, admin_token, LOGIN_LOG, {"pageNum": page_num, "pageSize": size, "param": {"account": account}})
            check_page(answer, total, page_num, size)
            assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref], (account, page_num)
    with db.cursor() as cur:
        cur.execute("UPDATE ADMIN_LOGIN_LOG SET ACCOUNT = 'EQWSMALL' WHERE ACCOUNT = 'eqwsmall' LIMIT 3")
        cur.execute("UPDATE ADMIN_LOGIN_LOG SET ACCOUNT = NULL WHERE ACCOUNT = 'EqwSmall' LIMIT 2")
        cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT = 'eqwbig '")
    kept_accounts_exact(db)
    assert count(db, "SELECT COUNT(*) FROM LOGIN_LOG_ACCOUNT WHERE ACCOUNT = 'eqwbig '") == 0
    with db.cursor() as cur:
        cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE 'eqw%' OR ACCOUNT IS NULL")


def test_login_log_account_backfill_counts_an_existing_log_once(db):
    with db.cursor() as cur:
        cur.execute("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, CREATE_TIME) VALUES ('eqv-acc', NOW()), ('EQV-acc', NOW())")
    load_schema("007_login_log_accounts.sql")
    kept_accounts_exact(db)
    with db.cursor() as cur:
        cur.execute("SET @vemo_login_accounts_off = 1")
        cur.execute("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, CREATE_TIME) VALUES ('eqv-acc', NOW())")
        cur.execute("UPDATE LOGIN_LOG_ACCOUNT SET ROWS_KEPT = ROWS_KEPT + 3")
        cur.execute("SET @vemo_login_accounts_off = NULL")
        cur.execute("DELETE FROM SCHEMA_UPGRADE WHERE NAME = 'login-log-accounts'")
    load_schema("007_login_log_accounts.sql")
    kept_accounts_exact(db)
    assert count(db, "SELECT ROWS_KEPT FROM LOGIN_LOG_ACCOUNT WHERE ACCOUNT = 'eqv-acc'") == 2
    with db.cursor() as cur:
        cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT IN ('eqv-acc', 'EQV-acc')")


# --- kept figures and their backfill --------------------------------------------------------------


FIGURE_CHECKS = [
    # (kept, recounted)
    ("SELECT CAST(COALESCE(SUM(ORDERS), 0) AS SIGNED) FROM ORDER_FIGURES", "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0"),
    ("SELECT CAST(COALESCE(SUM(PLANNED), 0) AS SIGNED) FROM ORDER_FIGURES",
     "SELECT COUNT(*) FROM ORDER_INFO o WHERE DELETED = 0 AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = o.ORDER_ID)"),
    ("SELECT COUNT(*) FROM ORDER_INFO o WHERE PLAN_COUNT <> (SELECT COUNT(*) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = o.ORDER_ID)",
     "SELECT 0"),
    ("SELECT COUNT(*) FROM ORDER_INFO o WHERE PAID_COUNT <> "
     "(SELECT COALESCE(SUM(p.STATUS = 1), 0) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = o.ORDER_ID)", "SELECT 0"),
    ("SELECT GROUP_CONCAT(CONCAT_WS('/', ORDER_STATE, IF(STATUS_NULL, 'N', STATUS), IF(DUE_NULL, 'N', DUE_DAY), N) ORDER BY 1) "
     "FROM (SELECT ORDER_STATE, STATUS_NULL, STATUS, DUE_NULL, DUE_DAY, SUM(PLANS) N FROM PLAN_FIGURES "
     "GROUP BY ORDER_STATE, STATUS_NULL, STATUS, DUE_NULL, DUE_DAY HAVING N <> 0) f",
     "SELECT GROUP_CONCAT(CONCAT_WS('/', S, IFNULL(ST, 'N'), IFNULL(D, 'N'), N) ORDER BY 1) FROM (SELECT "
     "IF(o.ORDER_ID IS NULL, 3, IF(o.DELETED IS NULL, 1, IF(o.DELETED = 0, 0, 2))) S, p.STATUS ST, DATE(p.DUE_DATE) D, "
     "COUNT(*) N FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID GROUP BY 1, 2, 3) t"),
    # Live orders per day of creation, status and channel: the groups where the kept and the recounted differ.
    ("SELECT COUNT(*) FROM (SELECT D, S, C FROM (SELECT DAY D, IF(STATUS_NULL, NULL, STATUS) S, "
     "IF(CHANNEL_NULL, NULL, CHANNEL_CODE) C, ORDERS N FROM ORDER_DAY_FIGURES UNION ALL SELECT DATE(CREATE_DATE), "
     "STATUS, CHANNEL_CODE, -1 FROM ORDER_INFO WHERE DELETED = 0 AND CREATE_DATE IS NOT NULL) u "
     "GROUP BY D, S, C HAVING SUM(N) <> 0) x", "SELECT 0"),
    # Each instalment carries its order's state, and is listed unless the order is deleted.
    ("SELECT COUNT(*) FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID WHERE p.ORDER_STATE <> "
     "IF(o.ORDER_ID IS NULL, 3, IF(o.DELETED IS NULL, 1, IF(o.DELETED = 0, 0, 2))) OR p.ORDER_LISTED <> (p.ORDER_STATE <> 2)",
     "SELECT 0"),
    # Each instalment carries its order's name and phone byte for byte (none without an order).
    ("SELECT COUNT(*) FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID "
     "WHERE NOT (CAST(p.ORDER_NAME AS BINARY) <=> CAST(o.NAME AS BINARY)) "
     "OR NOT (CAST(p.ORDER_PHONE AS BINARY) <=> CAST(o.PHONE AS BINARY))", "SELECT 0"),
]


def assert_figures_exact(db):
    for kept, recounted in FIGURE_CHECKS:
        assert count(db, kept) == count(db, recounted), kept


def test_kept_figures_follow_every_write(db, book):
    assert_figures_exact(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET ORDER_ID = 'E99' WHERE ORDER_ID = 'E04'")
        cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID = 'E01'")
        cur.execute("UPDATE ORDER_INFO SET DELETED = NULL WHERE ORDER_ID = 'E12'")
        cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID = 'E11'")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_ID = 'E14', PERIOD_NO = 7 WHERE ORDER_ID = 'E10'")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_ID = 'NOPE9' WHERE ORDER_ID = 'E09'")
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PERIOD_NO, STATUS) VALUES ('E14', 8, 0), ('E12', 8, 0)")
        cur.execute("UPDATE ORDER_INFO SET DELETED = 3 WHERE ORDER_ID = 'E12'")
        cur.execute("UPDATE ORDER_INFO SET CREATE_DATE = CREATE_DATE + INTERVAL 3 HOUR WHERE ORDER_ID = 'E13'")
        cur.execute("UPDATE ORDER_INFO SET CREATE_DATE = CREATE_DATE + INTERVAL 1 DAY WHERE ORDER_ID IN ('E03', 'E10')")
        cur.execute("UPDATE ORDER_INFO SET CREATE_DATE = NULL WHERE ORDER_ID = 'E06'")
        cur.execute("UPDATE ORDER_INFO SET CREATE_DATE = '2024-03-02 10:00:00' WHERE ORDER_ID = 'E09'")
        cur.execute("UPDATE ORDER_INFO SET CHANNEL_CODE = 'C9' WHERE ORDER_ID = 'E04'")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = 1 WHERE ORDER_ID = 'E02' AND PERIOD_NO = 1")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = NULL WHERE ORDER_ID = 'E04' AND PERIOD_NO = 1")
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PERIOD_NO, STATUS) VALUES ('E13', 18, 1), ('E13', 19, 1)")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_ID = 'E12', PERIOD_NO = 10 WHERE ORDER_ID = 'E13' AND PERIOD_NO = 18")
        cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID = 'E13' AND PERIOD_NO = 19")
        cur.execute("UPDATE ORDER_INFO SET ORDER_ID = 'E98' WHERE ORDER_ID = 'E08'")
        # Renames that the collation does not tell apart: case, trailing spaces; to no name and back; the
        # phone alike.
        cur.execute("UPDATE ORDER_INFO SET NAME = UPPER(NAME) WHERE ORDER_ID = 'E02'")
        cur.execute("UPDATE ORDER_INFO SET PHONE = CONCAT(PHONE, ' ') WHERE ORDER_ID = 'E02'")
        cur.execute("UPDATE ORDER_INFO SET PHONE = NULL WHERE ORDER_ID = 'E05'")
        cur.execute("UPDATE ORDER_INFO SET PHONE = '13900000000' WHERE ORDER_ID = 'E07'")
        cur.execute("UPDATE ORDER_INFO SET NAME = CONCAT(NAME, '  ') WHERE ORDER_ID = 'E03'")
        cur.execute("UPDATE ORDER_INFO SET NAME = NULL WHERE ORDER_ID = 'E05'")
        cur.execute("UPDATE ORDER_INFO SET NAME = 'Back' WHERE ORDER_ID = 'E07'")
        cur.execute("UPDATE ORDER_INFO SET NAME = NULL WHERE ORDER_ID = 'E07'")
        # Back to the number of its instalments, differing in case, with a new name.
        cur.execute("UPDATE ORDER_INFO SET NAME = 'Back', ORDER_ID = 'e08' WHERE ORDER_ID = 'E98'")
        # An order written for instalments that had none.
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, NAME, CREATE_DATE, DELETED, STATUS) "
                    "VALUES ('NOPE9', 'Late comer', NOW(), 0, '1')")
    assert rows(db, "SELECT DISTINCT ORDER_NAME FROM ORDER_REPAY_PLAN WHERE ORDER_ID IN ('NOPE9', 'E08')"
                    " ORDER BY 1") == [{"ORDER_NAME": "Back"}, {"ORDER_NAME": "Late comer"}]
    assert rows(db, "SELECT DISTINCT ORDER_PHONE FROM ORDER_REPAY_PLAN WHERE ORDER_ID = 'E07'") == \
        [{"ORDER_PHONE": "13900000000"}]
    assert_figures_exact(db)


def waits_for_open_writes(statement, action, why):
    """Runs `action` while another transaction that ran `statement` is still open: it must still wait a
    second in, and finish once that transaction commits. Returns what `action` returned."""
    open_writer = db_connect()
    try:
        with open_writer.cursor() as cur:
            cur.execute("START TRANSACTION")
            cur.execute(statement)
        outcome = []

        def run():
            try:
                outcome.append(("done", action()))
            except Exception as e:  # reported below
                outcome.append(("failed", e))

        waiting = threading.Thread(target=run)
        waiting.start()
        waiting.join(1.0)
        assert waiting.is_alive(), why
        with open_writer.cursor() as cur:
            cur.execute("COMMIT")
        waiting.join(10)
        assert not waiting.is_alive() and outcome[0][0] == "done", outcome
        return outcome[0][1]
    finally:
        open_writer.close()


def test_an_instalment_waits_for_its_order_being_deleted(db, book):
    """An instalment written while another transaction deletes its order takes the state that order
    has when that transaction commits, not the one it had before."""

    def write_plan():
        conn = db_connect()
        try:
            with conn.cursor() as cur:
                cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PERIOD_NO, STATUS) VALUES ('E13', 20, 0)")
        finally:
            conn.close()

    waits_for_open_writes("UPDATE ORDER_INFO SET DELETED = 1, NAME = 'Renamed', PHONE = '13911112222' "
                          "WHERE ORDER_ID = 'E13'", write_plan, "the instalment did not wait for the order's writer")
    assert rows(db, "SELECT ORDER_STATE, ORDER_LISTED, ORDER_NAME, ORDER_PHONE FROM ORDER_REPAY_PLAN "
                    "WHERE ORDER_ID = 'E13' AND PERIOD_NO = 20") == \
        [{"ORDER_STATE": 2, "ORDER_LISTED": 0, "ORDER_NAME": "Renamed", "ORDER_PHONE": "13911112222"}]
    assert_figures_exact(db)


def load_schema(file_name):
    """Loads one schema file into the test database, as the deployment loads it."""
    repo = Path(os.environ.get("VEMO_REPO", Path(__file__).resolve().parents[2]))
    r = subprocess.run([str(repo / "scripts" / "services"), "mysql"], input=(repo / "schema" / file_name).read_text(),
                       text=True, capture_output=True, env=dict(os.environ, DB_NAME=os.environ.get("DB_NAME", "ovra")),
                       timeout=120)
    assert r.returncode == 0, r.stderr


def test_upgrade_backfills_an_existing_book_once(db, book):
    """Loading the upgrade file again leaves the figures alone; on a book written without them (the
    figures wiped, the marker removed) it counts them again from the rows."""
    load_schema("004_scale.sql")
    assert_figures_exact(db)
    with db.cursor() as cur:
        cur.execute("SET @vemo_figures_off = 1")
        cur.execute("UPDATE ORDER_INFO SET PLAN_COUNT = 0")
        cur.execute("UPDATE MEMBER_INFO SET NAME_KEY = NULL")
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, CREATE_DATE, DELETED, STATUS) VALUES ('U1', NOW(), 0, '5')")
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PERIOD_NO, STATUS, DUE_DATE) VALUES ('U1', 1, 0, NOW())")
        cur.execute("DELETE FROM ORDER_FIGURES")
        cur.execute("UPDATE PLAN_FIGURES SET PLANS = PLANS + 7")
        cur.execute("SET @vemo_figures_off = NULL")
        cur.execute("DELETE FROM SCHEMA_UPGRADE WHERE NAME = 'listing-figures'")
    load_schema("004_scale.sql")
    assert_figures_exact(db)
    assert count(db, "SELECT COUNT(*) FROM MEMBER_INFO WHERE NAME IS NOT NULL AND NAME_KEY IS NULL") == 0
    assert count(db, "SELECT COUNT(*) FROM SCHEMA_UPGRADE WHERE NAME = 'listing-figures'") == 1


def test_plan_order_name_and_phone_backfill_sets_every_instalment_once(db, book):
    """Loading the file again changes nothing; on instalments written before it (copies wiped or wrong, the
    marker removed) it gives each its order's name and phone."""
    load_schema("017_plan_order_name_phone.sql")
    assert_figures_exact(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_NAME = NULL, ORDER_PHONE = NULL")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_NAME = 'stale', ORDER_PHONE = '1' WHERE ORDER_ID = 'E02'")
        cur.execute("DELETE FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-name-phone'")
    e02 = count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_ID = 'E02'")
    assert count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_NAME IS NOT NULL") == e02
    load_schema("017_plan_order_name_phone.sql")
    assert count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_NAME IS NOT NULL") > e02
    assert count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_PHONE IS NOT NULL") > e02
    assert_figures_exact(db)
    assert count(db, "SELECT COUNT(*) FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-name-phone'") == 1


OVERDUE_INDEX_COLUMNS = ["STATUS", "DUE_DATE", "ID", "ORDER_ID", "PHONE", "ORDER_STATE"]


def overdue_index(db):
    """The overdue index's columns, and InnoDB's ID of it (a new one with every build)."""
    columns = [r["COLUMN_NAME"] for r in rows(
        db, "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
            "TABLE_NAME = 'ORDER_REPAY_PLAN' AND INDEX_NAME = 'IDX_ORDER_REPAY_PLAN_OVERDUE_STATE' ORDER BY SEQ_IN_INDEX")]
    ids = [r["INDEX_ID"] for r in rows(
        db, "SELECT i.INDEX_ID FROM information_schema.INNODB_SYS_INDEXES i JOIN information_schema.INNODB_SYS_TABLES t "
            "ON t.TABLE_ID = i.TABLE_ID WHERE t.NAME = CONCAT(DATABASE(), '/ORDER_REPAY_PLAN') AND "
            "i.NAME = 'IDX_ORDER_REPAY_PLAN_OVERDUE_STATE'")]
    return columns, ids


def test_only_digits_and_the_space_weigh_as_themselves_in_the_phone_collation(db):
    """The walks compare members' keys of digits and spaces with the phones byte for byte (trailing spaces
    padded): exact only while no other character of any plane equals a digit or the space in the collation of
    the phone columns and the members' keys."""
    with db.cursor() as cur:
        cur.execute("SELECT DISTINCT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                    "AND (TABLE_NAME, COLUMN_NAME) IN (('ORDER_INFO', 'PHONE'), ('MEMBER_INFO', 'ID'), "
                    "('ORDER_REPAY_PLAN', 'ORDER_PHONE'))")
        collations = [r["COLLATION_NAME"] for r in cur.fetchall()]
        assert len(collations) == 1, collations
        cur.execute("SET SESSION max_recursive_iterations = 2000000")
        cur.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1114111) "
                    f"SELECT i FROM n WHERE CONVERT(CHAR(i USING utf32) USING utf8mb4) COLLATE {collations[0]} "
                    "IN ('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ' ') ORDER BY i")
        found = [r["i"] for r in cur.fetchall()]
    assert found == [32] + list(range(48, 58))


def test_overdue_index_gains_the_order_name_and_phone_once(db, book):
    """On a database whose overdue index lacks the order's name and phone (as 006 creates it), loading the file
    rebuilds it with them and keeps every instalment as it was; loading it again leaves the index alone."""
    with db.cursor() as cur:
        cur.execute("ALTER TABLE ORDER_REPAY_PLAN DROP INDEX IDX_ORDER_REPAY_PLAN_OVERDUE_STATE")
    load_schema("006_plan_order_state.sql")
    assert overdue_index(db)[0] == OVERDUE_INDEX_COLUMNS
    before = rows(db, "SELECT * FROM ORDER_REPAY_PLAN ORDER BY ID")
    assert before
    load_schema("018_overdue_order_name_phone.sql")
    columns, ids = overdue_index(db)
    assert columns == OVERDUE_INDEX_COLUMNS + ["ORDER_NAME", "ORDER_PHONE"] and len(ids) == 1
    assert rows(db, "SELECT * FROM ORDER_REPAY_PLAN ORDER BY ID") == before
    load_schema("006_plan_order_state.sql")
    load_schema("018_overdue_order_name_phone.sql")
    assert overdue_index(db) == (columns, ids)


def test_plan_state_backfill_sets_every_instalment_once(db, book):
    """Loading the file again changes nothing; on instalments written before it (states wiped, the
    marker removed) it sets the state of the instalments of deleted orders, of NULL-deleted ones and of
    no order."""
    load_schema("006_plan_order_state.sql")
    assert_figures_exact(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_STATE = 0")
        cur.execute("DELETE FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-state'")
    assert count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_LISTED = 0") == 0
    load_schema("006_plan_order_state.sql")
    assert count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_STATE = 2") > 0
    assert count(db, "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_STATE = 3") > 0
    assert_figures_exact(db)
    assert count(db, "SELECT COUNT(*) FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-state'") == 1


# --- "contains" filters through the kept grams ----------------------------------------------------


def add_search_rows(db):
    """Names in several scripts (two-byte and four-byte characters too), names and phones holding "%",
    "_" and a backslash, names that differ only in case, accents or trailing spaces; orders without a name of
    members whose key of digits their phone equals but for trailing spaces (on either side)."""
    today = db_today(db)
    t = datetime(2024, 3, 7, 9, 0, 0)
    put_member(db, phone(5), NAME="王小明")
    put_member(db, phone(6), NAME="张伟")
    put_member(db, phone(7), NAME="王%明_x")
    put_member(db, phone(8), NAME="😀王")
    put_member(db, phone(9), NAME="Émile ")
    put_member(db, phone(10), NAME="Spaced")
    put_member(db, phone(11) + " ", NAME="Keyed")
    extra = [
        ("S01", phone(5), "王小明", t, 0), ("S02", phone(6), "李伟", t, 0), ("S03", phone(7), "a%e_b", t, 0),
        ("S04", phone(8), "wang\\x", t + days(1), 0), ("S05", phone(9), "Zoë", t + days(1), 0),
        ("S06", "1%2_3", "ALICE 王", t + days(2), 0), ("S07", phone(5), "王小明", t + days(2), 1),
        ("S08", phone(6), "emile", t + days(3), None), ("S09", "😀12", "🙂王", t + days(3), 0),
        ("S10", phone(9), "Émile", t + days(3), 0), ("S21", phone(10) + "  ", None, t + days(4), 0),
        ("S22", phone(11), None, t + days(4), 0),
    ]
    for oid, ph, name, created, deleted in extra:
        put_order(db, oid, PHONE=ph, NAME=name, CREATE_DATE=created, STATUS="1", CHANNEL_CODE="C1", DELETED=deleted)
        plan(db, oid, 1, 0, today - days(2), ph, created)
        plan(db, oid, 2, 0, today - days(1), "188" + ph[-4:] if ph else None, created)


# Short texts (one and two characters), wildcards and the escape character, case, accents, trailing
# spaces, characters beyond the first plane; texts matching nothing; runs of wildcards that only long names
# match (more of the orders' names than of the members' names, and the other way round).
SEARCH_TEXTS = ["王", "小明", "王小明", "伟", "😀", "🙂", "%", "_", "王_明", "王%明", "a%e", "\\%", "\\", "%%", "li",
                "_____", "__________", "LI", "00001", "1", "00", "é", "EMILE", "mile ", " ", "Wang", "g\\x", "_a_", "1%2", "张伟x", "zzz"]


@pytest.fixture
def search_book(db, book):
    add_search_rows(db)
    return book


@pytest.mark.parametrize("text", SEARCH_TEXTS)
def test_contains_filters_match_the_original(api, db, admin_token, search_book, text):
    """Every listing with a "contains" filter answers the rows, order and count of its original
    statement, whether the kept grams narrow the text or not."""
    order_src = "FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID "
    for f in ({"phone": text}, {"name": text}, {"phone": text, "name": text}, {"name": text, "status": "1"}):
        where, args = order_list_where(f)
        total = count(db, "SELECT COUNT(*) " + order_src + where, args)
        ref = rows(db, "SELECT o.ORDER_ID " + order_src + where + " ORDER BY o.CREATE_DATE desc, o.ORDER_ID desc", args)
        answer = post(api, admin_token, ORDER_LIST, {"pageNum": 1, "pageSize": 100, **f})
        check_page(answer, total, 1, 100)
        assert [r["orderId"] for r in answer["data"]["items"]] == [r["ORDER_ID"] for r in ref], f

    plan_src = "FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID "
    for f in ({"phone": text}, {"name": text}, {"phone": text, "name": text}):
        where, args = plan_list_where(f)
        total = count(db, "SELECT COUNT(*) " + plan_src + where, args)
        ref = rows(db, "SELECT p.ID " + plan_src + where + " ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc, p.ID asc",
                   args)
        answer = post(api, admin_token, PLAN_LIST, {"pageNum": 1, "pageSize": 100, **f})
        check_page(answer, total, 1, 100)
        assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref], f

    for f in ({"phone": text}, {"name": text}, {"phone": text, "name": text}):
        src, args = summary_source(f)
        total = count(db, "SELECT COUNT(*) FROM (SELECT o.ORDER_ID" + src + ") t", args)
        ref = rows(db, "SELECT o.ORDER_ID, count(p.PERIOD_NO) N" + src +
                   " ORDER BY MAX(o.CREATE_DATE) desc, o.ORDER_ID desc", args)
        answer = post(api, admin_token, SUMMARY, {"pageNum": 1, "pageSize": 100, **f})
        check_page(answer, total, 1, 100)
        assert [(r["orderId"], r["totalPeriods"]) for r in answer["data"]["items"]] == \
            [(r["ORDER_ID"], r["N"]) for r in ref], f

    base = ("FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID LEFT JOIN MEMBER_INFO m "
            "ON o.PHONE = m.ID WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()")
    for f in ({"phone": text}, {"name": text}, {"phone": text, "name": text}):
        alt, args = [], []
        if "phone" in f:
            alt.append("p.PHONE LIKE CONCAT('%%', %s, '%%')")
            args.append(text)
        if "name" in f:
            alt.append("(o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%'))")
            args += [text, text]
        where = base + " AND (" + " OR ".join(alt) + ")"
        total = count(db, "SELECT COUNT(*) " + where, args)
        ref = rows(db, "SELECT p.ID " + where + " ORDER BY p.DUE_DATE ASC, p.ID ASC", args)
        answer = post(api, admin_token, OVERDUE, {"pageNum": 1, "pageSize": 100, "param": f})
        check_page(answer, total, 1, 100)
        assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref], f


# The instalments the overdue figures count: unpaid, of a live order, due before the kept day.
OVERDUE_AGAINST_DAY = ("FROM ORDER_REPAY_PLAN p JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID WHERE p.STATUS = 0 AND "
                       "o.DELETED = 0 AND p.DUE_DATE < (SELECT DUE_BEFORE FROM OVERDUE_DAY WHERE ID = 1)")

# The figures of every phone and order name, recounted from the rows; no value without a figure.
TERM_FIGURES_CHECK = (
    "SELECT GROUP_CONCAT(CONCAT_WS('/', KIND, HEX(VAL), LIVE_ORDERS, PLANNED_ORDERS, LISTED_PLANS, UNPAID_PLANS, "
    "LISTED_PAID_PLANS) ORDER BY KIND, HEX(VAL)) FROM TERM_FIGURES",
    "SELECT GROUP_CONCAT(CONCAT_WS('/', K, HEX(V), L, P, N, U, R) ORDER BY K, HEX(V)) FROM (SELECT K, V, SUM(L) L, "
    "SUM(P) P, SUM(N) N, SUM(U) U, SUM(R) R FROM (SELECT 1 K, PHONE COLLATE utf8mb4_nopad_bin V, DELETED <=> 0 L, "
    "(DELETED <=> 0) * (PLAN_COUNT > 0) P, 0 N, 0 U, 0 R FROM ORDER_INFO UNION ALL "
    "SELECT 1, p.PHONE COLLATE utf8mb4_nopad_bin, 0, 0, COALESCE(o.DELETED, 0) = 0, "
    "(p.STATUS <=> 0) * (o.DELETED <=> 0) * (p.DUE_DATE IS NOT NULL), 0 "
    "FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID UNION ALL "
    "SELECT 2, o.NAME COLLATE utf8mb4_nopad_bin, o.DELETED <=> 0, (o.DELETED <=> 0) * (o.PLAN_COUNT > 0), "
    "(SELECT COUNT(*) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = o.ORDER_ID) * (COALESCE(o.DELETED, 0) = 0), 0, "
    "(SELECT COALESCE(SUM(p.STATUS = 1), 0) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = o.ORDER_ID) * "
    "(COALESCE(o.DELETED, 0) = 0) FROM ORDER_INFO o) s WHERE V IS NOT NULL GROUP BY K, V "
    "HAVING L <> 0 OR P <> 0 OR N <> 0 OR U <> 0 OR R <> 0) c"
)

# Every kept value with the number of rows holding it, recounted from the rows (byte for byte); every
# gram of every value, and no gram of a value no row holds.
SEARCH_CHECKS = [
    ("SELECT GROUP_CONCAT(CONCAT_WS('/', KIND, HEX(VAL), REFS) ORDER BY KIND, HEX(VAL)) FROM SEARCH_TERM",
     "SELECT GROUP_CONCAT(CONCAT_WS('/', K, HEX(V), N) ORDER BY K, HEX(V)) FROM (SELECT K, V, COUNT(*) N FROM ("
     "SELECT 1 K, PHONE COLLATE utf8mb4_nopad_bin V FROM ORDER_INFO UNION ALL "
     "SELECT 1, PHONE COLLATE utf8mb4_nopad_bin FROM ORDER_REPAY_PLAN UNION ALL "
     "SELECT 2, NAME COLLATE utf8mb4_nopad_bin FROM ORDER_INFO UNION ALL "
     "SELECT 2, NAME COLLATE utf8mb4_nopad_bin FROM MEMBER_INFO) s WHERE V IS NOT NULL GROUP BY K, V) c"),
    ("SELECT COUNT(*) FROM SEARCH_TERM t JOIN seq_1_to_255 i ON i.seq <= CHAR_LENGTH(t.VAL) JOIN seq_1_to_3 n "
     "ON i.seq + n.seq - 1 <= CHAR_LENGTH(t.VAL) WHERE NOT EXISTS (SELECT 1 FROM SEARCH_GRAM g WHERE g.KIND = t.KIND "
     "AND g.N = n.seq AND g.GRAM = SUBSTRING(t.VAL, i.seq, n.seq) COLLATE utf8mb4_general_ci AND g.TERM_ID = t.ID)",
     "SELECT 0"),
    ("SELECT COUNT(*) FROM SEARCH_GRAM g LEFT JOIN SEARCH_TERM t ON t.ID = g.TERM_ID AND t.KIND = g.KIND "
     "WHERE t.ID IS NULL OR LOCATE(g.GRAM, t.VAL COLLATE utf8mb4_general_ci) = 0 OR CHAR_LENGTH(g.GRAM) <> g.N",
     "SELECT 0"),
    ("SELECT CAST(COALESCE(SUM(ROWS_KEPT), 0) AS SIGNED) FROM LOGIN_LOG_FIGURES", "SELECT COUNT(*) FROM ADMIN_LOGIN_LOG"),
    TERM_FIGURES_CHECK,
    # The live orders of every phone as a member finds its orders (the key compared in the column's
    # collation), and of every pair of such a phone and an order name (byte for byte): no figure differs
    # from the orders holding its key, none is 0, no live order's phone or pair lacks one.
    ("SELECT COUNT(*) FROM MEMBER_ORDER_FIGURES f WHERE f.LIVE_ORDERS <= 0 OR f.LIVE_ORDERS <> "
     "(SELECT COUNT(*) FROM ORDER_INFO o WHERE o.PHONE = f.PHONE AND o.DELETED = 0) OR f.NAMES <> "
     "(SELECT COUNT(*) FROM PHONE_NAME_FIGURES n WHERE n.PHONE = f.PHONE)", "SELECT 0"),
    ("SELECT COUNT(*) FROM PHONE_NAME_FIGURES f WHERE f.LIVE_ORDERS <= 0 OR f.LIVE_ORDERS <> "
     "(SELECT COUNT(*) FROM ORDER_INFO o WHERE o.PHONE = f.PHONE AND o.DELETED = 0 AND "
     "IF(f.NAME_NULL, o.NAME IS NULL, o.NAME COLLATE utf8mb4_nopad_bin = f.NAME))", "SELECT 0"),
    ("SELECT COUNT(*) FROM ORDER_INFO o WHERE o.DELETED = 0 AND o.PHONE IS NOT NULL AND (NOT EXISTS "
     "(SELECT 1 FROM MEMBER_ORDER_FIGURES f WHERE f.PHONE = o.PHONE) OR NOT EXISTS (SELECT 1 FROM "
     "PHONE_NAME_FIGURES f WHERE f.PHONE = o.PHONE AND f.NAME_NULL = (o.NAME IS NULL) AND "
     "f.NAME = COALESCE(o.NAME, '') COLLATE utf8mb4_nopad_bin))", "SELECT 0"),
    # The live orders of every phone (as a member finds its orders) whose name holds a character (as LIKE
    # compares it, each order once however often its name holds it): no figure differs from the orders,
    # none is 0, and no character of a live order's name lacks one.
    ("SELECT COUNT(*) FROM PHONE_CHAR_FIGURES f WHERE CHAR_LENGTH(f.CH) <> 1 OR f.LIVE_ORDERS <= 0 OR "
     "f.LIVE_ORDERS <> (SELECT COUNT(*) FROM ORDER_INFO o WHERE o.PHONE = f.PHONE AND o.DELETED = 0 AND "
     "o.NAME LIKE CONCAT('%%', IF(f.CH IN ('%%', '_', '\\\\'), '\\\\', ''), f.CH, '%%'))", "SELECT 0"),
    ("SELECT COUNT(*) FROM ORDER_INFO o JOIN seq_1_to_255 i ON i.seq <= CHAR_LENGTH(o.NAME) WHERE o.DELETED = 0 "
     "AND o.PHONE IS NOT NULL AND NOT EXISTS (SELECT 1 FROM PHONE_CHAR_FIGURES f WHERE f.PHONE = o.PHONE AND "
     "f.CH = SUBSTRING(o.NAME, i.seq, 1))", "SELECT 0"),
    # The overdue instalments counted against the kept day, per order name (byte for byte), per phone as a
    # member finds its orders and per pair of both: each figure as the rows give it, none 0, and together
    # as many as the rows hold (so no key lacks its figure).
    ("SELECT GROUP_CONCAT(CONCAT_WS('/', HEX(NAME), PLANS) ORDER BY HEX(NAME)) FROM OVERDUE_NAME_FIGURES",
     "SELECT GROUP_CONCAT(CONCAT_WS('/', HEX(N), C) ORDER BY HEX(N)) FROM (SELECT o.NAME COLLATE utf8mb4_nopad_bin N, "
     "COUNT(*) C " + OVERDUE_AGAINST_DAY + " AND o.NAME IS NOT NULL GROUP BY 1) c"),
    ("SELECT COUNT(*) FROM OVERDUE_MEMBER_FIGURES f WHERE f.PLANS <= 0 OR f.PLANS <> (SELECT COUNT(*) " +
     OVERDUE_AGAINST_DAY + " AND o.PHONE = f.PHONE)", "SELECT 0"),
    ("SELECT COALESCE(SUM(PLANS), 0) FROM OVERDUE_MEMBER_FIGURES",
     "SELECT COUNT(*) " + OVERDUE_AGAINST_DAY + " AND o.PHONE IS NOT NULL"),
    ("SELECT COUNT(*) FROM OVERDUE_PAIR_FIGURES f WHERE f.PLANS <= 0 OR f.PLANS <> (SELECT COUNT(*) " +
     OVERDUE_AGAINST_DAY + " AND o.PHONE = f.PHONE AND o.NAME COLLATE utf8mb4_nopad_bin = f.NAME)", "SELECT 0"),
    ("SELECT COALESCE(SUM(PLANS), 0) FROM OVERDUE_PAIR_FIGURES",
     "SELECT COUNT(*) " + OVERDUE_AGAINST_DAY + " AND o.PHONE IS NOT NULL AND o.NAME IS NOT NULL"),
]


def assert_search_rows_exact(db):
    for kept, recounted in SEARCH_CHECKS:
        assert count(db, kept) == count(db, recounted), kept


def test_search_rows_follow_every_write(db, search_book):
    assert count(db, "SELECT COUNT(*) FROM SEARCH_TERM WHERE KIND = 2 AND VAL = '王小明'") == 1
    assert count(db, "SELECT REFS FROM SEARCH_TERM WHERE KIND = 2 AND VAL = '王小明'") == 3
    assert count(db, "SELECT COUNT(*) FROM SEARCH_GRAM g JOIN SEARCH_TERM t ON t.ID = g.TERM_ID "
                     "WHERE t.KIND = 2 AND t.VAL = '王小明'") == 6
    assert_search_rows_exact(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_INFO SET NAME = 'WANG\\\\X' WHERE ORDER_ID = 'S04'")  # case and bytes change
        cur.execute("UPDATE ORDER_INFO SET PHONE = NULL, NAME = NULL WHERE ORDER_ID = 'S06'")
        cur.execute("UPDATE ORDER_INFO SET NAME = 'Zoë' WHERE ORDER_ID = 'S05'")  # unchanged
        cur.execute("UPDATE ORDER_REPAY_PLAN SET PHONE = '13%_' WHERE ORDER_ID = 'S09'")
        cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID = 'S01'")
        cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID IN ('S01', 'S07')")
        cur.execute("UPDATE ORDER_INFO SET DELETED = 1 WHERE ORDER_ID = 'S02'")
        cur.execute("UPDATE ORDER_INFO SET DELETED = NULL WHERE ORDER_ID = 'S03'")
        cur.execute("UPDATE ORDER_INFO SET DELETED = 0, PHONE = 'x1' WHERE ORDER_ID = 'S08'")
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, DELETED) VALUES ('S11', 'X1 ', 'Zoë', 0)")
        cur.execute("UPDATE ORDER_INFO SET PHONE = 'X1' WHERE ORDER_ID = 'S08'")  # the same key, in case
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, DELETED) VALUES ('S12', 'x1', 0)")  # no name
        cur.execute("UPDATE ORDER_INFO SET NAME = 'emile' WHERE ORDER_ID = 'S11'")  # a second order of a pair
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, STATUS) VALUES ('S05', 'x1', 9, 0)")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = 1 WHERE ORDER_ID = 'S02' AND PERIOD_NO = 1")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET DUE_DATE = NULL WHERE ORDER_ID = 'S05' AND PERIOD_NO = 2")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET DUE_DATE = NOW() WHERE ORDER_ID = 'S05' AND PERIOD_NO = 9")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = NULL WHERE ORDER_ID = 'S09' AND PERIOD_NO = 1")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET ORDER_ID = 'S02', PERIOD_NO = 5 WHERE ORDER_ID = 'S10' AND PERIOD_NO = 1")
        cur.execute("UPDATE MEMBER_INFO SET NAME = '王大明' WHERE ID = %s", (phone(5),))
        cur.execute("DELETE FROM MEMBER_INFO WHERE ID = %s", (phone(8),))
        cur.execute("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, CREATE_TIME) VALUES ('eqv-kept', NOW())")
        cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT = 'eqv-kept' LIMIT 1")
    # No row holds 王小明 any more: the value and its grams are gone.
    assert count(db, "SELECT COUNT(*) FROM SEARCH_TERM WHERE KIND = 2 AND VAL = '王小明'") == 0
    assert count(db, "SELECT COUNT(*) FROM SEARCH_TERM WHERE KIND = 2 AND VAL = 'wang\\\\x'") == 0
    assert count(db, "SELECT COUNT(*) FROM SEARCH_TERM WHERE KIND = 2 AND VAL = 'WANG\\\\X'") == 1
    assert_search_rows_exact(db)


def overdue_of_name(api, db, admin_token, text):
    """The overdue list's name filter alone answers the original statement's count and rows."""
    where = ("FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID LEFT JOIN MEMBER_INFO m ON "
             "o.PHONE = m.ID WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE() "
             "AND (o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%'))")
    total = count(db, "SELECT COUNT(*) " + where, [text, text])
    ref = rows(db, "SELECT p.ID " + where + " ORDER BY p.DUE_DATE ASC, p.ID ASC LIMIT 100", [text, text])
    answer = post(api, admin_token, OVERDUE, {"pageNum": 1, "pageSize": 100, "param": {"name": text}})
    check_page(answer, total, 1, 100)
    assert [r["id"] for r in answer["data"]["items"]] == [r["ID"] for r in ref], text
    return total


def move_overdue_day(db, shift):
    with db.cursor() as cur:
        cur.execute("CALL VEMO_MOVE_OVERDUE_DAY(CURDATE() + INTERVAL %s DAY)", (shift,))
    assert count(db, "SELECT DATEDIFF(DUE_BEFORE, CURDATE()) FROM OVERDUE_DAY") == shift


@pytest.mark.parametrize("shift", [-3, 2], ids=["day behind", "day ahead"])
def test_overdue_figures_move_to_today(api, db, admin_token, search_book, shift):
    """The overdue figures count against a kept day. A name filter that reads them (texts the kept grams
    cannot narrow) first moves the day to today: forward, as after a night, or back, as after a change of
    time zone; writes made meanwhile count against the day they saw."""
    kept_today = count(db, "SELECT SUM(PLANS) FROM OVERDUE_NAME_FIGURES")
    move_overdue_day(db, shift)
    assert count(db, "SELECT SUM(PLANS) FROM OVERDUE_NAME_FIGURES") != kept_today  # the book has rows in between
    assert_search_rows_exact(db)
    with db.cursor() as cur:
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = 1 WHERE ORDER_ID = 'S01' AND PERIOD_NO = 2")
        cur.execute("INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, STATUS, DUE_DATE) "
                    "VALUES ('S02', 'x', 7, 0, CURDATE() - INTERVAL 2 DAY)")
        cur.execute("UPDATE ORDER_INFO SET NAME = 'Renamed', PHONE = %s WHERE ORDER_ID = 'S03'", (phone(1),))
        cur.execute("UPDATE ORDER_INFO SET DELETED = 1 WHERE ORDER_ID = 'S09'")
    assert_search_rows_exact(db)
    assert overdue_of_name(api, db, admin_token, "_") > 0
    assert count(db, "SELECT DUE_BEFORE = CURDATE() FROM OVERDUE_DAY") == 1
    assert_search_rows_exact(db)
    for text in ("%", "_____", "__________", "\\%"):
        overdue_of_name(api, db, admin_token, text)


def test_overdue_figures_without_their_day(api, db, admin_token, search_book):
    """Without the day row the triggers keep nothing and the name filter walks the overdue instalments;
    loading the file again counts the figures anew, though its one-time count was done."""
    with db.cursor() as cur:
        cur.execute("DELETE FROM OVERDUE_DAY")
        cur.execute("UPDATE ORDER_REPAY_PLAN SET STATUS = 1 WHERE ORDER_ID = 'S01' AND PERIOD_NO = 2")
    for text in ("_", "%"):
        overdue_of_name(api, db, admin_token, text)
    assert count(db, "SELECT COUNT(*) FROM OVERDUE_DAY") == 0
    load_schema("012_overdue_figures.sql")
    assert count(db, "SELECT DUE_BEFORE = CURDATE() FROM OVERDUE_DAY") == 1
    assert_search_rows_exact(db)
    overdue_of_name(api, db, admin_token, "_")


def test_moving_the_overdue_day_waits_for_open_writers(api, db, admin_token, search_book):
    """A writer still open has counted against the old day: the move waits for it and counts what it wrote."""
    move_overdue_day(db, -3)
    answer = waits_for_open_writes(
        "INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, STATUS, DUE_DATE) "
        "VALUES ('S02', 'x', 8, 0, CURDATE() - INTERVAL 1 DAY)",
        lambda: post(api, admin_token, OVERDUE, {"pageNum": 1, "pageSize": 100, "param": {"name": "_"}}),
        "the day moved past a writer still open")
    assert answer["code"] == 0
    assert count(db, "SELECT DUE_BEFORE = CURDATE() FROM OVERDUE_DAY") == 1
    assert_search_rows_exact(db)
    assert answer["allCount"] == overdue_of_name(api, db, admin_token, "_")


# Each file's kept figures, wiped or made wrong as a book written before them (the names' live orders were
# not kept before the members' figures came), and the marker of its one-time count.
FIGURE_BACKFILLS = [
    ("009_term_figures.sql", "term-figures",
     ["DELETE FROM TERM_FIGURES WHERE KIND = 1", "UPDATE TERM_FIGURES SET LISTED_PLANS = LISTED_PLANS + 3"]),
    ("011_member_order_figures.sql", "member-order-figures",
     ["UPDATE TERM_FIGURES SET LIVE_ORDERS = 0 WHERE KIND = 2 AND VAL LIKE '%a%'",
      "UPDATE TERM_FIGURES SET LIVE_ORDERS = LIVE_ORDERS + 2 WHERE KIND = 2 AND VAL NOT LIKE '%a%'",
      "INSERT INTO TERM_FIGURES (KIND, VAL, LIVE_ORDERS) VALUES (2, 'no such name', 4)",
      "DELETE FROM MEMBER_ORDER_FIGURES WHERE PHONE LIKE '1%'",
      "UPDATE MEMBER_ORDER_FIGURES SET LIVE_ORDERS = LIVE_ORDERS + 1", "DELETE FROM PHONE_NAME_FIGURES WHERE NAME_NULL = 1",
      "UPDATE PHONE_NAME_FIGURES SET LIVE_ORDERS = 5 WHERE NAME LIKE '%a%'"]),
    ("012_overdue_figures.sql", "overdue-figures",
     ["UPDATE OVERDUE_DAY SET DUE_BEFORE = CURDATE() - INTERVAL 30 DAY", "DELETE FROM OVERDUE_MEMBER_FIGURES WHERE PHONE LIKE '1%'",
      "UPDATE OVERDUE_NAME_FIGURES SET PLANS = PLANS + 2", "INSERT INTO OVERDUE_PAIR_FIGURES VALUES ('nobody', 'no such name', 3)"]),
    ("014_order_day_figures.sql", "order-day-figures",
     ["DELETE FROM ORDER_DAY_FIGURES WHERE DAY < '2024-03-03'", "UPDATE ORDER_DAY_FIGURES SET ORDERS = ORDERS + 2",
      "INSERT INTO ORDER_DAY_FIGURES VALUES ('2020-01-01', 0, '1', 1, '', 3, 5)"]),
    # A book counted before repaid instalments were: no order and no name holds any.
    ("015_paid_counts.sql", "paid-counts", ["UPDATE ORDER_INFO SET PAID_COUNT = 0"]),
]


@pytest.mark.parametrize("file_name,marker,wipes", FIGURE_BACKFILLS)
def test_term_figures_backfill_counts_an_existing_book_once(db, search_book, file_name, marker, wipes):
    """Loading the file again leaves the figures alone; on a book written without them (wiped, the marker
    removed) it counts them again from the rows."""
    load_schema(file_name)
    assert_search_rows_exact(db)
    with db.cursor() as cur:
        for statement in wipes:
            cur.execute(statement)
        cur.execute("DELETE FROM SCHEMA_UPGRADE WHERE NAME = %s", (marker,))
    load_schema(file_name)
    assert_search_rows_exact(db)
    assert_figures_exact(db)
    assert count(db, "SELECT COUNT(*) FROM SCHEMA_UPGRADE WHERE NAME = %s", (marker,)) == 1


def test_search_backfill_counts_an_existing_book_once(db, search_book):
    """Loading the file again leaves the kept values alone; on a book written without them (wiped,
    the marker removed) it counts them again from the rows."""
    load_schema("005_search.sql")
    assert_search_rows_exact(db)
    with db.cursor() as cur:
        cur.execute("SET @vemo_search_off = 1")
        cur.execute("INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, CREATE_DATE, DELETED) VALUES "
                    "('U2', '177', '赵六', NOW(), 0)")
        cur.execute("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, CREATE_TIME) VALUES ('eqv-backfill', NOW())")
        cur.execute("DELETE FROM SEARCH_GRAM WHERE N = 2")
        cur.execute("UPDATE SEARCH_TERM SET REFS = REFS + 5")
        cur.execute("DELETE FROM LOGIN_LOG_FIGURES")
        cur.execute("SET @vemo_search_off = NULL")
        cur.execute("DELETE FROM SCHEMA_UPGRADE WHERE NAME = 'search-terms'")
    load_schema("005_search.sql")
    assert_search_rows_exact(db)
    assert count(db, "SELECT COUNT(*) FROM SCHEMA_UPGRADE WHERE NAME = 'search-terms'") == 1
