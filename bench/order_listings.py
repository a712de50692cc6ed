#!/usr/bin/env python3
"""Back-office listings over a large order book: fills the database, shows EXPLAIN, times pages.

    bench/order_listings.py [--orders N] [--periods N] [--repeat N] [--keep]

Needs the environment of a running service (DB_*, VEMO_URL, VEMO_ADMIN_ACCOUNT, VEMO_ADMIN_PASSWORD);
`bench/run-http listings` provides it. The orders (IDs starting with 9) and their members are removed
again unless --keep is given. Each page is asked `--repeat` times; the median and the worst are printed.
"""

import argparse
import os
import random
import statistics
import sys
import time
from datetime import datetime, timedelta

import requests

from member_reads import connect, insert_many

ORDER_PREFIX = "9"
MEMBER_PREFIX = "1990"


def clear(cur):
    cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID LIKE %s", (ORDER_PREFIX + "%",))
    cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID LIKE %s", (ORDER_PREFIX + "%",))
    cur.execute("DELETE FROM MEMBER_INFO WHERE ID LIKE %s", (MEMBER_PREFIX + "%",))


def generate(cur, orders, periods):
    rnd = random.Random(20240131)
    today = datetime.now().replace(microsecond=0)
    members = [f"{MEMBER_PREFIX}{n:07d}" for n in range(orders // 2)]
    insert_many(cur, "MEMBER_INFO", ["ID", "NAME", "STATUS", "DELETED", "BALANCE", "WITHDRAWAL"],
                [(m, f"member {m[-4:]}", 0, 0, "0.00", "0.00") for m in members])
    order_rows, plan_rows = [], []
    for n in range(orders):
        order_id = f"{ORDER_PREFIX}{n:013d}"
        created = today - timedelta(days=rnd.randrange(0, 720), seconds=rnd.randrange(86400))
        phone = members[n % len(members)]
        order_rows.append((order_id, phone, f"name {n % 997}", str(periods), 1, "5000", "838.33", created,
                           str(rnd.randrange(1, 8)), 1 if rnd.random() < 0.02 else 0, f"CH{n % 10}", "5030.00"))
        paid = rnd.randrange(0, periods + 1)
        for p in range(1, periods + 1):
            due = created + timedelta(days=30 * p)
            plan_rows.append((order_id, phone, p, 1, "838.33", due, 1 if p <= paid else 0,
                              due if p <= paid else None, created))
    insert_many(cur, "ORDER_INFO", ["ORDER_ID", "PHONE", "NAME", "LOAN_DEADLINE", "DEADLINE_TYPE", "SUM_LOAN",
                                    "MONTHLY_PAYMENTS", "CREATE_DATE", "STATUS", "DELETED", "CHANNEL_CODE",
                                    "REPAYMENT_AMOUNT"], order_rows)
    insert_many(cur, "ORDER_REPAY_PLAN", ["ORDER_ID", "PHONE", "PERIOD_NO", "DEADLINE_TYPE", "AMOUNT", "DUE_DATE",
                                          "STATUS", "REPAY_DATE", "CREATE_TIME"], plan_rows)
    cur.execute("ANALYZE TABLE ORDER_INFO, ORDER_REPAY_PLAN, MEMBER_INFO")
    cur.fetchall()


SUMMARY_PAGE = (
    "SELECT o.ORDER_ID, count(p.PERIOD_NO) FROM (SELECT o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, "
    "o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT, o.CREATE_DATE FROM ORDER_INFO o WHERE 1 = 1 %s"
    "AND o.DELETED = 0 AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID=o.ORDER_ID) "
    "ORDER BY o.CREATE_DATE desc LIMIT 10 OFFSET 0) o INNER JOIN ORDER_REPAY_PLAN p ON p.ORDER_ID=o.ORDER_ID "
    "GROUP BY o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT "
    "ORDER BY o.CREATE_DATE desc")

# The filtered pages whose plans must not scan a whole table, as the service sends them.
EXPLAINED = {
    "order list, status filter":
        "SELECT o.ORDER_ID FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID WHERE o.DELETED = 0 AND "
        "o.STATUS = '3' ORDER BY o.CREATE_DATE desc LIMIT 10 OFFSET 0",
    "order list, channel filter":
        "SELECT o.ORDER_ID FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID WHERE o.DELETED = 0 AND "
        "o.CHANNEL_CODE = 'CH3' ORDER BY o.CREATE_DATE desc LIMIT 10 OFFSET 0",
    "order list, time window":
        "SELECT o.ORDER_ID FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID WHERE o.DELETED = 0 AND "
        "o.CREATE_DATE >= CURDATE() - INTERVAL 7 DAY AND CURDATE() >= o.CREATE_DATE "
        "ORDER BY o.CREATE_DATE desc LIMIT 10 OFFSET 0",
    "order list, no filter":
        "SELECT o.ORDER_ID FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID WHERE o.DELETED = 0 "
        "ORDER BY o.CREATE_DATE desc LIMIT 10 OFFSET 0",
    "instalment list, no filter":
        "SELECT p.ID FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID WHERE 1 = 1 AND "
        "(o.DELETED is null or o.DELETED = 0) ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc LIMIT 10 OFFSET 0",
    "summary count, due today":
        "SELECT COUNT(*) FROM ORDER_INFO o WHERE 1 = 1 AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p2 WHERE "
        "p2.ORDER_ID = o.ORDER_ID AND p2.STATUS = 0 AND p2.DUE_DATE >= CURDATE() AND "
        "p2.DUE_DATE < CURDATE() + INTERVAL 1 DAY) AND o.DELETED = 0 AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p "
        "WHERE p.ORDER_ID=o.ORDER_ID)",
    "summary page, due today": SUMMARY_PAGE % ("AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p2 WHERE "
                                               "p2.ORDER_ID = o.ORDER_ID AND p2.STATUS = 0 AND "
                                               "p2.DUE_DATE >= CURDATE() AND p2.DUE_DATE < CURDATE() + "
                                               "INTERVAL 1 DAY) "),
    "summary page, no filter": SUMMARY_PAGE % "",
}

PAGES = {
    "order list": ("/vemo/admin/order/list", {"pageNum": 1, "pageSize": 10}),
    "order list, status 3": ("/vemo/admin/order/list", {"pageNum": 1, "pageSize": 10, "status": "3"}),
    "order list, page 1000": ("/vemo/admin/order/list", {"pageNum": 1000, "pageSize": 10}),
    "instalment list": ("/vemo/admin/order/repayPlan/list", {}),
    "summary": ("/vemo/admin/order/repayPlan/orderList", {}),
    "summary, due today": ("/vemo/admin/order/repayPlan/orderList", {"dueToday": "1"}),
    "summary, phone contains": ("/vemo/admin/order/repayPlan/orderList", {"phone": "00123"}),
    "summary, page 500": ("/vemo/admin/order/repayPlan/orderList", {"pageNum": 500}),
    "instalment list, status 0": ("/vemo/admin/order/repayPlan/list", {"status": "0"}),
}


def explain(cur):
    full_scans = 0
    for name, sql in EXPLAINED.items():
        cur.execute("EXPLAIN " + sql)
        plan = cur.fetchall()
        steps = "; ".join(f"{r['table']}:{r['type']}/{r['key'] or '-'}/{r['rows']}" for r in plan)
        scans = [r["table"] for r in plan if r["type"] == "ALL"]
        # Derived tables (the page itself) and materialised subqueries (the day's instalments) are
        # small by construction; only the base tables count.
        scans = [t for t in scans if not t.startswith("<")]
        full_scans += bool(scans) and "no filter" not in name
        print(f"  {name}: {steps}{'  FULL SCAN of ' + ','.join(scans) if scans else ''}")
    return full_scans


def time_pages(url, token, repeat):
    session = requests.Session()
    for name, (path, body) in PAGES.items():
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            r = session.post(url + path, json=body, headers={"token": token}, timeout=60)
            times.append((time.perf_counter() - t0) * 1000)
            answer = r.json()
            if answer.get("code") != 0:
                sys.exit(f"{name}: {answer}")
        print(f"  {name}: median {statistics.median(times):.1f} ms, worst {max(times):.1f} ms "
              f"({answer['allCount']} rows in all)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=20000)
    ap.add_argument("--periods", type=int, default=12)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    url = os.environ["VEMO_URL"].rstrip("/")
    login = requests.post(url + "/vemo/admin/user/login", json={"account": os.environ["VEMO_ADMIN_ACCOUNT"],
                                                                 "password": os.environ["VEMO_ADMIN_PASSWORD"]},
                          timeout=30).json()
    token = login["data"]["token"]
    conn = connect()
    try:
        with conn.cursor() as cur:
            clear(cur)
            t0 = time.perf_counter()
            generate(cur, args.orders, args.periods)
            print(f"generated {args.orders} orders with {args.periods} instalments each in "
                  f"{time.perf_counter() - t0:.1f} s")
            print("EXPLAIN (table:access/key/rows):")
            full_scans = explain(cur)
            print(f"pages over HTTP ({args.repeat} requests each, one connection):")
            time_pages(url, token, args.repeat)
            if not args.keep:
                clear(cur)
    finally:
        conn.close()
    if full_scans:
        sys.exit(f"{full_scans} filtered page(s) scan a whole table")


if __name__ == "__main__":
    main()
