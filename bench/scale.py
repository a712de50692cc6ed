#!/usr/bin/env python3
"""The back office over a large book: every listing page, filter and figure, old statements against new.

    bench/scale.py prepare [--orders N] [--members N] [--log-rows N] [--state FILE]
    bench/scale.py measure [--repeat N] [--state FILE]

`prepare` creates the database SCALE_DB (default vemo_scale) with the schema files before the upgrade
(001, 002), seeds it with INSERT ... SELECT (N orders of 3 instalments each, members, login-log rows),
times the listings' original statements on it (once each: they take seconds), then loads the upgrade
files (every schema file after 002, in order) and times them. `measure` asks each page of a service running on that database
`--repeat` times and prints one line per page: the median, the original statements' time, and the plan
(EXPLAIN) of every statement the service ran for the page, taken from the server's general log.

Needs the environment of bench/run-http (DB_*, VEMO_URL, VEMO_ADMIN_ACCOUNT, VEMO_ADMIN_PASSWORD,
REDIS_*); `bench/run-http scale` runs both steps and starts the service in between.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from datetime import datetime, timedelta
from pathlib import Path

import pymysql
import pymysql.cursors

REPO = Path(__file__).resolve().parents[1]
SCALE_DB = os.environ.get("SCALE_DB", "vemo_scale")
MEMBER_PREFIX = "1990"


def connect(db=SCALE_DB):
    return pymysql.connect(host=os.environ.get("DB_HOST", "127.0.0.1"), port=int(os.environ.get("DB_PORT", "3306")),
                           user=os.environ.get("DB_USERNAME", "root"), password=os.environ.get("DB_PASSWORD", ""),
                           database=db, charset="utf8mb4", autocommit=True, cursorclass=pymysql.cursors.DictCursor,
                           read_timeout=3600)


def load_file(path):
    """Loads a schema file with the mysql client, as the deployment does."""
    r = subprocess.run([str(REPO / "scripts" / "services"), "mysql"], stdin=open(path), capture_output=True, text=True,
                       env=dict(os.environ, DB_NAME=SCALE_DB))
    if r.returncode != 0:
        sys.exit(f"loading {path} failed: {r.stderr}")


ORIGINAL_LIMIT_S = int(os.environ.get("SCALE_ORIGINAL_LIMIT", "30"))


def timed(cur, sql, args=()):
    """Seconds the statement took; None when it ran past ORIGINAL_LIMIT_S and was stopped."""
    t0 = time.perf_counter()
    try:
        cur.execute(f"SET STATEMENT max_statement_time={ORIGINAL_LIMIT_S} FOR " + sql, args)
        cur.fetchall()
    except pymysql.MySQLError as e:
        if e.args[0] == 1969:  # max_statement_time exceeded
            return None
        raise
    return time.perf_counter() - t0


# --- seeding ---------------------------------------------------------------------------------------

def seed(cur, orders, members, log_rows):
    n = max(orders, members, log_rows)
    cur.execute("CREATE TABLE NUMS (N INT NOT NULL PRIMARY KEY) ENGINE=InnoDB")
    cur.execute("INSERT INTO NUMS SELECT a.d + 10 * b.d + 100 * c.d + 1 FROM "
                "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
                "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) a, "
                "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
                "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) b, "
                "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
                "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) c")
    while True:
        cur.execute("SELECT MAX(N) M FROM NUMS")
        top = cur.fetchone()["M"]
        if top >= n:
            break
        cur.execute("INSERT INTO NUMS SELECT N + %s FROM NUMS WHERE N + %s <= %s", (top, top, n))
    # Members: names from a few hundred surnames and a number, added over two years.
    cur.execute(
        "INSERT INTO MEMBER_INFO (ID, NAME, IDCARD, STATUS, DELETED, ID_INFO, BASIC_INFO, BANK_INFO, BALANCE, "
        "WITHDRAWAL, ADD_TIME, UPDATE_TIME, DEVICE_TYPE) "
        "SELECT CONCAT(%s, LPAD(N, 7, '0')), CONCAT('Name', N %% 397, ' ', N), CONCAT('ID', N), 0, N %% 97 = 0, "
        "1, 1, 1, 0.00, 0.00, NOW() - INTERVAL N * 631 %% (730 * 86400) SECOND, NOW(), 'bench' "
        "FROM NUMS WHERE N <= %s", (MEMBER_PREFIX, members))
    cur.execute(
        "INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, LOAN_DEADLINE, DEADLINE_TYPE, SUM_LOAN, MONTHLY_PAYMENTS, "
        "CREATE_DATE, STATUS, DELETED, CHANNEL_CODE, REPAYMENT_AMOUNT, WALLET) "
        "SELECT CONCAT('9', LPAD(N, 12, '0')), CONCAT(%s, LPAD(N %% %s + 1, 7, '0')), CONCAT('Borrower', N %% 997), "
        "'3', 1, '5000', '1676.67', NOW() - INTERVAL N * 61 %% (730 * 86400) SECOND, 1 + N %% 7, N %% 50 = 0, "
        "CONCAT('CH', N %% 10), '5030.00', 0 FROM NUMS WHERE N <= %s", (MEMBER_PREFIX, members, orders))
    cur.execute(
        "INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, DEADLINE_TYPE, AMOUNT, DUE_DATE, STATUS, "
        "REPAY_DATE, CREATE_TIME) "
        "SELECT o.ORDER_ID, o.PHONE, k.N, 1, 1676.67, o.CREATE_DATE + INTERVAL 30 * k.N DAY, "
        "o.CREATE_DATE + INTERVAL 30 * k.N DAY < NOW() AND CRC32(o.ORDER_ID) % 3 <> 0, "
        "IF(o.CREATE_DATE + INTERVAL 30 * k.N DAY < NOW() AND CRC32(o.ORDER_ID) % 3 <> 0, "
        "o.CREATE_DATE + INTERVAL 30 * k.N DAY, NULL), o.CREATE_DATE "
        "FROM ORDER_INFO o JOIN NUMS k ON k.N <= 3")
    cur.execute(
        "INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, FAIL_REASON, CREATE_TIME) "
        "SELECT CONCAT('admin', N %% 20), CONCAT('10.0.', N %% 256, '.', N %% 251), N %% 5 <> 0, "
        "IF(N %% 5 = 0, '密码错误', NULL), NOW() - INTERVAL N * 7 SECOND FROM NUMS WHERE N <= %s", (log_rows,))
    cur.execute("DROP TABLE NUMS")
    cur.execute("ANALYZE TABLE ORDER_INFO, ORDER_REPAY_PLAN, MEMBER_INFO, ADMIN_LOGIN_LOG")
    cur.fetchall()


# --- pages -----------------------------------------------------------------------------------------

PHONE = "1990001234"  # ten members' phones: 19900012340 to 19900012349
NAME = "Borrower77"   # order names Borrower77, Borrower770..779
MEMBER_NAME = "Name333 "
BROAD_NAME = "Borrower1"        # 111 order names, 109,108 orders
BROAD_MEMBER_NAME = "Name1"     # 27,000 members' names, 274,120 orders
EVERY_PHONE = "1"               # every phone: 98,000 values, all orders and instalments
EVERY_NAME = "Borrower"         # every order name
ONE_CHARACTER = "0"             # 44,680 members' names and 531,299 orders' own names
# A creation-time filter of a year and a half, ending a month ago (the book's orders span two years to now).
TIME_FROM = (datetime.now() - timedelta(days=540)).strftime("%Y-%m-%d 00:00:00")
TIME_TO = (datetime.now() - timedelta(days=30)).strftime("%Y-%m-%d 00:00:00")
TIME_RANGE = {"startTime": TIME_FROM, "endTime": TIME_TO}

# (label, path, the values the service binds for the page's filters, in order, body, the listing's original
# statements with their arguments)
OL = "FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID "
PL = "FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID "
SUM_SRC = (" FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID WHERE 1 = 1 {} AND o.DELETED = 0 "
           "GROUP BY o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT")
SUM_COLS = ("SELECT o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT, "
            "count(p.PERIOD_NO), sum(case when p.STATUS = 1 then 1 else 0 end), "
            "MIN(CASE WHEN COALESCE(p.STATUS,0) <> 1 THEN p.DUE_DATE END), MAX(CASE WHEN p.STATUS = 1 THEN p.REPAY_DATE END), "
            "DATEDIFF(CURDATE(), MIN(CASE WHEN p.STATUS = 0 AND p.DUE_DATE < CURDATE() THEN p.DUE_DATE END))")
DASH = "FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID "
OVERDUE = (DASH + "LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID WHERE p.STATUS = 0 AND o.DELETED = 0 AND "
           "p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()")
MEMBER_COLS = "SELECT * FROM MEMBER_INFO"


def order_page(where, args, page, size=10):
    return [("SELECT COUNT(*) " + OL + where, args),
            ("SELECT o.*, m.BALANCE " + OL + where + " ORDER BY o.CREATE_DATE desc LIMIT %s OFFSET %s",
             args + [size, (page - 1) * size])]


# The conditions of the order list's filters beside a name, in the order the original statement adds them.
BESIDE_NAME = (("status", "o.STATUS = %s"), ("channelCode", "o.CHANNEL_CODE = %s"),
               ("startTime", "o.CREATE_DATE >= %s"), ("endTime", "%s >= o.CREATE_DATE"))


def order_name_page(label, name, page, beside=None):
    """The order list's page of a name filter, which matches the order's own name or its member's, with the
    status, channel or time filters of `beside`."""
    beside = beside or {}
    where = "WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s))"
    binds = ["%" + name + "%"] * 2
    for key, cond in BESIDE_NAME:
        if key in beside:
            where += " AND " + cond
            binds.append(beside[key])
    return (label, "/vemo/admin/order/list", binds, {"pageNum": page, "pageSize": 10, "name": name, **beside},
            order_page(where, binds, page))


def overdue_name_page(label, name, page):
    """The overdue list's page of a name filter."""
    named = " AND ((o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%')))"
    return (label, "/vemo/admin/dashboard/overdue", [name] * 2,
            {"pageNum": page, "pageSize": 10, "param": {"name": name}},
            [("SELECT COUNT(*) " + OVERDUE + named, [name] * 2),
             ("SELECT p.ID " + OVERDUE + named + " ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET %s",
              [name] * 2 + [(page - 1) * 10])])


def plan_page(where, args, page, size=10):
    return [("SELECT COUNT(*) " + PL + where, args),
            ("SELECT p.*, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.REPAYMENT_AMOUNT " + PL + where +
             " ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc LIMIT %s OFFSET %s", args + [size, (page - 1) * size])]


def summary_page(cond, args, page, size=10):
    src = SUM_SRC.format(cond)
    return [("SELECT COUNT(*) FROM (SELECT o.ORDER_ID" + src + ") t", args),
            (SUM_COLS + src + " ORDER BY o.CREATE_DATE desc LIMIT %s OFFSET %s", args + [size, (page - 1) * size])]


PAGES = [
    ("order list, page 1", "/vemo/admin/order/list", [], {"pageNum": 1, "pageSize": 10},
     order_page("WHERE o.DELETED = 0", [], 1)),
    ("order list, page 50,000", "/vemo/admin/order/list", [], {"pageNum": 50000, "pageSize": 10},
     order_page("WHERE o.DELETED = 0", [], 50000)),
    ("order list, phone filter", "/vemo/admin/order/list", ["%" + PHONE + "%"], {"pageNum": 1, "pageSize": 10, "phone": PHONE},
     order_page("WHERE o.DELETED = 0 AND (o.PHONE like %s)", ["%" + PHONE + "%"], 1)),
    ("order list, name filter", "/vemo/admin/order/list", ["%" + MEMBER_NAME + "%"] * 2, {"pageNum": 1, "pageSize": 10, "name": MEMBER_NAME},
     order_page("WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s))", ["%" + MEMBER_NAME + "%"] * 2, 1)),
    ("order list, status filter", "/vemo/admin/order/list", ["3"], {"pageNum": 1, "pageSize": 10, "status": "3"},
     order_page("WHERE o.DELETED = 0 AND o.STATUS = %s", ["3"], 1)),
    ("order list, channel filter", "/vemo/admin/order/list", ["CH3"], {"pageNum": 1, "pageSize": 10, "channelCode": "CH3"},
     order_page("WHERE o.DELETED = 0 AND o.CHANNEL_CODE = %s", ["CH3"], 1)),
    ("instalments, page 1", "/vemo/admin/order/repayPlan/list", [], {"pageNum": 1, "pageSize": 10},
     plan_page("WHERE 1 = 1 AND (o.DELETED is null or o.DELETED = 0)", [], 1)),
    ("instalments, page 100,000", "/vemo/admin/order/repayPlan/list", [], {"pageNum": 100000, "pageSize": 10},
     plan_page("WHERE 1 = 1 AND (o.DELETED is null or o.DELETED = 0)", [], 100000)),
    ("instalments, phone filter", "/vemo/admin/order/repayPlan/list", ["%" + PHONE + "%"], {"pageNum": 1, "pageSize": 10, "phone": PHONE},
     plan_page("WHERE 1 = 1 AND p.PHONE like %s AND (o.DELETED is null or o.DELETED = 0)", ["%" + PHONE + "%"], 1)),
    ("instalments, status filter", "/vemo/admin/order/repayPlan/list", ["0"], {"pageNum": 1, "pageSize": 10, "status": "0"},
     plan_page("WHERE 1 = 1 AND p.STATUS = %s AND (o.DELETED is null or o.DELETED = 0)", ["0"], 1)),
    ("repayment summary, page 1", "/vemo/admin/order/repayPlan/orderList", [], {"pageNum": 1, "pageSize": 10},
     summary_page("", [], 1)),
    ("repayment summary, page 50,000", "/vemo/admin/order/repayPlan/orderList", [], {"pageNum": 50000, "pageSize": 10},
     summary_page("", [], 50000)),
    ("repayment summary, name filter", "/vemo/admin/order/repayPlan/orderList", ["%" + NAME + "%"],
     {"pageNum": 1, "pageSize": 10, "name": NAME}, summary_page("AND (o.NAME like %s)", ["%" + NAME + "%"], 1)),
    ("repayment summary, due today", "/vemo/admin/order/repayPlan/orderList", [],
     {"pageNum": 1, "pageSize": 10, "dueToday": "1"},
     summary_page("AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p2 WHERE p2.ORDER_ID = o.ORDER_ID AND p2.STATUS = 0 "
                  "AND DATE(p2.DUE_DATE) = CURDATE())", [], 1)),
    ("dashboard figures", "/vemo/admin/dashboard/stats", [], {},
     [("SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0 AND DATE(ADD_TIME) = CURDATE()", []),
      ("SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0 AND DATE(CREATE_DATE) = CURDATE()", []),
      ("SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0", []),
      ("SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0", []),
      ("SELECT COUNT(*) " + DASH + "WHERE p.STATUS = 0 AND o.DELETED = 0 AND DATE(p.DUE_DATE) = CURDATE()", []),
      ("SELECT COUNT(*) " + DASH + "WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND "
       "p.DUE_DATE < CURDATE()", []),
      ("SELECT STATUS, COUNT(*) FROM ORDER_INFO WHERE DELETED = 0 GROUP BY STATUS ORDER BY STATUS", [])]),
    ("dashboard overdue, page 1", "/vemo/admin/dashboard/overdue", [], {"pageNum": 1, "pageSize": 10},
     [("SELECT COUNT(*) " + OVERDUE, []),
      ("SELECT p.ID, p.ORDER_ID, p.PHONE, p.PERIOD_NO, p.AMOUNT, p.DUE_DATE, DATEDIFF(CURDATE(), p.DUE_DATE), o.NAME, "
       "m.NAME, o.STATUS " + OVERDUE + " ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0", [])]),
    ("dashboard overdue, phone filter", "/vemo/admin/dashboard/overdue", [PHONE],
     {"pageNum": 1, "pageSize": 10, "param": {"phone": PHONE}},
     [("SELECT COUNT(*) " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%'))", [PHONE]),
      ("SELECT p.ID " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%')) ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0",
       [PHONE])]),
    ("order list, 2-digit phone filter", "/vemo/admin/order/list", ["%34%"], {"pageNum": 1, "pageSize": 10, "phone": "34"},
     order_page("WHERE o.DELETED = 0 AND (o.PHONE like %s)", ["%34%"], 1)),
    ("instalments, name filter", "/vemo/admin/order/repayPlan/list", ["%" + NAME + "%"],
     {"pageNum": 1, "pageSize": 10, "name": NAME},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND (o.DELETED is null or o.DELETED = 0)", ["%" + NAME + "%"], 1)),
    ("repayment summary, phone filter", "/vemo/admin/order/repayPlan/orderList", ["%" + PHONE + "%"],
     {"pageNum": 1, "pageSize": 10, "phone": PHONE}, summary_page("AND (o.PHONE like %s)", ["%" + PHONE + "%"], 1)),
    overdue_name_page("dashboard overdue, name filter", MEMBER_NAME, 1),
    # Texts whose values many rows hold, deep pages of filtered lists, the order number filter.
    ("order list, name filter, 109k", "/vemo/admin/order/list", ["%" + BROAD_NAME + "%"] * 2,
     {"pageNum": 1, "pageSize": 10, "name": BROAD_NAME},
     order_page("WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s))", ["%" + BROAD_NAME + "%"] * 2, 1)),
    ("order list, member name, 274k", "/vemo/admin/order/list", ["%" + BROAD_MEMBER_NAME + "%"] * 2,
     {"pageNum": 1, "pageSize": 10, "name": BROAD_MEMBER_NAME},
     order_page("WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s))", ["%" + BROAD_MEMBER_NAME + "%"] * 2, 1)),
    ("order list, time filter", "/vemo/admin/order/list", [TIME_FROM, TIME_TO],
     {"pageNum": 1, "pageSize": 10, "startTime": TIME_FROM, "endTime": TIME_TO},
     order_page("WHERE o.DELETED = 0 AND o.CREATE_DATE >= %s AND %s >= o.CREATE_DATE", [TIME_FROM, TIME_TO], 1)),
    ("order list, time and channel", "/vemo/admin/order/list", ["CH3", TIME_FROM, TIME_TO],
     {"pageNum": 1, "pageSize": 10, "channelCode": "CH3", "startTime": TIME_FROM, "endTime": TIME_TO},
     order_page("WHERE o.DELETED = 0 AND o.CHANNEL_CODE = %s AND o.CREATE_DATE >= %s AND %s >= o.CREATE_DATE",
                ["CH3", TIME_FROM, TIME_TO], 1)),
    # A text filter beside a status, channel or time filter.
    order_name_page("order list, member name + status", BROAD_MEMBER_NAME, 1, {"status": "3"}),
    order_name_page("order list, member name + channel", BROAD_MEMBER_NAME, 1, {"channelCode": "CH3"}),
    order_name_page("order list, member name + time", BROAD_MEMBER_NAME, 1, TIME_RANGE),
    ("order list, phone '1' + status", "/vemo/admin/order/list", ["%" + EVERY_PHONE + "%", "3"],
     {"pageNum": 1, "pageSize": 10, "phone": EVERY_PHONE, "status": "3"},
     order_page("WHERE o.DELETED = 0 AND (o.PHONE like %s) AND o.STATUS = %s", ["%" + EVERY_PHONE + "%", "3"], 1)),
    ("instalments, phone '1' + status", "/vemo/admin/order/repayPlan/list", ["%" + EVERY_PHONE + "%", "0"],
     {"pageNum": 1, "pageSize": 10, "phone": EVERY_PHONE, "status": "0"},
     plan_page("WHERE 1 = 1 AND p.PHONE like %s AND p.STATUS = %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + EVERY_PHONE + "%", "0"], 1)),
    ("instalments, name + status, 128k", "/vemo/admin/order/repayPlan/list", ["%" + BROAD_NAME + "%", "0"],
     {"pageNum": 1, "pageSize": 10, "name": BROAD_NAME, "status": "0"},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND p.STATUS = %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + BROAD_NAME + "%", "0"], 1)),
    ("instalments, name 'Borrower' + status", "/vemo/admin/order/repayPlan/list", ["%" + EVERY_NAME + "%", "1"],
     {"pageNum": 1, "pageSize": 10, "name": EVERY_NAME, "status": "1"},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND p.STATUS = %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + EVERY_NAME + "%", "1"], 1)),
    ("instalments, phone '1' + name, 327k", "/vemo/admin/order/repayPlan/list",
     ["%" + EVERY_PHONE + "%", "%" + BROAD_NAME + "%"],
     {"pageNum": 1, "pageSize": 10, "phone": EVERY_PHONE, "name": BROAD_NAME},
     plan_page("WHERE 1 = 1 AND p.PHONE like %s AND o.NAME like %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + EVERY_PHONE + "%", "%" + BROAD_NAME + "%"], 1)),
    ("overdue, phone '1' + member name", "/vemo/admin/dashboard/overdue", [EVERY_PHONE] + [BROAD_MEMBER_NAME] * 2,
     {"pageNum": 1, "pageSize": 10, "param": {"phone": EVERY_PHONE, "name": BROAD_MEMBER_NAME}},
     [("SELECT COUNT(*) " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%') OR o.NAME LIKE CONCAT('%%', %s, '%%') "
       "OR m.NAME LIKE CONCAT('%%', %s, '%%'))", [EVERY_PHONE] + [BROAD_MEMBER_NAME] * 2),
      ("SELECT p.ID " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%') OR o.NAME LIKE CONCAT('%%', %s, '%%') "
       "OR m.NAME LIKE CONCAT('%%', %s, '%%')) ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0",
       [EVERY_PHONE] + [BROAD_MEMBER_NAME] * 2)]),
    ("instalments, name filter, 327k", "/vemo/admin/order/repayPlan/list", ["%" + BROAD_NAME + "%"],
     {"pageNum": 1, "pageSize": 10, "name": BROAD_NAME},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND (o.DELETED is null or o.DELETED = 0)", ["%" + BROAD_NAME + "%"], 1)),
    # The middle page of a name that many orders hold: every match is read and sorted.
    ("instalments, name filter, page 16,000", "/vemo/admin/order/repayPlan/list", ["%" + BROAD_NAME + "%"],
     {"pageNum": 16000, "pageSize": 10, "name": BROAD_NAME},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND (o.DELETED is null or o.DELETED = 0)", ["%" + BROAD_NAME + "%"],
               16000)),
    ("instalments, name + status, page 6,000", "/vemo/admin/order/repayPlan/list", ["%" + BROAD_NAME + "%", "0"],
     {"pageNum": 6000, "pageSize": 10, "name": BROAD_NAME, "status": "0"},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND p.STATUS = %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + BROAD_NAME + "%", "0"], 6000)),
    # Deep pages of a name that tens of thousands of members hold: walked with the matching members' keys.
    order_name_page("order list, member name, page 5,000", BROAD_MEMBER_NAME, 5000),
    order_name_page("order list, member name, page 13,706 (the middle)", BROAD_MEMBER_NAME, 13706),
    order_name_page("order list, member name + status, page 2,000", BROAD_MEMBER_NAME, 2000, {"status": "3"}),
    order_name_page("order list, member name + time, page 3,000", BROAD_MEMBER_NAME, 3000, TIME_RANGE),
    overdue_name_page("overdue, member name, page 1,000", BROAD_MEMBER_NAME, 1000),
    overdue_name_page("overdue, member name, page 12,000", BROAD_MEMBER_NAME, 12000),
    # One character that many members' names and many orders' own names hold.
    order_name_page("order list, name '0' (one character)", ONE_CHARACTER, 1),
    order_name_page("order list, name '0', page 5,000", ONE_CHARACTER, 5000),
    overdue_name_page("overdue, name '0', page 1,000", ONE_CHARACTER, 1000),
    ("instalments, 2-digit phone filter", "/vemo/admin/order/repayPlan/list", ["%34%"],
     {"pageNum": 1, "pageSize": 10, "phone": "34"},
     plan_page("WHERE 1 = 1 AND p.PHONE like %s AND (o.DELETED is null or o.DELETED = 0)", ["%34%"], 1)),
    ("instalments, status, page 50,000", "/vemo/admin/order/repayPlan/list", ["1"],
     {"pageNum": 50000, "pageSize": 10, "status": "1"},
     plan_page("WHERE 1 = 1 AND p.STATUS = %s AND (o.DELETED is null or o.DELETED = 0)", ["1"], 50000)),
    ("instalments, order number filter", "/vemo/admin/order/repayPlan/list", ["%000012345%"],
     {"pageNum": 1, "pageSize": 10, "orderId": "000012345"},
     plan_page("WHERE 1 = 1 AND p.ORDER_ID like %s AND (o.DELETED is null or o.DELETED = 0)", ["%000012345%"], 1)),
    ("instalments, whole order number", "/vemo/admin/order/repayPlan/list", ["%9000000012345%"],
     {"pageNum": 1, "pageSize": 10, "orderId": "9000000012345"},
     plan_page("WHERE 1 = 1 AND p.ORDER_ID like %s AND (o.DELETED is null or o.DELETED = 0)", ["%9000000012345%"], 1)),
    ("summary, whole order number", "/vemo/admin/order/repayPlan/orderList", ["%9000000012345%"],
     {"pageNum": 1, "pageSize": 10, "orderId": "9000000012345"},
     summary_page("AND o.ORDER_ID like %s", ["%9000000012345%"], 1)),
    # The service's numbers are digits: a part holding a letter matches none of them.
    ("instalments, order number part 'E12'", "/vemo/admin/order/repayPlan/list", ["%E12%"],
     {"pageNum": 1, "pageSize": 10, "orderId": "E12"},
     plan_page("WHERE 1 = 1 AND p.ORDER_ID like %s AND (o.DELETED is null or o.DELETED = 0)", ["%E12%"], 1)),
    ("summary, order number part 'E12'", "/vemo/admin/order/repayPlan/orderList", ["%E12%"],
     {"pageNum": 1, "pageSize": 10, "orderId": "E12"}, summary_page("AND o.ORDER_ID like %s", ["%E12%"], 1)),
    ("summary, 2-digit phone filter", "/vemo/admin/order/repayPlan/orderList", ["%34%"],
     {"pageNum": 1, "pageSize": 10, "phone": "34"}, summary_page("AND (o.PHONE like %s)", ["%34%"], 1)),
    ("summary, order number filter", "/vemo/admin/order/repayPlan/orderList", ["%000012345%"],
     {"pageNum": 1, "pageSize": 10, "orderId": "000012345"}, summary_page("AND o.ORDER_ID like %s", ["%000012345%"], 1)),
    ("overdue, 2-digit phone filter", "/vemo/admin/dashboard/overdue", ["34"],
     {"pageNum": 1, "pageSize": 10, "param": {"phone": "34"}},
     [("SELECT COUNT(*) " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%'))", ["34"]),
      ("SELECT p.ID " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%')) ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0",
       ["34"])]),
    ("overdue, member name, 250k", "/vemo/admin/dashboard/overdue", [BROAD_MEMBER_NAME] * 2,
     {"pageNum": 1, "pageSize": 10, "param": {"name": BROAD_MEMBER_NAME}},
     [("SELECT COUNT(*) " + OVERDUE + " AND ((o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%')))",
       [BROAD_MEMBER_NAME] * 2),
      ("SELECT p.ID " + OVERDUE + " AND ((o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%'))) "
       "ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0", [BROAD_MEMBER_NAME] * 2)]),
    ("dashboard overdue, page 10,000", "/vemo/admin/dashboard/overdue", [], {"pageNum": 10000, "pageSize": 10},
     [("SELECT COUNT(*) " + OVERDUE, []),
      ("SELECT p.ID " + OVERDUE + " ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 99990", [])]),
    # Texts that every value holds: counted from the values' kept figures, the page walks the listing.
    ("order list, phone '1' (every order)", "/vemo/admin/order/list", ["%" + EVERY_PHONE + "%"],
     {"pageNum": 1, "pageSize": 10, "phone": EVERY_PHONE},
     order_page("WHERE o.DELETED = 0 AND (o.PHONE like %s)", ["%" + EVERY_PHONE + "%"], 1)),
    ("instalments, phone '1' (every one)", "/vemo/admin/order/repayPlan/list", ["%" + EVERY_PHONE + "%"],
     {"pageNum": 1, "pageSize": 10, "phone": EVERY_PHONE},
     plan_page("WHERE 1 = 1 AND p.PHONE like %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + EVERY_PHONE + "%"], 1)),
    ("instalments, name 'Borrower' (every one)", "/vemo/admin/order/repayPlan/list", ["%" + EVERY_NAME + "%"],
     {"pageNum": 1, "pageSize": 10, "name": EVERY_NAME},
     plan_page("WHERE 1 = 1 AND o.NAME like %s AND (o.DELETED is null or o.DELETED = 0)",
               ["%" + EVERY_NAME + "%"], 1)),
    ("summary, phone '1' (every order)", "/vemo/admin/order/repayPlan/orderList", ["%" + EVERY_PHONE + "%"],
     {"pageNum": 1, "pageSize": 10, "phone": EVERY_PHONE},
     summary_page("AND (o.PHONE like %s)", ["%" + EVERY_PHONE + "%"], 1)),
    ("summary, name 'Borrower' (every order)", "/vemo/admin/order/repayPlan/orderList", ["%" + EVERY_NAME + "%"],
     {"pageNum": 1, "pageSize": 10, "name": EVERY_NAME},
     summary_page("AND (o.NAME like %s)", ["%" + EVERY_NAME + "%"], 1)),
    ("order list, name 'Borrower' (every order)", "/vemo/admin/order/list", ["%" + EVERY_NAME + "%"] * 2,
     {"pageNum": 1, "pageSize": 10, "name": EVERY_NAME},
     order_page("WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s))", ["%" + EVERY_NAME + "%"] * 2, 1)),
    ("order list, name 'e' (both names)", "/vemo/admin/order/list", ["%e%"] * 2,
     {"pageNum": 1, "pageSize": 10, "name": "e"},
     order_page("WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s))", ["%e%"] * 2, 1)),
    ("order list, name 'e' + time", "/vemo/admin/order/list", ["%e%"] * 2 + [TIME_FROM, TIME_TO],
     {"pageNum": 1, "pageSize": 10, "name": "e", "startTime": TIME_FROM, "endTime": TIME_TO},
     order_page("WHERE o.DELETED = 0 AND ((o.NAME like %s OR m.NAME like %s)) AND o.CREATE_DATE >= %s AND "
                "%s >= o.CREATE_DATE", ["%e%"] * 2 + [TIME_FROM, TIME_TO], 1)),
    ("overdue, name 'e' (both names)", "/vemo/admin/dashboard/overdue", ["e"] * 2,
     {"pageNum": 1, "pageSize": 10, "param": {"name": "e"}},
     [("SELECT COUNT(*) " + OVERDUE + " AND ((o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%')))",
       ["e"] * 2),
      ("SELECT p.ID " + OVERDUE + " AND ((o.NAME LIKE CONCAT('%%', %s, '%%') OR m.NAME LIKE CONCAT('%%', %s, '%%'))) "
       "ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0", ["e"] * 2)]),
    ("overdue, phone '1' (every one)", "/vemo/admin/dashboard/overdue", [EVERY_PHONE],
     {"pageNum": 1, "pageSize": 10, "param": {"phone": EVERY_PHONE}},
     [("SELECT COUNT(*) " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%'))", [EVERY_PHONE]),
      ("SELECT p.ID " + OVERDUE + " AND (p.PHONE LIKE CONCAT('%%', %s, '%%')) ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 0",
       [EVERY_PHONE])]),
    # Pages past the middle are read from the far end of the listing: the middle is the deepest.
    ("order list, last page", "/vemo/admin/order/list", [], {"pageNum": 98000, "pageSize": 10},
     order_page("WHERE o.DELETED = 0", [], 98000)),
    ("instalments, page 147,000 (middle)", "/vemo/admin/order/repayPlan/list", [], {"pageNum": 147000, "pageSize": 10},
     plan_page("WHERE 1 = 1 AND (o.DELETED is null or o.DELETED = 0)", [], 147000)),
    ("instalments, last page", "/vemo/admin/order/repayPlan/list", [], {"pageNum": 294000, "pageSize": 10},
     plan_page("WHERE 1 = 1 AND (o.DELETED is null or o.DELETED = 0)", [], 294000)),
    ("dashboard overdue, page 45,000", "/vemo/admin/dashboard/overdue", [], {"pageNum": 45000, "pageSize": 10},
     [("SELECT COUNT(*) " + OVERDUE, []),
      ("SELECT p.ID " + OVERDUE + " ORDER BY p.DUE_DATE ASC LIMIT 10 OFFSET 449990", [])]),
    ("login log, page 1", "/vemo/admin/user/loginLog", [], {"pageNum": 1, "pageSize": 20},
     [("SELECT COUNT(*) FROM ADMIN_LOGIN_LOG", []),
      ("SELECT * FROM ADMIN_LOGIN_LOG ORDER BY CREATE_TIME DESC, ID DESC LIMIT 20 OFFSET 0", [])]),
    ("login log, page 50,000", "/vemo/admin/user/loginLog", [], {"pageNum": 50000, "pageSize": 20},
     [("SELECT COUNT(*) FROM ADMIN_LOGIN_LOG", []),
      ("SELECT * FROM ADMIN_LOGIN_LOG ORDER BY CREATE_TIME DESC, ID DESC LIMIT 20 OFFSET 999980", [])]),
    ("login log, account filter", "/vemo/admin/user/loginLog", ["admin7"], {"pageNum": 1, "pageSize": 20,
                                                                "param": {"account": "admin7"}},
     [("SELECT COUNT(*) FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%')", ["admin7"]),
      ("SELECT * FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%') ORDER BY CREATE_TIME DESC, ID DESC "
       "LIMIT 20 OFFSET 0", ["admin7"])]),
    ("login log, account, 550k rows", "/vemo/admin/user/loginLog", ["admin1"],
     {"pageNum": 1, "pageSize": 20, "param": {"account": "admin1"}},
     [("SELECT COUNT(*) FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%')", ["admin1"]),
      ("SELECT * FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%') ORDER BY CREATE_TIME DESC, ID DESC "
       "LIMIT 20 OFFSET 0", ["admin1"])]),
    ("login log, account, page 13,000", "/vemo/admin/user/loginLog", ["admin1"],
     {"pageNum": 13000, "pageSize": 20, "param": {"account": "admin1"}},
     [("SELECT COUNT(*) FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%')", ["admin1"]),
      ("SELECT * FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%') ORDER BY CREATE_TIME DESC, ID DESC "
       "LIMIT 20 OFFSET 259980", ["admin1"])]),
    ("login log, account, no row", "/vemo/admin/user/loginLog", ["zz"],
     {"pageNum": 1, "pageSize": 20, "param": {"account": "zz"}},
     [("SELECT COUNT(*) FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%')", ["zz"]),
      ("SELECT * FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE CONCAT('%%', %s, '%%') ORDER BY CREATE_TIME DESC, ID DESC "
       "LIMIT 20 OFFSET 0", ["zz"])]),
    ("members list, page 1", "/vemo/admin/member/list", [], {"pageNum": 1, "pageSize": 10},
     [("SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0", []),
      (MEMBER_COLS + " WHERE DELETED = 0 ORDER BY ADD_TIME desc LIMIT 10 OFFSET 0", [])]),
    ("members list, phone filter", "/vemo/admin/member/list", ["%" + PHONE + "%"], {"pageNum": 1, "pageSize": 10,
                                                               "param": {"phone": PHONE}},
     [("SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0 AND ID LIKE %s", ["%" + PHONE + "%"]),
      (MEMBER_COLS + " WHERE DELETED = 0 AND ID LIKE %s ORDER BY ADD_TIME desc LIMIT 10 OFFSET 0",
       ["%" + PHONE + "%"])]),
    ("identity stage", "/vemo/web/member/detail/id/add", ["name57005", MEMBER_PREFIX + "0000001"], {"name": "Name5 7005", "idcard": "IDX-none"},
     [("SELECT ID, NAME FROM MEMBER_INFO WHERE NAME IS NOT NULL AND NAME != '' AND DELETED = 0 AND ID != %s",
       [MEMBER_PREFIX + "0000001"]),
      ("SELECT COUNT(*) FROM ORDER_INFO WHERE PHONE = %s", [MEMBER_PREFIX + "0007005"])]),
]


def prepare(args):
    admin = connect(os.environ.get("DB_NAME", "ovra"))
    with admin.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {SCALE_DB}")
        cur.execute(f"CREATE DATABASE {SCALE_DB} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci")
    admin.close()
    for f in ("001_tables.sql", "002_seed.sql"):
        load_file(REPO / "schema" / f)
    conn = connect()
    state = {}
    with conn.cursor() as cur:
        t0 = time.perf_counter()
        seed(cur, args.orders, args.members, args.log_rows)
        state["seed_s"] = time.perf_counter() - t0
        print(f"seeded {args.orders} orders, {3 * args.orders} instalments, {args.members} members, "
              f"{args.log_rows} login-log rows in {state['seed_s']:.0f} s", flush=True)
        state["original_ms"] = {}
        for label, _, _, _, statements in PAGES:
            spent = [timed(cur, sql, params) for sql, params in statements]
            state["original_ms"][label] = None if None in spent else sum(spent) * 1000
            print(f"  original statements of {label}: {original(state['original_ms'][label])}", flush=True)
    conn.close()
    # The upgrade: every schema file after the first two, in order, as the deployment loads them.
    state["upgrade_s"] = 0
    for path in sorted((REPO / "schema").glob("*.sql"))[2:]:
        t0 = time.perf_counter()
        load_file(path)
        spent = time.perf_counter() - t0
        state["upgrade_s"] += spent
        print(f"upgrade: schema/{path.name} took {spent:.0f} s", flush=True)
    print(f"upgrade took {state['upgrade_s']:.0f} s", flush=True)
    conn = connect()
    with conn.cursor() as cur:
        for table in ("ORDER_INFO", "ORDER_REPAY_PLAN", "MEMBER_INFO", "ADMIN_LOGIN_LOG"):
            cur.execute(f"SELECT COUNT(*) N FROM {table}")
            state.setdefault("rows", {})[table] = cur.fetchone()["N"]
        cur.execute("ANALYZE TABLE ORDER_INFO, ORDER_REPAY_PLAN, MEMBER_INFO, ADMIN_LOGIN_LOG")
        cur.fetchall()
    conn.close()
    print(f"rows after the upgrade: {state['rows']}", flush=True)
    Path(args.state).write_text(json.dumps(state))


def original(ms):
    """-1: not timed (a page added after the database was prepared)."""
    if ms == -1:
        return "-"
    return f">{ORIGINAL_LIMIT_S * 1000} ms" if ms is None else f"{ms:.0f} ms"


def member_token():
    import redis
    r = redis.Redis(host=os.environ.get("REDIS_HOST", "127.0.0.1"), port=int(os.environ.get("REDIS_PORT", "6379")),
                    db=int(os.environ.get("REDIS_DB", "5")))
    token = os.urandom(16).hex()
    member = MEMBER_PREFIX + "0000001"
    r.setex("global:login:token:" + token, 3600, json.dumps({"account": member, "id": member, "token": token,
                                                              "type": 1}))
    return token


def bind(sql, binds, body):
    """The statement with its placeholders replaced by the page's values: the filters' values, then the
    page's size and offset when the statement has two more placeholders."""
    size = body.get("pageSize") or 10
    offset = (max(body.get("pageNum") or 1, 1) - 1) * size
    n = sql.count("?")
    if n == 0:  # logged with its values
        return sql
    values = binds if n == len(binds) else binds + [size, offset] if n == len(binds) + 2 else None
    if values is None:
        return None
    parts = sql.split("?")
    out = parts[0]
    for v, rest in zip(values, parts[1:]):
        out += (str(v) if isinstance(v, int) else "'" + v.replace("'", "''") + "'") + rest
    return out


def plans(cur, statements, binds, body):
    """EXPLAIN of each statement: table:access/key/rows, full scans of a base table marked."""
    out, scans = [], []
    for sql in statements:
        sql = bind(sql, binds, body)
        if sql is None:
            continue
        try:
            cur.execute("EXPLAIN " + sql)
        except pymysql.MySQLError as e:
            out.append(f"(no plan: {e.args[0]})")
            continue
        steps = []
        for r in cur.fetchall():
            steps.append(f"{r['table']}:{r['type']}/{r['key'] or '-'}/{r['rows']}")
            if r["type"] == "ALL" and r["table"] in ("o", "p", "ORDER_INFO", "ORDER_REPAY_PLAN"):
                scans.append(r["table"])
        out.append(" ".join(steps))
    return " | ".join(out), scans


def service_statements(cur, since):
    cur.execute("SELECT argument FROM mysql.general_log WHERE command_type = 'Execute' AND event_time >= %s "
                "ORDER BY event_time", (since,))
    texts = [r["argument"].decode() if isinstance(r["argument"], bytes) else r["argument"] for r in cur.fetchall()]
    # The session check's read of the administrator is not the page's.
    return [t for t in texts if t.lstrip().upper().startswith(("SELECT", "WITH")) and "FROM ADMIN_USER" not in t]


def measure(args):
    import requests
    state = json.loads(Path(args.state).read_text())
    url = os.environ["VEMO_URL"].rstrip("/")
    login = requests.post(url + "/vemo/admin/user/login", json={"account": os.environ["VEMO_ADMIN_ACCOUNT"],
                                                                 "password": os.environ["VEMO_ADMIN_PASSWORD"]},
                          timeout=30).json()
    admin_token, web_token = login["data"]["token"], member_token()
    session = requests.Session()
    conn = connect()
    failures = 0
    pages = [page for page in PAGES if not args.pages or any(text in page[0] for text in args.pages)]
    print(f"{'page':34} {'median':>9} {'original':>10}  plan (table:access/key/rows per statement)")
    with conn.cursor() as cur:
        # First each page once with the general log on, to read the statements the service ran: a statement
        # prepared while the log is on is logged with its values, so the statements the service builds
        # (the search terms' JSON arrays among them) are explained as they ran.
        statements = {}
        cur.execute("SET GLOBAL log_output = 'TABLE', general_log = 1")
        for label, path, _, body, _ in pages:
            token = web_token if path.startswith("/vemo/web/") else admin_token
            cur.execute("SELECT NOW(6) T")
            since = cur.fetchone()["T"]
            session.post(url + path, json=body, headers={"token": token}, timeout=120)
            statements[label] = service_statements(cur, since)
        cur.execute("SET GLOBAL general_log = 0")
        cur.execute("TRUNCATE TABLE mysql.general_log")
        for label, path, binds, body, _ in pages:
            token = web_token if path.startswith("/vemo/web/") else admin_token
            times = []
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                answer = session.post(url + path, json=body, headers={"token": token}, timeout=120).json()
                times.append((time.perf_counter() - t0) * 1000)
                if answer.get("code") not in (0, 7000):
                    sys.exit(f"{label}: {answer}")
            plan, scans = plans(cur, statements[label], binds, body)
            median = statistics.median(times)
            failures += median > 300 or bool(scans)
            mark = ("  FULL SCAN of " + ",".join(scans)) if scans else ""
            print(f"{label:34} {median:7.0f} ms {original(state['original_ms'].get(label, -1)):>11}  {plan}{mark}", flush=True)
    conn.close()
    print(f"upgrade took {state['upgrade_s']:.0f} s; seeding {state['seed_s']:.0f} s; rows {state['rows']}")
    if failures:
        print(f"{failures} page(s) above 300 ms or scanning a whole order or instalment table")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("step", choices=["prepare", "measure"])
    ap.add_argument("--orders", type=int, default=1_000_000)
    ap.add_argument("--members", type=int, default=100_000)
    ap.add_argument("--log-rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--state", default="/tmp/vemo-scale-state.json")
    ap.add_argument("--pages", nargs="*", help="measure only the pages whose label holds one of these texts")
    args = ap.parse_args()
    prepare(args) if args.step == "prepare" else measure(args)


if __name__ == "__main__":
    main()
