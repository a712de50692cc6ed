#!/usr/bin/env python3
"""Member reads over a filled database: the account view and the member's order list.

    bench/member_reads.py --pid PID [--members 1000] [--orders 20000] [--duration 10s] [--keep]

Needs the environment of a running service (DB_*, REDIS_*, VEMO_URL) and its process id; `bench/run-http
member-reads` provides both. Fills members 188xxxxxxxx, each with a complete profile, a session and
orders (one live, the others deleted), shows EXPLAIN of the member's order reads, then runs wrk against
each endpoint with the requests spread over all members (bench/member_reads.lua) and prints requests/s
and the service's own CPU time per request (utime + stime of /proc/PID/stat over the requests answered).
The rows are removed again unless --keep is given.
"""

import argparse
import json
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time

import pymysql
import pymysql.cursors
import redis

MEMBER_PREFIX = "188"
ORDER_PREFIX = "8"
BATCH = 2000
ENDPOINTS = ["/vemo/web/member/info", "/vemo/web/order/list"]
# The statements behind the two endpoints, for one member.
READS = {
    "order list": "SELECT o.ORDER_ID FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID "
                  "WHERE o.PHONE = %s AND o.DELETED = 0",
    "live order count": "SELECT COUNT(*) FROM ORDER_INFO WHERE PHONE=%s AND DELETED=0",
    "orders of a member": "SELECT COUNT(*) FROM ORDER_INFO WHERE PHONE = %s",
}


def connect():
    return pymysql.connect(host=os.environ.get("DB_HOST", "127.0.0.1"), port=int(os.environ.get("DB_PORT", "3306")),
                           user=os.environ.get("DB_USERNAME", "root"), password=os.environ.get("DB_PASSWORD", ""),
                           database=os.environ.get("DB_NAME", "ovra"), charset="utf8mb4", autocommit=True,
                           cursorclass=pymysql.cursors.DictCursor)


def clear(cur):
    cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID LIKE %s", (ORDER_PREFIX + "%",))
    cur.execute("DELETE FROM MEMBER_INFO_DETAIL WHERE ID LIKE %s", (MEMBER_PREFIX + "%",))
    cur.execute("DELETE FROM MEMBER_INFO WHERE ID LIKE %s", (MEMBER_PREFIX + "%",))


def insert_many(cur, table, cols, rows):
    sql = f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))})"
    for i in range(0, len(rows), BATCH):
        cur.executemany(sql, rows[i:i + BATCH])


def fill(cur, members, orders):
    phones = [f"{MEMBER_PREFIX}{i:08d}" for i in range(members)]
    insert_many(cur, "MEMBER_INFO", ["ID", "NAME", "LEVEL", "STATUS", "DELETED", "ID_INFO", "BASIC_INFO",
                                     "BANK_INFO", "BALANCE", "WITHDRAWAL", "DEVICE_TYPE"],
                [(p, f"会员{i}", 1, 0, 0, 1, 1, 1, f"{i % 50 * 100}.00", "0.00", "bench")
                 for i, p in enumerate(phones)])
    insert_many(cur, "MEMBER_INFO_DETAIL", ["ID", "NAME", "BANK_NAME", "BANK_CARD"],
                [(p, f"会员{i}", "工商银行", f"62220200{i:08d}") for i, p in enumerate(phones)])
    per_member = max(1, orders // members)
    rows = []
    for n in range(orders):
        member, k = n % members, n // members
        live = k == per_member - 1
        rows.append((f"{ORDER_PREFIX}{n:013d}", phones[member], f"会员{member}", "6", 1, "0.6", "5000", "838.33",
                     "5030.00", "1", f"2024-{1 + k % 12:02d}-15 10:00:00", "2" if live else "9",
                     "已审核" if live else "已结清", 1, 0 if live else 1, "318062", "工商银行",
                     f"62220200{member:08d}", "5000", "0.00"))
    insert_many(cur, "ORDER_INFO", ["ORDER_ID", "PHONE", "NAME", "LOAN_DEADLINE", "DEADLINE_TYPE", "LOAN_RATE",
                                    "SUM_LOAN", "MONTHLY_PAYMENTS", "REPAYMENT_AMOUNT", "MONTH_PAY_DAY", "CREATE_DATE",
                                    "STATUS", "STATUS_NAME", "EVER_APPROVED", "DELETED", "DRAW_CODE", "BANK_NAME",
                                    "BANK_CARD", "SUM_LOAN_INIT", "WALLET"], rows)
    cur.execute("ANALYZE TABLE MEMBER_INFO, MEMBER_INFO_DETAIL, ORDER_INFO")
    cur.fetchall()
    return phones


def sessions(phones):
    rds = redis.Redis(host=os.environ.get("REDIS_HOST", "127.0.0.1"), port=int(os.environ.get("REDIS_PORT", "6379")),
                      db=int(os.environ.get("REDIS_DB") or 5))
    tokens = [secrets.token_hex(16) for _ in phones]
    pipe = rds.pipeline()
    for phone, token in zip(phones, tokens):
        record = {"account": phone, "id": phone, "token": token, "type": 1}
        pipe.setex("global:login:token:" + token, 3600, json.dumps(record))
    pipe.execute()
    return rds, tokens


def explain(cur, phone):
    """Prints the plan of each read; returns False when one reads ORDER_INFO by a full scan."""
    ok = True
    for name, sql in READS.items():
        cur.execute("EXPLAIN " + sql, (phone,))
        for row in cur.fetchall():
            if row["table"] in ("o", "ORDER_INFO"):
                scan = row["type"] == "ALL"
                ok = ok and not scan
                print(f"  EXPLAIN {name}: ORDER_INFO access {row['type']}, key {row['key']}, rows {row['rows']}"
                      f"{'  <-- FULL SCAN' if scan else ''}")
    return ok


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def wrk(url, duration, threads, conns, token_file):
    env = dict(os.environ, VEMO_BENCH_TOKENS=token_file)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "member_reads.lua")
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}", "--timeout", "5s", "-s", script, url],
                         env=env, capture_output=True, text=True, check=True).stdout
    requests_done = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    failed = int(re.search(r"Failed answers: (\d+)", out).group(1))
    latency = re.search(r"Latency\s+(\S+)\s+\S+\s+(\S+)", out)
    return requests_done, rps, failed, f"avg {latency.group(1)}, max {latency.group(2)}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--members", type=int, default=1000)
    p.add_argument("--orders", type=int, default=20000)
    p.add_argument("--duration", default=os.environ.get("WRK_DURATION", "10s"))
    p.add_argument("--warmup", default=os.environ.get("WARMUP", "2s"))
    p.add_argument("--threads", type=int, default=int(os.environ.get("WRK_THREADS", "2")))
    p.add_argument("--conns", type=int, default=int(os.environ.get("WRK_CONNS", "64")))
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    base = os.environ.get("VEMO_URL", "http://127.0.0.1:8089").rstrip("/")
    hz = os.sysconf("SC_CLK_TCK")

    db = connect()
    with db.cursor() as cur:
        clear(cur)
        started = time.monotonic()
        phones = fill(cur, args.members, args.orders)
        print(f"  filled {args.members} members and {args.orders} orders in {time.monotonic() - started:.1f} s")
        scans_ok = explain(cur, phones[len(phones) // 2])
    rds, tokens = sessions(phones)
    results = []
    with tempfile.NamedTemporaryFile("w", suffix=".tokens") as token_file:
        token_file.write("\n".join(tokens) + "\n")
        token_file.flush()
        for path in ENDPOINTS:
            wrk(base + path, args.warmup, args.threads, args.conns, token_file.name)
            before = cpu_ticks(args.pid)
            n, rps, failed, latency = wrk(base + path, args.duration, args.threads, args.conns, token_file.name)
            cpu_us = (cpu_ticks(args.pid) - before) / hz / max(n, 1) * 1e6
            results.append(f"{path}: {rps:.0f} requests/s ({latency}); service CPU {cpu_us:.0f} us per request; "
                           f"failed answers: {failed}")
    for line in results:
        print("  " + line)
    if not args.keep:
        with db.cursor() as cur:
            clear(cur)
        rds.delete(*["global:login:token:" + t for t in tokens])
    if not scans_ok:
        sys.exit("a member's order read scans the whole ORDER_INFO table")


if __name__ == "__main__":
    main()
