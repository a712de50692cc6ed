"""Order records and repayment plans against the test MariaDB: the C++ layer's own tests (run through the
unit-test binary with the database settings of this run) plus checks of what they stored, and the indexes
one member's reads use."""

import os
import subprocess
from pathlib import Path

import pytest


@pytest.fixture
def settings_kept(db, loan_settings_kept):
    """The layer tests rewrite FEE_RATES and the bands and leave their orders for the checks here."""
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID LIKE 'TDB%'")
        cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID LIKE 'TDB%'")


def unit_binary():
    return Path(os.environ["VEMO_SERVER_BIN"]).with_name("vemo-unit")


def test_layer_tests_pass_against_the_database(db, settings_kept):
    # Concurrent first views and rebuilds, the writers, the listing readers and the settings look-ups
    # run in C++ against this database; their stored rows are checked here as well.
    r = subprocess.run([str(unit_binary()), "--gtest_filter=OrderDb.*:SqlDb.*", "--gtest_brief=1"],
                       env=dict(os.environ, VEMO_DB_TESTS="1"), capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
    assert "PASSED" in r.stdout and "SKIPPED" not in r.stdout, r.stdout[-3000:]

    with db.cursor() as cur:
        # Never two instalments for one (order, period), whatever raced.
        cur.execute("SELECT ORDER_ID, PERIOD_NO, COUNT(*) AS N FROM ORDER_REPAY_PLAN WHERE ORDER_ID LIKE 'TDB%' "
                    "GROUP BY ORDER_ID, PERIOD_NO HAVING N > 1")
        assert cur.fetchall() == ()
        cur.execute("SELECT ORDER_ID, COUNT(*) AS N, MIN(PERIOD_NO) AS LO, MAX(PERIOD_NO) AS HI, SUM(STATUS) AS PAID "
                    "FROM ORDER_REPAY_PLAN WHERE ORDER_ID LIKE 'TDB%' GROUP BY ORDER_ID")
        plans = {row["ORDER_ID"]: row for row in cur.fetchall()}
    expected = {f"TDBR{k}": 6 for k in range(10)}
    expected.update({f"TDBG{k}": 12 for k in range(5)})
    expected.update({"TDBB1": 3, "TDBP1": 6})
    assert {k: (v["N"], v["LO"], v["HI"], int(v["PAID"])) for k, v in plans.items()} == {
        k: (n, 1, n, 0) for k, n in expected.items()}


def explain(db, sql, args):
    with db.cursor() as cur:
        cur.execute("EXPLAIN " + sql, args)
        return cur.fetchall()


@pytest.mark.parametrize("sql, table, key_prefix", [
    ("SELECT o.ORDER_ID FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID "
     "WHERE o.PHONE = %s AND o.DELETED = 0", "o", "IDX_ORDER_INFO_PHONE"),
    ("SELECT COUNT(*) FROM ORDER_INFO WHERE PHONE=%s AND DELETED=0", "ORDER_INFO", "IDX_ORDER_INFO_PHONE"),
    ("SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_ID=%s", "ORDER_REPAY_PLAN", "UK_ORDER_REPAY_PLAN_PERIOD"),
    ("SELECT ID FROM ORDER_REPAY_PLAN WHERE ORDER_ID=%s ORDER BY PERIOD_NO", "ORDER_REPAY_PLAN",
     "UK_ORDER_REPAY_PLAN_PERIOD"),
], ids=["member-order-list", "live-order-count", "plan-count", "plan-of-order"])
def test_member_reads_use_an_index(db, sql, table, key_prefix):
    # One member's orders and one order's plan are found by index, never by scanning the whole table.
    with db.cursor() as cur:
        cur.execute("SELECT ORDER_ID FROM ORDER_INFO LIMIT 1")
        cur.executemany("INSERT IGNORE INTO ORDER_INFO (ORDER_ID, PHONE) VALUES (%s, %s)",
                        [(f"TDBX{i:05d}", f"1390000{i % 500:04d}") for i in range(2000)])
    try:
        with db.cursor() as cur:
            cur.execute("ANALYZE TABLE ORDER_INFO, ORDER_REPAY_PLAN")
        rows = [r for r in explain(db, sql, ("13900000007",)) if r["table"] == table]
        assert rows and rows[0]["type"] in ("ref", "eq_ref", "const", "range"), rows
        assert rows[0]["key"] == key_prefix, rows
    finally:
        with db.cursor() as cur:
            cur.execute("DELETE FROM ORDER_INFO WHERE ORDER_ID LIKE 'TDBX%'")
