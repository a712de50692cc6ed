"""Rows for the back-office order tests: members, orders, instalments, contracts and status words.

The order tables belong to the order areas; each test of these files starts from empty ones. Members are
made with phones of the 1770000xxxx range and removed afterwards.
"""

from datetime import datetime, timedelta

import pytest

OK = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
PIN_KEY = "vemo:repay:pinned"
PHONE_PREFIX = "1770000"

ORDER_DEFAULTS = {
    "PHONE": None, "NAME": None, "LOAN_DEADLINE": "6", "DEADLINE_TYPE": 1, "LOAN_DEADLINE_DAY": None,
    "LOAN_PURPOSE": "car", "LOAN_RATE": "0.6", "SUM_LOAN": "5000", "MONTHLY_PAYMENTS": "838.33",
    "MONTH_PAY_DAY": "1", "CREATE_DATE": datetime(2024, 1, 31, 10, 0, 0), "STATUS": "1", "STATUS_NAME": "审核中",
    "STATUS_CONTENT": "请等待", "EVER_APPROVED": None, "WALLET": 0, "REPAYMENT_AMOUNT": "5030.00",
    "REPAYMENT_DATE": datetime(2024, 7, 29, 10, 0, 0), "DELETED": 0, "DRAW_CODE": "318062",
    "BANK_NAME": "Bank", "BANK_CARD": "6222000011112222", "BANK_CARD_INIT": "6222000011112222",
    "BANK_CARD_UPDATE": 0, "SUM_LOAN_INIT": "5000", "SUM_LOAN_UPDATE": 0, "CHANNEL_CODE": None,
    "CHANNEL_NAME": None, "WITHDRAWAL_DATE": None,
}


def post(api, token, path, body):
    r = api.post(path, json=body, token=token)
    assert r.status_code == 200, r.text
    return r.json()


def refused(msg):
    return {"code": 7000, "msg": msg}


def phone(n):
    return f"{PHONE_PREFIX}{n:04d}"


def clear_orders(db, rds):
    with db.cursor() as cur:
        cur.execute("DELETE FROM ORDER_REPAY_PLAN")
        cur.execute("DELETE FROM ORDER_CONTRACT")
        cur.execute("DELETE FROM ORDER_INFO")
        cur.execute("DELETE FROM MEMBER_INFO_DETAIL WHERE ID LIKE %s", (PHONE_PREFIX + "%",))
        cur.execute("DELETE FROM MEMBER_INFO WHERE ID LIKE %s", (PHONE_PREFIX + "%",))
    rds.delete(PIN_KEY)


@pytest.fixture
def order_tables(db, rds):
    clear_orders(db, rds)
    yield
    clear_orders(db, rds)


def insert(db, table, row):
    cols = ", ".join(row)
    marks = ", ".join(["%s"] * len(row))
    with db.cursor() as cur:
        cur.execute(f"INSERT INTO {table} ({cols}) VALUES ({marks})", list(row.values()))


def put_member(db, member_id, balance="0.00", withdrawal="0.00", **cols):
    row = {"ID": member_id, "NAME": "member " + member_id, "STATUS": 0, "DELETED": 0, "BALANCE": balance,
           "WITHDRAWAL": withdrawal}
    row.update(cols)
    insert(db, "MEMBER_INFO", row)
    insert(db, "MEMBER_INFO_DETAIL", {"ID": member_id, "BANK_CARD": "6222000011112222"})


def put_order(db, order_id, **cols):
    row = {"ORDER_ID": order_id, **ORDER_DEFAULTS}
    row.update(cols)
    insert(db, "ORDER_INFO", row)


def put_plan(db, order_id, periods, phone_=None, create_time=datetime(2024, 1, 31, 10, 0, 0), amount="838.33"):
    """periods: list of (due_date, status, repay_date)."""
    for n, (due, status, repaid) in enumerate(periods, start=1):
        insert(db, "ORDER_REPAY_PLAN", {"ORDER_ID": order_id, "PHONE": phone_, "PERIOD_NO": n, "DEADLINE_TYPE": 1,
                                        "AMOUNT": amount, "DUE_DATE": due, "STATUS": status, "REPAY_DATE": repaid,
                                        "CREATE_TIME": create_time})


def order_row(db, order_id):
    with db.cursor() as cur:
        cur.execute("SELECT * FROM ORDER_INFO WHERE ORDER_ID=%s", (order_id,))
        return cur.fetchone()


def plan_rows(db, order_id):
    with db.cursor() as cur:
        cur.execute("SELECT * FROM ORDER_REPAY_PLAN WHERE ORDER_ID=%s ORDER BY PERIOD_NO", (order_id,))
        return list(cur.fetchall())


def member_money(db, member_id):
    with db.cursor() as cur:
        cur.execute("SELECT CAST(BALANCE AS CHAR) B, CAST(WITHDRAWAL AS CHAR) W FROM MEMBER_INFO WHERE ID=%s",
                    (member_id,))
        row = cur.fetchone()
    return (row["B"], row["W"]) if row else None


def db_today(db):
    with db.cursor() as cur:
        cur.execute("SELECT CURDATE() D")
        d = cur.fetchone()["D"]
    return datetime(d.year, d.month, d.day)


def days(n):
    return timedelta(days=n)
